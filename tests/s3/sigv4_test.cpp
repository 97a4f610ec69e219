// The S3 door's signature layer: AWS's published SigV4 examples for S3 (GET with Range, presigned GET,
// the chunked PUT with its seed and chunk signatures), the refusals of malformed, skewed and expired
// requests, canonicalisation edges, and the aws-chunked decoder fed in every piece size.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "s3/wire/chunked.hpp"
#include "s3/wire/sigv4.hpp"
#include "utils/security.hpp"
#include "utils/text.hpp"

using namespace corvessa;
using namespace corvessa::s3;
using namespace std::chrono;

namespace {

constexpr std::string_view kAccessKey = "AKIAIOSFODNN7EXAMPLE";
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const system_clock::time_point kExampleTime = sys_days{2013y / May / 24};

// A request as the door would hand it over; the strings live as long as the object.
struct Req {
  std::string method = "GET";
  std::string path = "/";
  std::string query;
  http::HeaderList headers;
  SignedRequest View() const { return {method, path, query, &headers}; }
};

std::string HexSize(std::size_t n) { return fmt::format("{:x}", n); }

// Signs the request as a client would, with the library's canonical form (checked against AWS's own
// examples below) and the header form.
void SignHeaderForm(Req& r, std::string_view amzDate, std::string_view signedHeaders,
                    std::string_view payload = kEmptyHash) {
  r.headers.push_back({"x-amz-date", std::string(amzDate)});
  r.headers.push_back({"x-amz-content-sha256", std::string(payload)});
  Authorization a;
  a.accessKey = kAccessKey;
  a.date = amzDate.substr(0, 8);
  a.region = "us-east-1";
  a.service = "s3";
  a.terminator = "aws4_request";
  std::string_view list = signedHeaders;
  while (!list.empty()) {
    const auto semi = list.find(';');
    a.signedHeaders.emplace_back(list.substr(0, semi));
    list.remove_prefix(semi == std::string_view::npos ? list.size() : semi + 1);
  }
  a.amzDate = amzDate;
  a.payloadHash = payload;
  const auto key = DeriveSigningKey(kSecret, a.date, a.region, a.service);
  const auto sig = SignHex(key, StringToSign(a, CanonicalRequest(r.View(), a)));
  r.headers.push_back({"Authorization", "AWS4-HMAC-SHA256 Credential=" + std::string(kAccessKey) + "/" + a.Scope() +
                                            ", SignedHeaders=" + std::string(signedHeaders) + ", Signature=" + sig});
}

Authorization MustParse(const Req& r) {
  auto a = ParseAuthorization(r.View());
  EXPECT_TRUE(a) << (a ? "" : a.error().code + ": " + a.error().message);
  if (!a || !*a) {
    ADD_FAILURE() << "no authorization";
    return {};
  }
  return **a;
}

// ---- AWS's examples ----

Req AwsGetObject() {
  Req r;
  r.path = "/test.txt";
  r.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
               {"Range", "bytes=0-9"},
               {"x-amz-content-sha256", std::string(kEmptyHash)},
               {"x-amz-date", "20130524T000000Z"},
               {"Authorization",
                "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,SignedHeaders="
                "host;range;x-amz-content-sha256;x-amz-date,Signature="
                "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"}};
  return r;
}

TEST(S3SigV4, AwsGetObjectExampleVerifies) {
  const Req r = AwsGetObject();
  const Authorization a = MustParse(r);
  EXPECT_EQ(a.accessKey, kAccessKey);
  EXPECT_EQ(a.Scope(), "20130524/us-east-1/s3/aws4_request");
  EXPECT_EQ(a.signedHeaders, (std::vector<std::string>{"host", "range", "x-amz-content-sha256", "x-amz-date"}));
  EXPECT_EQ(a.amzDate, "20130524T000000Z");
  EXPECT_FALSE(a.presigned);
  EXPECT_EQ(a.payloadHash, kEmptyHash);

  EXPECT_EQ(CanonicalRequest(r.View(), a),
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(StringToSign(a, CanonicalRequest(r.View(), a)),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_TRUE(CheckScope(a, kExampleTime, "us-east-1"));
  auto key = Verify(r.View(), a, kSecret);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(*key, DeriveSigningKey(kSecret, "20130524", "us-east-1", "s3"));
}

TEST(S3SigV4, AnyChangeToTheSignedRequestIsAMismatch) {
  struct Case {
    const char* what;
    void (*change)(Req&);
  };
  const Case cases[] = {
      {"range", [](Req& r) { r.headers[1].value = "bytes=0-10"; }},
      {"path", [](Req& r) { r.path = "/test.txT"; }},
      {"method", [](Req& r) { r.method = "HEAD"; }},
      {"query added", [](Req& r) { r.query = "acl"; }},
      {"host", [](Req& r) { r.headers[0].value = "otherbucket.s3.amazonaws.com"; }},
      {"signed header removed", [](Req& r) { r.headers.erase(r.headers.begin() + 1); }},
      {"signed header repeated", [](Req& r) { r.headers.push_back({"range", "bytes=0-9"}); }},
  };
  for (const auto& c : cases) {
    Req r = AwsGetObject();
    c.change(r);
    const Authorization a = MustParse(r);
    auto v = Verify(r.View(), a, kSecret);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error().code, "SignatureDoesNotMatch") << c.what;
  }
  const Req r = AwsGetObject();
  auto v = Verify(r.View(), MustParse(r), "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEZ");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, "SignatureDoesNotMatch");
}

