#pragma once
// The failures of the S3 door as S3 clients know them: a code, the HTTP status that goes with it and a
// message. Every S3 answer that refuses a request carries one of these in S3's XML error body.
#include <expected>
#include <string>
#include <string_view>

namespace corvessa::s3 {

struct S3Error {
  std::string code;  // "NoSuchKey", "SignatureDoesNotMatch", ...
  int status = 400;
  std::string message;
};

template <class T>
using S3Result = std::expected<T, S3Error>;

inline std::unexpected<S3Error> Fail(std::string code, int status, std::string message) {
  return std::unexpected<S3Error>(S3Error{std::move(code), status, std::move(message)});
}

// The errors used in more than one place, with S3's usual messages.
namespace errors {
inline S3Error AccessDenied() { return {"AccessDenied", 403, "Access Denied"}; }
inline S3Error SignatureDoesNotMatch() {
  return {"SignatureDoesNotMatch", 403,
          "The request signature we calculated does not match the signature you provided. Check your key and "
          "signing method."};
}
inline S3Error InvalidAccessKeyId() {
  return {"InvalidAccessKeyId", 403, "The AWS Access Key Id you provided does not exist in our records."};
}
inline S3Error RequestTimeTooSkewed() {
  return {"RequestTimeTooSkewed", 403, "The difference between the request time and the current time is too large."};
}
inline S3Error ExpiredPresignedRequest() { return {"AccessDenied", 403, "Request has expired"}; }
inline S3Error AuthorizationHeaderMalformed(std::string why) {
  return {"AuthorizationHeaderMalformed", 400, "The authorization header is malformed; " + std::move(why)};
}
inline S3Error AuthorizationQueryParametersError(std::string why) {
  return {"AuthorizationQueryParametersError", 400, std::move(why)};
}
inline S3Error ContentSHA256Mismatch() {
  return {"XAmzContentSHA256Mismatch", 400,
          "The provided 'x-amz-content-sha256' header does not match what was computed."};
}
inline S3Error InvalidArgument(std::string why) { return {"InvalidArgument", 400, std::move(why)}; }
inline S3Error BadContinuationToken() { return InvalidArgument("The continuation token provided is incorrect"); }
inline S3Error IncompleteBody() {
  return {"IncompleteBody", 400, "You did not provide the number of bytes specified by the Content-Length HTTP header."};
}
inline S3Error MalformedXML() {
  return {"MalformedXML", 400,
          "The XML you provided was not well-formed or did not validate against our published schema."};
}
inline S3Error InvalidRequest(std::string why) { return {"InvalidRequest", 400, std::move(why)}; }
// Signature Version 2, SigV4a and any other scheme: only AWS4-HMAC-SHA256 is spoken here.
inline S3Error UnsupportedAuthorization() {
  return {"InvalidRequest", 400,
          "The authorization mechanism you have provided is not supported. Please use AWS4-HMAC-SHA256."};
}
inline S3Error BadDigest(std::string why) { return {"BadDigest", 400, std::move(why)}; }
inline S3Error MalformedTrailer() {
  return {"MalformedTrailerError", 400,
          "The request contained trailing data that was not well-formed or did not conform to our published schema."};
}
inline S3Error NotImplemented() {
  return {"NotImplemented", 501, "A header or query you provided implies functionality that is not implemented."};
}
inline S3Error PreconditionFailed() {
  return {"PreconditionFailed", 412, "At least one of the pre-conditions you specified did not hold"};
}
inline S3Error InternalError() {
  return {"InternalError", 500, "We encountered an internal error. Please try again."};
}
}  // namespace errors

}  // namespace corvessa::s3
