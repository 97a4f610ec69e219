#pragma once
// AWS Signature Version 4 as S3 clients sign: the Authorization header and the presigned query, read into
// an Authorization, its scope and time checked against the door's region and clock, and the signature
// recomputed from the request with the caller's secret key. Pure: no keys are looked up here, the door
// finds the secret of `Authorization::accessKey` between ParseAuthorization and Verify.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"
#include "s3/wire/error.hpp"

namespace corvessa::s3 {

// The x-amz-content-sha256 values that are not a digest of the body.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kStreamingSigned = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
inline constexpr std::string_view kStreamingSignedTrailer = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER";
inline constexpr std::string_view kStreamingUnsignedTrailer = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";

// What the request says about itself; the views point into the request and must outlive every use.
struct SignedRequest {
  std::string_view method;
  std::string_view rawPath;   // as received, percent-encoded, without the query
  std::string_view rawQuery;  // as received, without "?"
  const http::HeaderList* headers = nullptr;
};

struct Authorization {
  std::string accessKey;
  std::string date;        // of the credential scope: yyyymmdd
  std::string region;
  std::string service;
  std::string terminator;  // "aws4_request" when well-formed; CheckScope says otherwise
  std::vector<std::string> signedHeaders;  // lower case, in the order listed
  std::string signature;   // 64 lower-case hexadecimal digits
  std::string amzDate;     // yyyymmddThhmmssZ, from x-amz-date, Date or X-Amz-Date
  bool presigned = false;
  std::int64_t expires = 0;  // X-Amz-Expires, presigned only, range checked by CheckScope
  // The x-amz-content-sha256 value: 64 lower-case hexadecimal digits or one of the k* names above. A
  // presigned request without that header has UNSIGNED-PAYLOAD.
  std::string payloadHash;

  // "20130524/us-east-1/s3/aws4_request".
  std::string Scope() const;
};

// The Authorization header (with x-amz-date, else Date) or the presigned query. nullopt for an anonymous
// request. A request with both forms, or any other scheme (V2 "AWS AK:sig" included), is refused.
S3Result<std::optional<Authorization>> ParseAuthorization(const SignedRequest& req);

// The scope names the door's region, service s3 and aws4_request, on the day of the request's time; a
// header-signed request is within 15 minutes of now; a presigned one is valid for 1 s to 7 days, has not
// expired, and was not made more than 15 minutes ahead of now.
S3Result<void> CheckScope(const Authorization& auth, std::chrono::system_clock::time_point now,
                          std::string_view region);

using SigningKey = std::array<unsigned char, 32>;
SigningKey DeriveSigningKey(std::string_view secret, std::string_view date, std::string_view region,
                            std::string_view service);
// HMAC-SHA-256 of message under the signing key, as 64 lower-case hexadecimal digits.
std::string SignHex(const SigningKey& key, std::string_view message);

// The canonical request and the string to sign exactly as the signature covers them.
std::string CanonicalRequest(const SignedRequest& req, const Authorization& auth);
std::string StringToSign(const Authorization& auth, std::string_view canonicalRequest);

// Recomputes the signature with the secret and compares it in constant time: SignatureDoesNotMatch on a
// mismatch, AccessDenied when an x-amz-* header of the request was left out of the signature. The signing
// key is what aws-chunked bodies are checked with.
S3Result<SigningKey> Verify(const SignedRequest& req, const Authorization& auth, std::string_view secret);

// Percent-encoding as SigV4 wants it: A-Z a-z 0-9 - . _ ~ kept, "/" kept when keepSlash, every other byte
// %XX in upper case.
std::string UriEncode(std::string_view s, bool keepSlash);
// %XX decoded; a "%" without two hexadecimal digits after it stays as it is, and "+" is a plus.
std::string UriDecode(std::string_view s);

}  // namespace corvessa::s3