TEST(S3SigV4, AnUnsignedAmzHeaderIsRefused) {
  Req r = AwsGetObject();
  r.headers.push_back({"X-Amz-Copy-Source", "/otherbucket/secret"});
  auto v = Verify(r.View(), MustParse(r), kSecret);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, "AccessDenied");
  // Headers outside x-amz-* may go unsigned, as clients add some (User-Agent, Expect) after signing.
  r = AwsGetObject();
  r.headers.push_back({"User-Agent", "aws-cli/2"});
  EXPECT_TRUE(Verify(r.View(), MustParse(r), kSecret));
}

Req AwsPresigned() {
  Req r;
  r.path = "/test.txt";
  r.query =
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_"
      "request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
      "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404";
  r.headers = {{"Host", "examplebucket.s3.amazonaws.com"}};
  return r;
}

TEST(S3SigV4, AwsPresignedExampleVerifiesUntilItExpires) {
  const Req r = AwsPresigned();
  const Authorization a = MustParse(r);
  EXPECT_TRUE(a.presigned);
  EXPECT_EQ(a.expires, 86400);
  EXPECT_EQ(a.payloadHash, kUnsignedPayload);
  EXPECT_EQ(a.accessKey, kAccessKey);
  EXPECT_EQ(CanonicalRequest(r.View(), a),
            "GET\n/test.txt\nX-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2F"
            "us-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host\n"
            "host:examplebucket.s3.amazonaws.com\n\nhost\nUNSIGNED-PAYLOAD");
  EXPECT_TRUE(StringToSign(a, CanonicalRequest(r.View(), a))
                  .ends_with("\n3bfa292879f6447bbcda7001decf97f4a54dc650c8942174ae0a9121cf58ad04"));
  EXPECT_TRUE(Verify(r.View(), a, kSecret));

  EXPECT_TRUE(CheckScope(a, kExampleTime + seconds(86400), "us-east-1"));
  auto late = CheckScope(a, kExampleTime + seconds(86401), "us-east-1");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "AccessDenied");
  EXPECT_EQ(late.error().message, "Request has expired");

  // The expiry is signed: stretching it breaks the signature.
  Req longer = r;
  longer.query.replace(longer.query.find("86400"), 5, "604800");
  auto v = Verify(longer.View(), MustParse(longer), kSecret);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, "SignatureDoesNotMatch");
}

// ---- the aws-chunked example ----

constexpr std::string_view kSeed = "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9";
constexpr std::string_view kChunkSigs[] = {
    "ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648",
    "0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497",
    "b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9",
};

