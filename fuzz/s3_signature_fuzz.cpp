// The S3 door's signature layer over any request head and body: the Authorization header or presigned
// query read, its scope checked, the request canonicalised and verified against AWS's example key, and the
// body decoded as aws-chunked twice, in pieces the input chooses and in one piece, which must agree.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "http/context.hpp"
#include "s3/wire/chunked.hpp"
#include "s3/wire/sigv4.hpp"

using namespace corvessa;

namespace {

constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

struct Outcome {
  bool ok = false;
  std::string bytes;  // on success
  std::string code;   // on failure
};

Outcome Decode(std::vector<std::string_view> pieces, const s3::ChunkedOptions& options) {
  std::size_t next = 0;
  s3::ChunkedBodyReader reader(
      [&](char* buf, std::size_t cap) -> Result<std::size_t> {
        if (next == pieces.size()) return 0;
        std::string_view& p = pieces[next];
        const std::size_t n = std::min(cap, p.size());
        std::copy_n(p.data(), n, buf);
        p.remove_prefix(n);
        if (p.empty()) ++next;
        return n;
      },
      options);
  Outcome out;
  char buf[4096];
  // Read caps vary too, from one byte up.
  for (std::size_t cap = 1;; cap = cap % sizeof buf + 7) {
    auto n = reader.Read(buf, cap);
    if (!n) {
      if (reader.Failure() == nullptr) __builtin_trap();  // the source never fails here
      out.code = reader.Failure()->code;
      return out;
    }
    if (*n > cap) __builtin_trap();
    if (*n == 0) break;
    out.bytes.append(buf, *n);
  }
  out.ok = true;
  if (options.decodedLength && out.bytes.size() != *options.decodedLength) __builtin_trap();
  return out;
}

void CheckDecoding(std::string_view body, const s3::ChunkedOptions& options, std::uint8_t seed) {
  std::string seeded(1, static_cast<char>(seed));
  seeded.append(body);
  auto pieces = fuzz::Pieces(seeded);
  const Outcome cut = Decode(pieces, options);
  std::vector<std::string_view> whole;
  if (!body.empty()) whole.push_back(body);
  const Outcome once = Decode(whole, options);
  // Where the pieces end must change nothing: neither the answer nor the bytes.
  if (cut.ok != once.ok || cut.code != once.code || (cut.ok && cut.bytes != once.bytes)) __builtin_trap();
  if (cut.ok && cut.bytes.size() > body.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Lines: the method, the raw path, the raw query, then "Name:value" headers up to an empty line; what
  // follows is the body, its first byte choosing the piece sizes.
  const std::string method(fuzz::Take(in));
  const std::string path(fuzz::Take(in));
  const std::string query(fuzz::Take(in));
  http::HeaderList headers;
  while (!in.empty()) {
    const std::string_view line = fuzz::Take(in);
    if (line.empty()) break;
    const auto colon = line.find(':');
    headers.push_back({std::string(line.substr(0, colon)),
                       colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1))});
  }
  const std::uint8_t seed = in.empty() ? 0 : static_cast<std::uint8_t>(in.front());
  const std::string_view body = in.empty() ? in : in.substr(1);

  const s3::SignedRequest req{method, path, query, &headers};
  (void)s3::UriEncode(s3::UriDecode(path), true);
  auto auth = s3::ParseAuthorization(req);
  std::optional<s3::ChunkedOptions> options;
  if (auth && *auth) {
    const s3::Authorization& a = **auth;
    // What parsing lets through has the shape the rest relies on.
    if (!IsLowerHex64(a.signature) || a.date.size() != 8 || a.amzDate.size() != 16 || a.accessKey.empty())
      __builtin_trap();
    bool host = false;
    for (const auto& h : a.signedHeaders) host = host || h == "host";
    if (!host || a.payloadHash.empty()) __builtin_trap();
    (void)s3::CheckScope(a, std::chrono::sys_days{std::chrono::year{2013} / 5 / 24}, "us-east-1");
    (void)s3::StringToSign(a, s3::CanonicalRequest(req, a));
    if (auto key = s3::Verify(req, a, kSecret)) {
      if (auto o = s3::ChunkedOptionsFor(a, *key, headers)) options = *o;
    }
  }
  if (!options) {
    // No verified request: the decoder still meets the body, with the example key and seed in the mode the
    // payload header names, or in the unsigned form.
    s3::ChunkedOptions o;
    const auto mode = s3::ChunkedModeOf(http::FindHeader(headers, "x-amz-content-sha256"));
    o.mode = mode.value_or(s3::ChunkedMode::UnsignedTrailer);
    o.signing = {s3::DeriveSigningKey(kSecret, "20130524", "us-east-1", "s3"), "20130524T000000Z",
                 "20130524/us-east-1/s3/aws4_request",
                 "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9"};
    o.trailer = http::FindHeader(headers, "x-amz-trailer");
    options = o;
  }
  CheckDecoding(body, *options, seed);
  return 0;
}
