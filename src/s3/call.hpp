#pragma once
// What the parts of the S3 door share about one request being answered: who is calling, the bucket and
// key it names, and the ways of answering. Internal to s3/.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "http/context.hpp"
#include "model/records.hpp"
#include "s3/wire/error.hpp"
#include "s3/wire/sigv4.hpp"
#include "service/services.hpp"
#include "utils/error.hpp"

namespace corvessa::s3 {

// One request on its way through the door.
struct Call {
  http::Context& c;
  service::Services& svc;
  std::string requestID;
  std::string region;
  std::string bucket;  // empty for the service itself (ListBuckets)
  std::string key;     // empty for a bucket
  bool hasKey = false;
  User caller;
  Authorization auth;
  SigningKey signingKey{};

  std::uint64_t UserID() const { return caller.ID; }
  // The path the error body names: "/bucket/key".
  std::string Resource() const;
  // Who asked and from where, for the operation log.
  service::OpLogContext OpLog() const;
};

// ---- answers (answer.cpp) ----

// An XML answer.
void SendXML(Call& call, int status, const pugi::xml_document& doc);
// S3's error body (none to a HEAD request) with its status.
void SendError(Call& call, const S3Error& error);
// An answer without a body.
void SendEmpty(Call& call, int status);
// A failure of a service told as S3 tells it.
S3Error FromService(const Error& e);

// The time as S3's listings give it: 2026-12-16T04:38:16.000Z.
std::string ISO8601(const Time& t);

// ---- names (names.cpp) ----

// The rules of S3 for bucket names: 3 to 63 of a-z, 0-9, '.', '-'; a letter or digit at each end; no
// "..", no IP address form, none of the reserved prefixes and suffixes.
bool IsBucketName(std::string_view name);
// A key S3 accepts and this server can store: 1 to 1024 bytes of UTF-8 without control characters.
S3Result<void> CheckKey(std::string_view key);

// ---- what an object keeps beside its content (meta.cpp) ----

struct ObjectMeta {
  std::vector<std::pair<std::string, std::string>> user;     // x-amz-meta-* (names lower-case), in order
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Disposition, Cache-Control, ...
  std::string etag;                                          // the multipart form; empty: the MD5
};
// Reads the user metadata and the stored content headers of a request.
ObjectMeta MetaOfRequest(http::Context& c);
std::string EncodeMeta(const ObjectMeta& meta);
ObjectMeta DecodeMeta(std::string_view text);
// The object's ETag, quoted.
std::string ETagOf(const File& file, const ObjectMeta& meta);

// ---- request bodies (payload.cpp) ----

// The content of the request as the client meant it: the body itself, or what its aws-chunked encoding
// carries once each chunk has been checked. A literal SHA-256 of the payload is checked by the caller
// once the whole content has been read (see CheckPayloadHash).
class Payload {
 public:
  virtual ~Payload() = default;
  // Fills up to cap bytes; 0 at the end.
  virtual S3Result<std::size_t> Read(char* buf, std::size_t cap) = 0;
  // The length of the content, when the request tells it.
  virtual std::optional<std::uint64_t> Length() const = 0;
};
S3Result<std::unique_ptr<Payload>> OpenPayload(Call& call);
// Whether the SHA-256 of the content read matches what the request signed (always when it signed none).
S3Result<void> CheckPayloadHash(const Call& call, std::string_view sha256Hex);
// A small body read whole (the XML of a request), its hash checked.
S3Result<std::string> ReadSmallBody(Call& call, std::size_t cap);

// ---- buckets (bucket.cpp) ----

// The caller's project that the bucket names; NoSuchBucket when there is none.
S3Result<Project> FindBucket(Call& call, std::string_view name);

void ListBuckets(Call& call);
void CreateBucket(Call& call);
void HeadBucket(Call& call);
void DeleteBucket(Call& call);
void GetBucketLocation(Call& call);

// ---- listings (listing.cpp) ----

// Whether the request asks for keys URL-encoded in the answer (encoding-type=url); InvalidArgument for any
// other encoding.
S3Result<bool> WantsURLEncoding(const Call& call);

void ListObjects(Call& call, int version);  // 1 or 2
void ListObjectVersions(Call& call);

// ---- objects (object.cpp) ----

// The file the key names in the project, or NoSuchKey.
S3Result<File> FindObject(Call& call, const Project& project, const std::string& key);
// The upload form of a write of the request's key, with what the object keeps.
service::UploadForm FormFor(const Call& call, const ObjectMeta& meta);
// The source of a copy: "bucket/key" or "/bucket/key", URL-encoded, perhaps with "?versionId=null".
struct CopySource {
  std::string bucket;
  std::string key;
};
S3Result<CopySource> ParseCopySource(std::string_view header);

void PutObject(Call& call);
void GetObject(Call& call);  // HEAD too
void DeleteObject(Call& call);
void DeleteObjects(Call& call);
void CopyObject(Call& call);

// ---- multipart uploads (multipart.cpp) ----

void CreateMultipartUpload(Call& call);
void UploadPart(Call& call);  // UploadPartCopy too
void CompleteMultipartUpload(Call& call);
void AbortMultipartUpload(Call& call);
void ListParts(Call& call);
void ListMultipartUploads(Call& call);

}  // namespace corvessa::s3