Req AwsChunkedPut() {
  Req r;
  r.method = "PUT";
  r.path = "/examplebucket/chunkObject.txt";
  r.headers = {{"Host", "s3.amazonaws.com"},
               {"x-amz-date", "20130524T000000Z"},
               {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
               {"Authorization",
                "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,SignedHeaders="
                "content-encoding;content-length;host;x-amz-content-sha256;x-amz-date;x-amz-decoded-content-length;"
                "x-amz-storage-class,Signature=" +
                    std::string(kSeed)},
               {"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
               {"Content-Encoding", "aws-chunked"},
               {"x-amz-decoded-content-length", "66560"},
               {"Content-Length", "66824"}};
  return r;
}

std::string AwsChunkedBody() {
  std::string body = "10000;chunk-signature=" + std::string(kChunkSigs[0]) + "\r\n";
  body += std::string(65536, 'a') + "\r\n";
  body += "400;chunk-signature=" + std::string(kChunkSigs[1]) + "\r\n";
  body += std::string(1024, 'a') + "\r\n";
  body += "0;chunk-signature=" + std::string(kChunkSigs[2]) + "\r\n\r\n";
  return body;
}

// Serves a body in pieces of 1 to maxPiece bytes, chosen by seed.
struct PieceSource {
  std::string data;
  std::size_t maxPiece;
  std::mt19937 rng;
  std::size_t pos = 0;
  Result<std::size_t> operator()(char* buf, std::size_t cap) {
    const std::size_t piece = std::uniform_int_distribution<std::size_t>(1, maxPiece)(rng);
    const std::size_t n = std::min({cap, piece, data.size() - pos});
    std::copy_n(data.data() + pos, n, buf);
    pos += n;
    return n;
  }
};

struct Decoded {
  std::string out;
  std::string error;  // the S3 code; empty on success
};

Decoded Decode(std::string body, const ChunkedOptions& options, std::size_t maxPiece = 1 << 20,
               std::uint32_t seed = 1) {
  auto source = std::make_shared<PieceSource>(PieceSource{std::move(body), maxPiece, std::mt19937(seed)});
  ChunkedBodyReader reader([source](char* b, std::size_t n) { return (*source)(b, n); }, options);
  std::mt19937 rng(seed * 7 + 1);
  Decoded d;
  std::string buf(1 << 17, '\0');
  while (true) {
    const std::size_t cap = std::uniform_int_distribution<std::size_t>(1, std::min(maxPiece * 2, buf.size()))(rng);
    auto n = reader.Read(buf.data(), cap);
    if (!n) {
      d.error = reader.Failure() ? reader.Failure()->code : "source:" + n.error().What();
      // A failed reader stays failed.
      EXPECT_FALSE(reader.Read(buf.data(), buf.size()));
      return d;
    }
    if (*n == 0) return d;
    EXPECT_LE(*n, cap);
    d.out.append(buf.data(), *n);
  }
}

ChunkedOptions ExampleOptions() {
  const Req r = AwsChunkedPut();
  const Authorization a = MustParse(r);
  auto key = Verify(r.View(), a, kSecret);
  EXPECT_TRUE(key);
  auto options = ChunkedOptionsFor(a, key ? *key : SigningKey{}, r.headers);
  EXPECT_TRUE(options);
  return options ? *options : ChunkedOptions{};
}

TEST(S3SigV4, AwsChunkedExampleSeedAndChunkSignatures) {
  const Req r = AwsChunkedPut();
  const Authorization a = MustParse(r);
  EXPECT_EQ(a.payloadHash, kStreamingSigned);
  EXPECT_TRUE(StringToSign(a, CanonicalRequest(r.View(), a))
                  .ends_with("\ncee3fed04b70f867d036f722359b0b1f2f0e5dc0efadbc082b76c4c60e316455"));
  auto key = Verify(r.View(), a, kSecret);
  ASSERT_TRUE(key);

  const ChunkSigning signing{*key, a.amzDate, a.Scope(), a.signature};
  const std::string first = ChunkSignature(signing, kSeed, ToHex(SHA256Bytes(std::string(65536, 'a'))));
  EXPECT_EQ(first, kChunkSigs[0]);
  const std::string second = ChunkSignature(signing, first, ToHex(SHA256Bytes(std::string(1024, 'a'))));
  EXPECT_EQ(second, kChunkSigs[1]);
  EXPECT_EQ(ChunkSignature(signing, second, kEmptyHash), kChunkSigs[2]);

  const ChunkedOptions options = ExampleOptions();
  EXPECT_EQ(options.decodedLength, 66560u);
  EXPECT_EQ(AwsChunkedBody().size(), 66824u);
  // Every piece size from single bytes to the whole body at once, and read caps to match.
  for (const std::size_t maxPiece : {std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{4096},
                                     std::size_t{70000}, std::size_t{1} << 20}) {
    const Decoded d = Decode(AwsChunkedBody(), options, maxPiece, static_cast<std::uint32_t>(maxPiece));
    EXPECT_EQ(d.error, "") << maxPiece;
    EXPECT_EQ(d.out, std::string(66560, 'a')) << maxPiece;
  }
}

TEST(S3SigV4, TamperedChunkedBodiesAreRefused) {
  const ChunkedOptions options = ExampleOptions();
  const std::string good = AwsChunkedBody();
  const std::size_t secondData = good.find("400;chunk-signature=") + 20 + 64 + 2;
  struct Case {
    const char* what;
    std::string body;
    std::string code;
  };
  std::vector<Case> cases;
  auto edit = [&](const char* what, auto&& change, std::string code) {
    std::string b = good;
    change(b);
    cases.push_back({what, std::move(b), std::move(code)});
  };
  edit("a data byte of the second chunk", [&](std::string& b) { b[secondData + 10] = 'b'; }, "SignatureDoesNotMatch");
  edit("a digit of the first signature", [&](std::string& b) { b[22] = b[22] == 'a' ? 'b' : 'a'; },
       "SignatureDoesNotMatch");
  edit("the final chunk's signature", [&](std::string& b) { b[b.size() - 5] ^= 1; }, "SignatureDoesNotMatch");
  edit("a chunk without its signature",
       [&](std::string& b) { b.replace(0, 22 + 64, "10000"); }, "SignatureDoesNotMatch");
  edit("a signature in upper case",
       [&](std::string& b) { std::transform(b.begin() + 22, b.begin() + 86, b.begin() + 22, ::toupper); },
       "SignatureDoesNotMatch");
  edit("the final chunk missing", [&](std::string& b) { b.resize(b.find("0;chunk-signature=b6")); }, "IncompleteBody");
  edit("the last CRLF missing", [&](std::string& b) { b.resize(b.size() - 2); }, "IncompleteBody");
  edit("data after the final chunk", [&](std::string& b) { b += "x"; }, "InvalidRequest");
  edit("a chunk longer than its size", [&](std::string& b) { b.insert(secondData + 1024, "a"); }, "InvalidRequest");
  edit("a size that is not hexadecimal", [&](std::string& b) { b[0] = 'g'; }, "InvalidRequest");
  edit("a size line without CR", [&](std::string& b) { b.erase(22 + 64, 1); }, "InvalidRequest");
  edit("a size line beyond 4 KiB",
       [&](std::string& b) { b = std::string(5000, '1') + "\r\n"; }, "InvalidRequest");
  edit("an endless size line", [&](std::string& b) { b = "1" + std::string(5000, ';'); }, "InvalidRequest");
  for (const auto& c : cases) {
    for (const std::size_t maxPiece : {std::size_t{3}, std::size_t{1} << 20}) {
      const Decoded d = Decode(c.body, options, maxPiece);
      EXPECT_EQ(d.error, c.code) << c.what << " / pieces of " << maxPiece;
    }
  }

  // The Read that reaches the end of a bad chunk fails: never is the whole bad chunk handed out as good.
  std::string bad = good;
  bad[secondData + 1023] = 'b';
  const Decoded d = Decode(bad, options, 512);
  EXPECT_EQ(d.error, "SignatureDoesNotMatch");
  EXPECT_LT(d.out.size(), 65536u + 1024u);

  // x-amz-decoded-content-length is held to what the chunks carry.
  ChunkedOptions more = options, fewer = options;
  more.decodedLength = 66561;
  fewer.decodedLength = 66559;
  EXPECT_EQ(Decode(good, more).error, "IncompleteBody");
  EXPECT_EQ(Decode(good, fewer).error, "InvalidRequest");
}

// A signed aws-chunked body of the given chunks (the final empty one added), with trailing headers for the
// signed-trailer form when trailer is not empty.
std::string SignedBody(const ChunkSigning& s, const std::vector<std::string>& chunks, std::string_view trailer = {}) {
  std::string body, previous = s.seedSignature;
  auto add = [&](std::string_view data) {
    previous = ChunkSignature(s, previous, ToHex(SHA256Bytes(data)));
    body += HexSize(data.size()) + ";chunk-signature=" + previous + "\r\n";
    body += data;
    if (!data.empty()) body += "\r\n";
  };
  for (const auto& c : chunks) add(c);
  add("");
  if (!trailer.empty()) {
    body += std::string(trailer) + "\r\n";
    body += "x-amz-trailer-signature:" + TrailerSignature(s, previous, std::string(trailer) + "\n") + "\r\n";
  }
  return body + "\r\n";
}

TEST(S3SigV4, EveryCutOfASignedBodyIsIncomplete) {
  const ChunkedOptions options = ExampleOptions();
  const std::string body = SignedBody(options.signing, {"hello", "world!", std::string(300, 'z')});
  ChunkedOptions o = options;
  o.decodedLength = std::nullopt;
  ASSERT_EQ(Decode(body, o).out, "helloworld!" + std::string(300, 'z'));
  for (std::size_t cut = 0; cut < body.size(); ++cut) {
    const Decoded d = Decode(body.substr(0, cut), o, 5, static_cast<std::uint32_t>(cut));
    EXPECT_EQ(d.error, "IncompleteBody") << "cut at " << cut;
  }
}

TEST(S3SigV4, SourceFailuresPassThrough) {
  ChunkedBodyReader reader([](char*, std::size_t) -> Result<std::size_t> { return Err("connection reset"); },
                           ExampleOptions());
  char buf[16];
  auto n = reader.Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().What(), "connection reset");
  EXPECT_EQ(reader.Failure(), nullptr);
}

// ---- trailers ----

// CRC32 of "123456789" is 0xCBF43926; SHA-256 of "abc" is ba7816bf...
constexpr std::string_view kCRC32Of123456789 = "y/Q5Jg==";
constexpr std::string_view kSHA256OfAbc = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";

std::string UnsignedBody(const std::vector<std::string>& chunks, std::string_view trailerLines) {
  std::string body;
  for (const auto& c : chunks) body += HexSize(c.size()) + "\r\n" + c + "\r\n";
  return body + "0\r\n" + std::string(trailerLines) + "\r\n";
}

TEST(S3SigV4, UnsignedTrailerChecksums) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::string announced;
    std::string trailer;
    std::string code;
  };
  const Case cases[] = {
      {"crc32 right", {"1234", "56789"}, "x-amz-checksum-crc32", "x-amz-checksum-crc32:y/Q5Jg==\r\n", ""},
      {"crc32 name in any case, value padded", {"123456789"}, "X-Amz-Checksum-CRC32",
       "X-Amz-Checksum-Crc32 :  y/Q5Jg==\r\n", ""},
      {"crc32 wrong", {"123456780"}, "x-amz-checksum-crc32", "x-amz-checksum-crc32:y/Q5Jg==\r\n", "BadDigest"},
      {"sha256 right", {"a", "bc"}, "x-amz-checksum-sha256",
       "x-amz-checksum-sha256:" + std::string(kSHA256OfAbc) + "\r\n", ""},
      {"sha256 wrong", {"abd"}, "x-amz-checksum-sha256",
       "x-amz-checksum-sha256:" + std::string(kSHA256OfAbc) + "\r\n", "BadDigest"},
      {"crc32c taken as sent", {"abc"}, "x-amz-checksum-crc32c", "x-amz-checksum-crc32c:AAAAAA==\r\n", ""},
      {"no trailer announced, none sent", {"abc"}, "", "", ""},
      {"announced but missing", {"abc"}, "x-amz-checksum-crc32", "", "MalformedTrailerError"},
      {"sent but not announced", {"abc"}, "", "x-amz-checksum-crc32:y/Q5Jg==\r\n", "MalformedTrailerError"},
      {"sent twice", {"123456789"}, "x-amz-checksum-crc32",
       "x-amz-checksum-crc32:y/Q5Jg==\r\nx-amz-checksum-crc32:y/Q5Jg==\r\n", "MalformedTrailerError"},
      {"a line without colon", {"abc"}, "x-amz-checksum-crc32", "x-amz-checksum-crc32\r\n", "MalformedTrailerError"},
      {"a chunk signature where none belongs", {"abc"}, "", "", "InvalidRequest"},
  };
  for (const auto& c : cases) {
    ChunkedOptions o;
    o.mode = ChunkedMode::UnsignedTrailer;
    o.trailer = c.announced;
    std::string body = UnsignedBody(c.chunks, c.trailer);
    if (std::string_view(c.what).starts_with("a chunk signature")) body.insert(1, ";chunk-signature=x");
    std::string joined;
    for (const auto& ch : c.chunks) joined += ch;
    for (const std::size_t maxPiece : {std::size_t{1}, std::size_t{1} << 20}) {
      const Decoded d = Decode(body, o, maxPiece);
      EXPECT_EQ(d.error, c.code) << c.what;
      if (c.code.empty()) {
        EXPECT_EQ(d.out, joined) << c.what;
      }
    }
  }
  // The trailers read are there for the caller once the body has ended.
  ChunkedOptions o;
  o.mode = ChunkedMode::UnsignedTrailer;
  o.trailer = "x-amz-checksum-crc32";
  const std::string body = UnsignedBody({"123456789"}, "x-amz-checksum-crc32:y/Q5Jg==\r\n");
  ChunkedBodyReader reader(
      [body, pos = std::size_t{0}](char* b, std::size_t n) mutable -> Result<std::size_t> {
        n = std::min(n, body.size() - pos);
        std::copy_n(body.data() + pos, n, b);
        pos += n;
        return n;
      },
      o);
  char buf[64];
  std::string out;
  for (auto n = reader.Read(buf, sizeof buf); n && *n > 0; n = reader.Read(buf, sizeof buf)) out.append(buf, *n);
  EXPECT_EQ(out, "123456789");
  ASSERT_EQ(reader.Trailers().size(), 1u);
  EXPECT_EQ(reader.Trailers()[0].second, kCRC32Of123456789);
}

