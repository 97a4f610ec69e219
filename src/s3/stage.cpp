#include "s3/stage.hpp"

#include <openssl/evp.h>

#include "utils/text.hpp"

namespace corvessa::s3 {
namespace {

constexpr std::size_t kChunk = 256 * 1024;

// The MD5 in Content-MD5 (base64) as hexadecimal digits; nullopt when it is not 16 bytes of base64.
std::optional<std::string> MD5OfHeader(std::string_view header) {
  const std::string text(TrimSpace(header));
  if (text.size() != 24) return std::nullopt;
  unsigned char raw[18];
  if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(text.data()), 24) != 18) return std::nullopt;
  return ToHex(std::string_view(reinterpret_cast<const char*>(raw), 16));
}

}  // namespace

S3Result<std::unique_ptr<service::StagedUpload>> StageContent(Call& call, std::string name, std::string contentType,
                                                              std::int64_t limit) {
  const std::string_view md5Header = call.c.Header("Content-MD5");
  std::optional<std::string> expectedMD5;
  if (!md5Header.empty()) {
    expectedMD5 = MD5OfHeader(md5Header);
    if (!expectedMD5) return Fail("InvalidDigest", 400, "The Content-MD5 you specified was invalid.");
  }
  auto payload = OpenPayload(call);
  if (!payload) return std::unexpected(payload.error());
  const auto length = (*payload)->Length();
  if (length && *length > static_cast<std::uint64_t>(limit)) {
    call.c.CloseAfter();  // the body is not read
    return Fail("EntityTooLarge", 400, "Your proposed upload exceeds the maximum allowed object size.");
  }

  auto staged = service::StagedUpload::Create(std::move(name), std::move(contentType), limit);
  if (!staged) return Fail("InternalError", 500, staged.error().What());
  auto buf = std::make_unique<char[]>(kChunk);
  for (;;) {
    auto n = (*payload)->Read(buf.get(), kChunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto st = (*staged)->Write(std::string_view(buf.get(), *n)); !st) return Fail("InternalError", 500, st.error().What());
  }
  if (auto st = (*staged)->Finish(); !st) return Fail("InternalError", 500, st.error().What());
  if (!(*staged)->Complete())
    return Fail("EntityTooLarge", 400, "Your proposed upload exceeds the maximum allowed object size.");
  if (length && static_cast<std::uint64_t>((*staged)->Size()) != *length) return std::unexpected(errors::IncompleteBody());
  if (expectedMD5 && *expectedMD5 != (*staged)->MD5())
    return Fail("BadDigest", 400, "The Content-MD5 you specified did not match what we received.");
  if (auto st = CheckPayloadHash(call, (*staged)->SHA256()); !st) return std::unexpected(st.error());
  return std::move(*staged);
}

}  // namespace corvessa::s3
