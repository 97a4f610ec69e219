/*
 * Opens a request body in the form its payload hash announces and checks the content against that
 * hash. OpenPayload picks a raw or a chunked reader behind one interface, and ReadSmallBody drains
 * it into memory before calling CheckPayloadHash. Read itself does not make that comparison, so
 * code that streams a payload must hash the content and call the check afterwards.
 */
#include <memory>

#include "s3/call.hpp"
#include "s3/wire/chunked.hpp"
#include "utils/security.hpp"
#include "utils/text.hpp"

namespace corvessa::s3 {
namespace {

// A body sent as it is; a connection that ends early leaves it incomplete.
class RawPayload : public Payload {
 public:
  explicit RawPayload(http::Context& c) : c_(c) {}
  S3Result<std::size_t> Read(char* buf, std::size_t cap) override {
    auto n = c_.ReadBodySome(buf, cap);
    if (!n) return std::unexpected(errors::IncompleteBody());
    return *n;
  }
  std::optional<std::uint64_t> Length() const override { return c_.BodyLength(); }

 private:
  http::Context& c_;
};

class ChunkedPayload : public Payload {
 public:
  // The reader keeps a reference to the context, which must outlive the payload.
  ChunkedPayload(http::Context& c, ChunkedOptions options)
      : reader_([&c](char* buf, std::size_t cap) { return c.ReadBodySome(buf, cap); }, std::move(options)) {}
  S3Result<std::size_t> Read(char* buf, std::size_t cap) override {
    auto n = reader_.Read(buf, cap);
    // A failure recorded by the reader is its own refusal of the chunks; without one, the body
    // simply ended early.
    if (!n) return std::unexpected(reader_.Failure() ? *reader_.Failure() : errors::IncompleteBody());
    return *n;
  }
  std::optional<std::uint64_t> Length() const override { return reader_.Length(); }

 private:
  ChunkedBodyReader reader_;
};

bool IsDigest(std::string_view hash) {
  return hash.size() == 64 && hash.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

S3Result<std::unique_ptr<Payload>> OpenPayload(Call& call) {
  if (!ChunkedModeOf(call.auth.payloadHash)) return std::make_unique<RawPayload>(call.c);
  auto options = ChunkedOptionsFor(call.auth, call.signingKey, call.c.Req().headers);
  if (!options) return std::unexpected(options.error());
  return std::make_unique<ChunkedPayload>(call.c, std::move(*options));
}

S3Result<void> CheckPayloadHash(const Call& call, std::string_view sha256Hex) {
  // Only a literal digest is compared; other values, such as the markers of chunked modes, pass.
  if (IsDigest(call.auth.payloadHash) && call.auth.payloadHash != sha256Hex)
    return std::unexpected(errors::ContentSHA256Mismatch());
  return {};
}

S3Result<std::string> ReadSmallBody(Call& call, std::size_t cap) {
  auto payload = OpenPayload(call);
  if (!payload) return std::unexpected(payload.error());
  std::string body;
  char buf[16 * 1024];
  for (;;) {
    auto n = (*payload)->Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // Tested before appending, so the body never grows beyond cap; exactly cap bytes are accepted.
    if (body.size() + *n > cap) {
      // The rest of the body is left unread, so the connection cannot serve another request.
      call.c.CloseAfter();
      return Fail("MaxMessageLengthExceeded", 400, "Your request was too big.");
    }
    body.append(buf, *n);
  }
  if (auto st = CheckPayloadHash(call, ToHex(SHA256Bytes(body))); !st) return std::unexpected(st.error());
  return body;
}

}  // namespace corvessa::s3