TEST(S3SigV4, SignedTrailerIsCheckedWithTheChunks) {
  ChunkedOptions o = ExampleOptions();
  o.mode = ChunkedMode::SignedTrailer;
  o.decodedLength = 9;
  o.trailer = "x-amz-checksum-crc32";
  const std::string trailer = "x-amz-checksum-crc32:" + std::string(kCRC32Of123456789);
  const std::string good = SignedBody(o.signing, {"1234", "56789"}, trailer);
  EXPECT_EQ(Decode(good, o, 3).out, "123456789");
  EXPECT_EQ(Decode(good, o, 3).error, "");

  std::string forged = good;
  forged.replace(forged.find("y/Q5Jg=="), 8, "AAAAAA==");
  EXPECT_EQ(Decode(forged, o).error, "SignatureDoesNotMatch");
  std::string unsignedTrailer = good;
  unsignedTrailer.erase(unsignedTrailer.find("x-amz-trailer-signature"), 24 + 64 + 2);
  EXPECT_EQ(Decode(unsignedTrailer, o).error, "SignatureDoesNotMatch");
  // Signed, so the checksum is the client's own: a wrong one is still a bad digest.
  const std::string wrongSum = SignedBody(o.signing, {"1234", "56780"}, trailer);
  EXPECT_EQ(Decode(wrongSum, o).error, "BadDigest");
}

