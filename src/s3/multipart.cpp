// Multipart uploads: parts wait on disk under the storage root ("multipart/"), recorded in the
// database; completing one streams its parts in order into one staged content that then goes through the
// file service as any upload does (quotas, deduplication, the recycle bin for what the key named before,
// webhooks, logs). Uploads nobody completes or aborts are removed after seven days.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>

#include <openssl/evp.h>

#include "s3/call.hpp"
#include "s3/stage.hpp"
#include "s3/wire/xml.hpp"
#include "service/file.hpp"
#include "utils/security.hpp"
#include "utils/text.hpp"

namespace corvessa::s3 {
namespace {

constexpr std::int64_t kMinPartSize = 5 * 1024 * 1024;
constexpr std::int64_t kMaxListed = 1000;
constexpr std::int64_t kUploadLifetimeSeconds = 7 * 24 * 3600;
constexpr std::size_t kCopyChunk = 1024 * 1024;

S3Error NoSuchUpload() {
  return {"NoSuchUpload", 404,
          "The specified upload does not exist. The upload ID may be invalid, or the upload may have been aborted or "
          "completed."};
}

// The upload the request names, into its bucket under its key, begun by the caller; with its bucket.
S3Result<std::pair<Project, MultipartUpload>> FindUpload(Call& call) {
  auto project = FindBucket(call, call.bucket);
  if (!project) return std::unexpected(project.error());
  auto upload = call.svc.multipartRepo->FindByUploadID(call.c.Query("uploadId").value_or(""));
  if (!upload) return std::unexpected(upload.error().IsNotFound() ? NoSuchUpload() : FromService(upload.error()));
  if (upload->ProjectID != project->ID || upload->UserID != call.UserID() || upload->ObjectKey != call.key)
    return std::unexpected(NoSuchUpload());
  return std::pair{std::move(*project), std::move(*upload)};
}

// Removes an upload with its parts and their files.
void Discard(service::Services& svc, const MultipartUpload& upload) {
  auto removed = svc.multipartRepo->Delete(upload.ID);
  if (!removed) return;
  for (const std::string& path : removed->second) (void)svc.blobs->Remove(path);
}

S3Result<std::int64_t> PartNumberOf(const Call& call) {
  const auto n = ParseInt64(call.c.Query("partNumber").value_or(""));
  if (!n || *n < 1 || *n > xml::kMaxPartNumber)
    return Fail("InvalidArgument", 400, "Part number must be an integer between 1 and 10000, inclusive");
  return *n;
}

// Reads `length` bytes from `offset` of an open file into a staged content.
S3Result<void> CopyRange(int fd, std::uint64_t offset, std::uint64_t length, service::StagedUpload& staged) {
  auto buf = std::make_unique<char[]>(kCopyChunk);
  while (length > 0) {
    const ssize_t n = pread(fd, buf.get(), std::min<std::uint64_t>(kCopyChunk, length), static_cast<off_t>(offset));
    if (n <= 0) return Fail("InternalError", 500, "reading stored content failed");
    if (auto st = staged.Write(std::string_view(buf.get(), static_cast<std::size_t>(n))); !st)
      return Fail("InternalError", 500, st.error().What());
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

// "bytes=first-last" within a content of `size` bytes.
S3Result<std::pair<std::uint64_t, std::uint64_t>> CopyRangeOf(std::string_view header, std::uint64_t size) {
  const auto invalid = [] { return Fail("InvalidArgument", 400, "The x-amz-copy-source-range value must be of the form bytes=first-last where first and last are the zero-based offsets of the first and last bytes to copy"); };
  if (!header.starts_with("bytes=")) return invalid();
  header.remove_prefix(6);
  const auto dash = header.find('-');
  if (dash == std::string_view::npos) return invalid();
  const auto first = ParseUint64(header.substr(0, dash));
  const auto last = ParseUint64(header.substr(dash + 1));
  if (!first || !last || *first > *last) return invalid();
  if (*last >= size) return Fail("InvalidRange", 416, "The requested range is not satisfiable");
  return std::pair{*first, *last - *first + 1};
}

// The content of UploadPartCopy: a range (or the whole) of an object of the caller's.
S3Result<std::unique_ptr<service::StagedUpload>> StageCopy(Call& call) {
  auto source = ParseCopySource(call.c.Header("x-amz-copy-source"));
  if (!source) return std::unexpected(source.error());
  auto project = FindBucket(call, source->bucket);
  if (!project) return std::unexpected(project.error());
  auto object = FindObject(call, *project, source->key);
  if (!object) return std::unexpected(object.error());
  auto opened = call.svc.File->Open(call.UserID(), object->ID, false);
  if (!opened) return std::unexpected(FromService(opened.error()));
  std::uint64_t offset = 0, length = opened->content.Size();
  if (const auto range = call.c.Header("x-amz-copy-source-range"); !range.empty()) {
    auto r = CopyRangeOf(range, length);
    if (!r) return std::unexpected(r.error());
    std::tie(offset, length) = *r;
  }
  const int fd = opened->content.Release();
  auto staged = service::StagedUpload::Create("part", "", call.svc.File->MaxFileSize());
  S3Result<void> copied = staged ? CopyRange(fd, offset, length, **staged)
                                 : S3Result<void>(Fail("InternalError", 500, staged.error().What()));
  close(fd);
  if (!copied) return std::unexpected(copied.error());
  if (auto st = (*staged)->Finish(); !st) return Fail("InternalError", 500, st.error().What());
  return std::move(*staged);
}

void AddUserFields(pugi::xml_node parent, const char* name, const Call& call) {
  auto node = xml::Add(parent, name);
  xml::Add(node, "ID", std::to_string(call.UserID()));
  xml::Add(node, "DisplayName", call.caller.Username);
}

// At most once an hour, stale uploads go when a new one begins.
void RemoveStaleNow(service::Services& svc) {
  static std::atomic<std::int64_t> lastRun{0};
  const std::int64_t now = Now().sec;
  std::int64_t last = lastRun.load();
  if (now - last < 3600 || !lastRun.compare_exchange_strong(last, now)) return;
  RemoveStaleMultipartUploads(svc);
}

}  // namespace

void CreateMultipartUpload(Call& call) {
  auto project = FindBucket(call, call.bucket);
  if (!project) return SendError(call, project.error());
  if (auto key = CheckKey(call.key); !key) return SendError(call, key.error());
  RemoveStaleNow(call.svc);

  MultipartUpload upload;
  upload.UploadID = RandomHex(16);
  upload.UserID = call.UserID();
  upload.ProjectID = project->ID;
  upload.ObjectKey = call.key;
  upload.ContentType = std::string(call.c.Header("Content-Type"));
  upload.ObjectMeta = EncodeMeta(MetaOfRequest(call.c));
  if (auto st = call.svc.multipartRepo->Create(upload); !st) return SendError(call, FromService(st.error()));

  pugi::xml_document doc;
  auto root = xml::Root(doc, "InitiateMultipartUploadResult");
  xml::Add(root, "Bucket", call.bucket);
  xml::Add(root, "Key", call.key);
  xml::Add(root, "UploadId", upload.UploadID);
  SendXML(call, 200, doc);
}

void UploadPart(Call& call) {
  auto found = FindUpload(call);
  if (!found) return SendError(call, found.error());
  const auto& [project, upload] = *found;
  auto number = PartNumberOf(call);
  if (!number) return SendError(call, number.error());
  const bool copy = !call.c.Header("x-amz-copy-source").empty();
  auto staged = copy ? StageCopy(call) : StageContent(call, "part", "", call.svc.File->MaxFileSize());
  if (!staged) return SendError(call, staged.error());

  MultipartPart part;
  part.UploadRef = upload.ID;
  part.PartNumber = *number;
  part.Size = (*staged)->Size();
  part.MD5 = (*staged)->MD5();
  part.StoredPath = "multipart/" + upload.UploadID + "-" + std::to_string(*number) + "-" + RandomHex(4);
  if (auto st = call.svc.blobs->Adopt((*staged)->TempPath(), part.StoredPath); !st)
    return SendError(call, {"InternalError", 500, st.error().What()});
  auto replaced = call.svc.multipartRepo->PutPart(part);
  if (!replaced) {
    (void)call.svc.blobs->Remove(part.StoredPath);
    return SendError(call, replaced.error().IsNotFound() ? NoSuchUpload() : FromService(replaced.error()));
  }
  if (!replaced->empty()) (void)call.svc.blobs->Remove(*replaced);

  const std::string etag = "\"" + part.MD5 + "\"";
  if (!copy) {
    call.c.SetHeader("ETag", etag);
    return SendEmpty(call, 200);
  }
  pugi::xml_document doc;
  auto root = xml::Root(doc, "CopyPartResult");
  xml::Add(root, "LastModified", ISO8601(Now()));
  xml::Add(root, "ETag", etag);
  SendXML(call, 200, doc);
}

void CompleteMultipartUpload(Call& call) {
  auto found = FindUpload(call);
  if (!found) return SendError(call, found.error());
  const auto& [project, upload] = *found;
  auto body = ReadSmallBody(call, xml::kMaxCompleteBody);
  if (!body) return SendError(call, body.error());
  auto asked = xml::ParseCompleteMultipart(*body);
  if (!asked) return SendError(call, asked.error());
  auto stored = call.svc.multipartRepo->Parts(upload.ID);
  if (!stored) return SendError(call, FromService(stored.error()));
  std::map<std::int64_t, const MultipartPart*> byNumber;
  for (const MultipartPart& p : *stored) byNumber[p.PartNumber] = &p;

  // The parts named, checked before anything is read.
  std::vector<const MultipartPart*> chosen;
  for (std::size_t i = 0; i < asked->size(); ++i) {
    const auto& want = (*asked)[i];
    if (i > 0 && want.partNumber <= (*asked)[i - 1].partNumber)
      return SendError(call, {"InvalidPartOrder", 400,
                              "The list of parts was not in ascending order. The parts list must be specified in "
                              "order by part number."});
    const auto it = byNumber.find(want.partNumber);
    if (it == byNumber.end() || AsciiLower(BareETag(want.etag)) != it->second->MD5)
      return SendError(call, {"InvalidPart", 400,
                              "One or more of the specified parts could not be found. The part may not have been "
                              "uploaded, or the specified entity tag may not match the part's entity tag."});
    chosen.push_back(it->second);
  }
  for (std::size_t i = 0; i + 1 < chosen.size(); ++i) {
    if (chosen[i]->Size < kMinPartSize)
      return SendError(call, {"EntityTooSmall", 400, "Your proposed upload is smaller than the minimum allowed size"});
  }

  // One content made of the parts in order, hashed as it is written; the ETag is the MD5 of the parts' MD5s.
  const std::int64_t limit = call.svc.File->MaxFileSize();
  auto staged = service::StagedUpload::Create(std::string(BaseOfKey(upload.ObjectKey)), upload.ContentType, limit);
  if (!staged) return SendError(call, {"InternalError", 500, staged.error().What()});
  std::string digests;
  std::int64_t total = 0;
  for (const MultipartPart* p : chosen) {
    total += p->Size;
    if (total > limit)
      return SendError(call, {"EntityTooLarge", 400, "Your proposed upload exceeds the maximum allowed object size."});
    const std::string path = call.svc.blobs->AbsolutePath(p->StoredPath);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SendError(call, {"InternalError", 500, "a part of the upload cannot be read"});
    auto copied = CopyRange(fd, 0, static_cast<std::uint64_t>(p->Size), **staged);
    close(fd);
    if (!copied) return SendError(call, copied.error());
    const auto digest = FromHex(p->MD5);
    if (!digest) return SendError(call, {"InternalError", 500, "a part of the upload has no valid digest"});
    digests += *digest;
  }
  if (auto st = (*staged)->Finish(); !st) return SendError(call, {"InternalError", 500, st.error().What()});
  unsigned char md5[EVP_MAX_MD_SIZE];
  unsigned int md5Len = 0;
  EVP_Digest(digests.data(), digests.size(), md5, &md5Len, EVP_md5(), nullptr);

  ObjectMeta meta = DecodeMeta(upload.ObjectMeta);
  meta.etag = ToHex(std::string_view(reinterpret_cast<const char*>(md5), md5Len)) + "-" + std::to_string(chosen.size());
  auto file = call.svc.File->Upload(call.UserID(), FormFor(call, project, meta), **staged, [&](const File& f) {
    call.svc.RecordOpLog(call.OpLog(), "upload", "file", f.ID, f.Filename, true, "");
  });
  if (!file) {
    // The upload stays: the client may complete it again once the cause is gone.
    call.svc.RecordOpLog(call.OpLog(), "upload", "file", 0, upload.ObjectKey, false, file.error().What());
    return SendError(call, FromService(file.error()));
  }
  Discard(call.svc, upload);

  pugi::xml_document doc;
  auto root = xml::Root(doc, "CompleteMultipartUploadResult");
  xml::Add(root, "Location", "/" + call.bucket + "/" + xml::URLEncoded(upload.ObjectKey));
  xml::Add(root, "Bucket", call.bucket);
  xml::Add(root, "Key", upload.ObjectKey);
  xml::Add(root, "ETag", ETagOf(*file, meta));
  SendXML(call, 200, doc);
}

void AbortMultipartUpload(Call& call) {
  auto found = FindUpload(call);
  if (!found) return SendError(call, found.error());
  const auto& [project, upload] = *found;
  Discard(call.svc, upload);
  SendEmpty(call, 204);
}

void ListParts(Call& call) {
  auto found = FindUpload(call);
  if (!found) return SendError(call, found.error());
  const auto& [project, upload] = *found;
  const std::int64_t marker = ParseInt64(call.c.Query("part-number-marker").value_or("0")).value_or(0);
  const std::int64_t maxParts =
      std::clamp<std::int64_t>(ParseInt64(call.c.Query("max-parts").value_or("1000")).value_or(kMaxListed), 0, kMaxListed);
  auto parts = call.svc.multipartRepo->Parts(upload.ID, marker, maxParts + 1);
  if (!parts) return SendError(call, FromService(parts.error()));
  const bool truncated = static_cast<std::int64_t>(parts->size()) > maxParts;
  if (truncated) parts->resize(static_cast<std::size_t>(maxParts));

  pugi::xml_document doc;
  auto root = xml::Root(doc, "ListPartsResult");
  xml::Add(root, "Bucket", call.bucket);
  xml::Add(root, "Key", upload.ObjectKey);
  xml::Add(root, "UploadId", upload.UploadID);
  AddUserFields(root, "Initiator", call);
  AddUserFields(root, "Owner", call);
  xml::Add(root, "StorageClass", "STANDARD");
  xml::Add(root, "PartNumberMarker", std::to_string(marker));
  if (!parts->empty()) xml::Add(root, "NextPartNumberMarker", std::to_string(parts->back().PartNumber));
  xml::Add(root, "MaxParts", std::to_string(maxParts));
  xml::Add(root, "IsTruncated", truncated ? "true" : "false");
  for (const MultipartPart& p : *parts) {
    auto node = xml::Add(root, "Part");
    xml::Add(node, "PartNumber", std::to_string(p.PartNumber));
    xml::Add(node, "LastModified", ISO8601(p.CreatedAt));
    xml::Add(node, "ETag", "\"" + p.MD5 + "\"");
    xml::Add(node, "Size", std::to_string(p.Size));
  }
  SendXML(call, 200, doc);
}

void ListMultipartUploads(Call& call) {
  auto project = FindBucket(call, call.bucket);
  if (!project) return SendError(call, project.error());
  const std::string prefix = call.c.Query("prefix").value_or("");
  const std::string keyMarker = call.c.Query("key-marker").value_or("");
  // Without a key marker the upload-id marker means nothing, as in S3.
  const std::string idMarker = keyMarker.empty() ? "" : call.c.Query("upload-id-marker").value_or("");
  const std::int64_t maxUploads = std::clamp<std::int64_t>(
      ParseInt64(call.c.Query("max-uploads").value_or("1000")).value_or(kMaxListed), 0, kMaxListed);
  auto uploads = call.svc.multipartRepo->ListByProject(project->ID, prefix, keyMarker, idMarker, maxUploads + 1);
  if (!uploads) return SendError(call, FromService(uploads.error()));
  const bool truncated = static_cast<std::int64_t>(uploads->size()) > maxUploads;
  if (truncated) uploads->resize(static_cast<std::size_t>(maxUploads));

  pugi::xml_document doc;
  auto root = xml::Root(doc, "ListMultipartUploadsResult");
  xml::Add(root, "Bucket", call.bucket);
  xml::Add(root, "KeyMarker", keyMarker);
  xml::Add(root, "UploadIdMarker", idMarker);
  if (truncated && !uploads->empty()) {
    xml::Add(root, "NextKeyMarker", uploads->back().ObjectKey);
    xml::Add(root, "NextUploadIdMarker", uploads->back().UploadID);
  }
  xml::Add(root, "Prefix", prefix);
  xml::Add(root, "MaxUploads", std::to_string(maxUploads));
  xml::Add(root, "IsTruncated", truncated ? "true" : "false");
  for (const MultipartUpload& u : *uploads) {
    auto node = xml::Add(root, "Upload");
    xml::Add(node, "Key", u.ObjectKey);
    xml::Add(node, "UploadId", u.UploadID);
    AddUserFields(node, "Initiator", call);
    AddUserFields(node, "Owner", call);
    xml::Add(node, "StorageClass", "STANDARD");
    xml::Add(node, "Initiated", ISO8601(u.CreatedAt));
  }
  SendXML(call, 200, doc);
}

void AbortUploadsOf(Call& call, std::uint64_t projectID) {
  auto uploads = call.svc.multipartRepo->ListAllOfProject(projectID);
  if (!uploads) return;
  for (const MultipartUpload& u : *uploads) Discard(call.svc, u);
}

void RemoveStaleMultipartUploads(service::Services& svc) {
  Time before = Now();
  before.sec -= kUploadLifetimeSeconds;
  auto uploads = svc.multipartRepo->ListBegunBefore(before);
  if (!uploads) return;
  for (const MultipartUpload& u : *uploads) Discard(svc, u);
}

}  // namespace corvessa::s3