// ---- parsing ----

Req HeaderForm(std::string authorization) {
  Req r;
  r.headers = {{"Host", "localhost:8101"},
               {"x-amz-date", "20260101T120000Z"},
               {"x-amz-content-sha256", std::string(kUnsignedPayload)},
               {"Authorization", std::move(authorization)}};
  return r;
}

constexpr std::string_view kSig = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(S3SigV4, AuthorizationHeaderForms) {
  const std::string cred = "Credential=AK/20260101/us-east-1/s3/aws4_request";
  const std::string sig = "Signature=" + std::string(kSig);
  // Spacing and order of the three parts do not matter.
  for (const std::string& h :
       {"AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host;x-amz-date, " + sig,
        "AWS4-HMAC-SHA256 " + cred + ",SignedHeaders=host;x-amz-date," + sig,
        "AWS4-HMAC-SHA256   " + sig + " ,  SignedHeaders=host;x-amz-date ,\t" + cred + ",",
        "AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=Host;X-Amz-Date, Signature=" + AsciiLower(std::string(kSig))}) {
    const Authorization a = MustParse(HeaderForm(h));
    EXPECT_EQ(a.accessKey, "AK") << h;
    EXPECT_EQ(a.Scope(), "20260101/us-east-1/s3/aws4_request") << h;
    EXPECT_EQ(a.signedHeaders, (std::vector<std::string>{"host", "x-amz-date"})) << h;
    EXPECT_EQ(a.signature, kSig) << h;
    EXPECT_EQ(a.amzDate, "20260101T120000Z") << h;
    EXPECT_EQ(a.payloadHash, kUnsignedPayload) << h;
  }

  struct Case {
    std::string header;
    std::string code;
  };
  const std::string ok = "AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host;x-amz-date, " + sig;
  const Case cases[] = {
      {"AWS AKIAIOSFODNN7EXAMPLE:frJIUN8DYpKDtOLCwo//yllqDzg=", "InvalidRequest"},
      {"AWS4-ECDSA-P256-SHA256 " + cred + ", SignedHeaders=host, " + sig, "InvalidRequest"},
      {"Bearer abc", "InvalidRequest"},
      {"AWS4-HMAC-SHA256", "AuthorizationHeaderMalformed"},
      {"AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host", "AuthorizationHeaderMalformed"},
      {"AWS4-HMAC-SHA256 " + cred + ", " + cred + ", SignedHeaders=host, " + sig, "AuthorizationHeaderMalformed"},
      {"AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host, " + sig + ", Extra=1", "AuthorizationHeaderMalformed"},
      {"AWS4-HMAC-SHA256 " + cred + " SignedHeaders=host " + sig, "AuthorizationHeaderMalformed"},
      {"AWS4-HMAC-SHA256 Credential=AK/20260101/us-east-1/s3, SignedHeaders=host, " + sig,
       "AuthorizationHeaderMalformed"},
      {"AWS4-HMAC-SHA256 Credential=AK/20260101/us-east-1/s3/aws4_request/x, SignedHeaders=host, " + sig,
       "AuthorizationHeaderMalformed"},
      {"AWS4-HMAC-SHA256 Credential=AK/2026011/us-east-1/s3/aws4_request, SignedHeaders=host, " + sig,
       "AuthorizationHeaderMalformed"},
      {"AWS4-HMAC-SHA256 Credential=/20260101/us-east-1/s3/aws4_request, SignedHeaders=host, " + sig,
       "AuthorizationHeaderMalformed"},
      {"AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=x-amz-date, " + sig, "AuthorizationHeaderMalformed"},
      {"AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host;;x-amz-date, " + sig, "AuthorizationHeaderMalformed"},
      {"AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host;host, " + sig, "AuthorizationHeaderMalformed"},
      {"AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host, Signature=" + std::string(kSig.substr(1)),
       "AuthorizationHeaderMalformed"},
      {"AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host, Signature=" + std::string(63, 'a') + "g",
       "AuthorizationHeaderMalformed"},
  };
  for (const auto& c : cases) {
    auto a = ParseAuthorization(HeaderForm(c.header).View());
    ASSERT_FALSE(a) << c.header;
    EXPECT_EQ(a.error().code, c.code) << c.header << ": " << a.error().message;
  }
  auto v2 = ParseAuthorization(HeaderForm(cases[0].header).View());
  EXPECT_NE(v2.error().message.find("AWS4-HMAC-SHA256"), std::string::npos);

  // The headers around it.
  struct HeaderCase {
    const char* what;
    void (*change)(Req&);
    std::string code;
  };
  const HeaderCase headerCases[] = {
      {"no x-amz-content-sha256", [](Req& r) { r.headers.erase(r.headers.begin() + 2); }, "InvalidRequest"},
      {"a made-up payload hash", [](Req& r) { r.headers[2].value = "abc"; }, "InvalidArgument"},
      {"a SigV4a payload", [](Req& r) { r.headers[2].value = "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD"; },
       "InvalidArgument"},
      {"no date", [](Req& r) { r.headers.erase(r.headers.begin() + 1); }, "AccessDenied"},
      {"a bad x-amz-date", [](Req& r) { r.headers[1].value = "20260230T120000Z"; }, "AccessDenied"},
      {"x-amz-date in the HTTP form", [](Req& r) { r.headers[1].value = "Thu, 01 Jan 2026 12:00:00 GMT"; },
       "AccessDenied"},
      {"a presigned query beside the header", [](Req& r) { r.query = "X-Amz-Algorithm=AWS4-HMAC-SHA256"; },
       "InvalidArgument"},
  };
  for (const auto& c : headerCases) {
    Req r = HeaderForm(ok);
    c.change(r);
    auto a = ParseAuthorization(r.View());
    ASSERT_FALSE(a) << c.what;
    EXPECT_EQ(a.error().code, c.code) << c.what;
  }
  Req missing = HeaderForm(ok);
  missing.headers.erase(missing.headers.begin() + 2);
  EXPECT_EQ(ParseAuthorization(missing.View()).error().message,
            "Missing required header for this request: x-amz-content-sha256");

  // Date in its HTTP form stands in for x-amz-date.
  Req dated = HeaderForm(ok);
  dated.headers[1] = {"Date", "Thu, 01 Jan 2026 12:00:00 GMT"};
  EXPECT_EQ(MustParse(dated).amzDate, "20260101T120000Z");
}

TEST(S3SigV4, PresignedQueryForms) {
  const std::string base =
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AK%2F20260101%2Fus-east-1%2Fs3%2Faws4_request"
      "&X-Amz-Date=20260101T120000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&X-Amz-Signature=" +
      std::string(kSig);
  Req r;
  r.headers = {{"Host", "localhost:8101"}};
  r.query = base;
  const Authorization a = MustParse(r);
  EXPECT_TRUE(a.presigned);
  EXPECT_EQ(a.accessKey, "AK");
  EXPECT_EQ(a.expires, 3600);
  EXPECT_EQ(a.payloadHash, kUnsignedPayload);
  r.headers.push_back({"x-amz-content-sha256", std::string(kEmptyHash)});
  EXPECT_EQ(MustParse(r).payloadHash, kEmptyHash);

  auto without = [&](std::string_view name) {
    std::string q = base;
    const auto at = q.find(name);
    const auto amp = q.find('&', at);
    q.erase(at, amp == std::string::npos ? std::string::npos : amp - at + 1);
    if (!q.empty() && q.back() == '&') q.pop_back();
    return q;
  };
  struct Case {
    std::string query;
    std::string code;
  };
  const Case cases[] = {
      {"AWSAccessKeyId=AK&Expires=1700000000&Signature=abc", "InvalidRequest"},
      {without("X-Amz-Expires"), "AuthorizationQueryParametersError"},
      {without("X-Amz-Signature"), "AuthorizationQueryParametersError"},
      {without("X-Amz-SignedHeaders"), "AuthorizationQueryParametersError"},
      {base + "&X-Amz-Date=20260101T120000Z", "AuthorizationQueryParametersError"},
      {"X-Amz-Algorithm=AWS4-HMAC-SHA1&" + without("X-Amz-Algorithm"), "AuthorizationQueryParametersError"},
      {without("X-Amz-Expires") + "&X-Amz-Expires=soon", "AuthorizationQueryParametersError"},
      {without("X-Amz-Date") + "&X-Amz-Date=2026-01-01T12:00:00Z", "AuthorizationQueryParametersError"},
      {without("X-Amz-Credential") + "&X-Amz-Credential=AK%2F20260101%2Fus-east-1",
       "AuthorizationQueryParametersError"},
      {without("X-Amz-SignedHeaders") + "&X-Amz-SignedHeaders=range", "AuthorizationQueryParametersError"},
      {without("X-Amz-Signature") + "&X-Amz-Signature=xyz", "AuthorizationQueryParametersError"},
  };
  for (const auto& c : cases) {
    Req q;
    q.headers = {{"Host", "localhost:8101"}};
    q.query = c.query;
    auto p = ParseAuthorization(q.View());
    ASSERT_FALSE(p) << c.query;
    EXPECT_EQ(p.error().code, c.code) << c.query << ": " << p.error().message;
  }

  // Neither form: anonymous.
  for (const std::string q : {"", "list-type=2&prefix=a", "X-Amz-Date=20260101T120000Z", "acl"}) {
    Req anon;
    anon.headers = {{"Host", "localhost:8101"}};
    anon.query = q;
    auto p = ParseAuthorization(anon.View());
    ASSERT_TRUE(p) << q;
    EXPECT_FALSE(p->has_value()) << q;
  }
}

// ---- scope and time ----

TEST(S3SigV4, ScopeAndTimeEdges) {
  const auto t = sys_days{2026y / January / 1} + 12h;
  Authorization h;
  h.accessKey = "AK";
  h.date = "20260101";
  h.region = "us-east-1";
  h.service = "s3";
  h.terminator = "aws4_request";
  h.amzDate = "20260101T120000Z";
  Authorization p = h;
  p.presigned = true;
  p.expires = 3600;

  struct Case {
    const char* what;
    Authorization auth;
    system_clock::time_point now;
    std::string code;  // empty: accepted
  };
  auto with = [](Authorization a, auto&& change) {
    change(a);
    return a;
  };
  const Case cases[] = {
      {"header, on time", h, t, ""},
      {"header, 15 minutes late", h, t + 15min, ""},
      {"header, 15 minutes early", h, t - 15min, ""},
      {"header, too late", h, t + 15min + 1s, "RequestTimeTooSkewed"},
      {"header, too early", h, t - 15min - 1s, "RequestTimeTooSkewed"},
      {"header, fractions of a second do not count", h, t + 15min + 999ms, ""},
      {"another region", with(h, [](auto& a) { a.region = "eu-west-1"; }), t, "AuthorizationHeaderMalformed"},
      {"another service", with(h, [](auto& a) { a.service = "ec2"; }), t, "AuthorizationHeaderMalformed"},
      {"another terminator", with(h, [](auto& a) { a.terminator = "aws4_reques"; }), t,
       "AuthorizationHeaderMalformed"},
      {"scope of another day", with(h, [](auto& a) { a.date = "20251231"; }), t, "AuthorizationHeaderMalformed"},
      {"presigned, last second", p, t + 3600s, ""},
      {"presigned, expired", p, t + 3601s, "AccessDenied"},
      {"presigned, made 15 minutes ahead", p, t - 15min, ""},
      {"presigned, made further ahead", p, t - 15min - 1s, "AccessDenied"},
      {"presigned, a week", with(p, [](auto& a) { a.expires = 604800; }), t + 604800s, ""},
      {"presigned, over a week", with(p, [](auto& a) { a.expires = 604801; }), t, "AuthorizationQueryParametersError"},
      {"presigned, zero", with(p, [](auto& a) { a.expires = 0; }), t, "AuthorizationQueryParametersError"},
      {"presigned, negative", with(p, [](auto& a) { a.expires = -1; }), t, "AuthorizationQueryParametersError"},
      {"presigned, another region", with(p, [](auto& a) { a.region = "eu-west-1"; }), t,
       "AuthorizationQueryParametersError"},
  };
  for (const auto& c : cases) {
    auto r = CheckScope(c.auth, c.now, "us-east-1");
    EXPECT_EQ(r ? std::string() : r.error().code, c.code) << c.what;
  }
  auto wrong = CheckScope(with(h, [](auto& a) { a.region = "eu-west-1"; }), t, "us-east-1");
  EXPECT_NE(wrong.error().message.find("expecting 'us-east-1'"), std::string::npos) << wrong.error().message;
  auto expired = CheckScope(p, t + 3601s, "us-east-1");
  EXPECT_EQ(expired.error().message, "Request has expired");
}

// ---- canonical form ----

TEST(S3SigV4, CanonicalPathQueryAndHeaders) {
  auto lines = [](const Req& r, Authorization a) {
    std::vector<std::string> out;
    const std::string canonical = CanonicalRequest(r.View(), a);
    std::string_view c = canonical;
    while (true) {
      const auto nl = c.find('\n');
      out.emplace_back(c.substr(0, nl));
      if (nl == std::string_view::npos) break;
      c.remove_prefix(nl + 1);
    }
    return out;
  };
  Authorization a;
  a.signedHeaders = {"host"};
  a.payloadHash = kUnsignedPayload;

  struct PathCase {
    std::string raw, canonical;
  };
  const PathCase paths[] = {
      {"", "/"},
      {"/", "/"},
      {"/b/a%20b+c", "/b/a%20b%2Bc"},
      {"/b/%7euser/%2a", "/b/~user/%2A"},
      {"/b/%c3%a9t%C3%A9", "/b/%C3%A9t%C3%A9"},
      {"/b/\xc3\xa9", "/b/%C3%A9"},
      {"/b/./../x//y/", "/b/./../x//y/"},  // S3 keys keep their dots and empty segments
      {"/b/100%", "/b/100%25"},
      {"/b/%zz", "/b/%25zz"},
  };
  for (const auto& p : paths) {
    Req r;
    r.path = p.raw;
    r.headers = {{"Host", "h"}};
    EXPECT_EQ(lines(r, a)[1], p.canonical) << p.raw;
  }

  struct QueryCase {
    std::string raw, canonical;
    bool presigned = false;
  };
  const QueryCase queries[] = {
      {"b=2&a=1&a=0&c&d=", "a=0&a=1&b=2&c=&d="},
      {"prefix=a+b&delimiter=%2F", "delimiter=%2F&prefix=a%2Bb"},
      {"prefix=a%20b/c", "prefix=a%20b%2Fc"},
      {"k=%e2%82%ac", "k=%E2%82%AC"},
      {"&&x=1&", "x=1"},
      {"a=1&X-Amz-Signature=abc", "X-Amz-Signature=abc&a=1"},
      {"a=1&X-Amz-Signature=abc", "a=1", true},
      {"uploads", "uploads="},
  };
  for (const auto& q : queries) {
    Req r;
    r.query = q.raw;
    r.headers = {{"Host", "h"}};
    Authorization qa = a;
    qa.presigned = q.presigned;
    EXPECT_EQ(lines(r, qa)[2], q.canonical) << q.raw;
  }

  Req r;
  r.headers = {{"Host", "h"},
               {"X-Amz-Meta-A", "  one   two\t three  "},
               {"x-amz-meta-b", "1"},
               {"X-AMZ-META-B", " 2"},
               {"x-amz-meta-c", ""}};
  Authorization ha = a;
  ha.signedHeaders = {"host", "x-amz-meta-a", "x-amz-meta-b", "x-amz-meta-c", "x-amz-meta-absent"};
  const auto l = lines(r, ha);
  EXPECT_EQ(std::vector<std::string>(l.begin() + 3, l.end()),
            (std::vector<std::string>{"host:h", "x-amz-meta-a:one two three", "x-amz-meta-b:1,2", "x-amz-meta-c:",
                                      "x-amz-meta-absent:", "",
                                      "host;x-amz-meta-a;x-amz-meta-b;x-amz-meta-c;x-amz-meta-absent",
                                      "UNSIGNED-PAYLOAD"}));
}

TEST(S3SigV4, SignedRoundTripsWithEncodedKeysAndOddQueries) {
  // Keys with spaces, plus signs, percent signs and non-ASCII, queries with repeats and empty values: what a
  // client signs, Verify accepts, and nothing else.
  for (const auto& [path, query] : std::vector<std::pair<std::string, std::string>>{
           {"/bucket/a%20b%2Bc%25d/%E2%82%AC", "list-type=2&prefix=a%2Bb&prefix=a&start-after="},
           {"/bucket/dir//./x", "uploads"},
           {"/bucket", "delete="}}) {
    Req r;
    r.method = "PUT";
    r.path = path;
    r.query = query;
    r.headers = {{"Host", "localhost:8101"}, {"x-amz-meta-note", "a  b"}, {"Content-Type", "text/plain"}};
    SignHeaderForm(r, "20260101T120000Z", "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-note");
    const Authorization a = MustParse(r);
    EXPECT_TRUE(Verify(r.View(), a, kSecret)) << path;
    Req changed = r;
    changed.headers[1].value = "a b!";
    EXPECT_FALSE(Verify(changed.View(), a, kSecret)) << path;
    // Inner blanks of a value are folded before signing, so a proxy that folds them breaks nothing.
    changed.headers[1].value = "a \t b";
    EXPECT_TRUE(Verify(changed.View(), a, kSecret)) << path;
  }
}

}  // namespace
