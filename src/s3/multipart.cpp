// Multipart uploads: the S3 words of the uploads-in-parts service. Parts, their checks, the joined
// content and its entity tag are the service's; this file reads S3's requests and writes its answers.
#include <memory>

#include "s3/call.hpp"
#include "s3/stage.hpp"
#include "s3/wire/xml.hpp"
#include "service/file.hpp"
#include "service/multipart.hpp"
#include "utils/text.hpp"

namespace corvessa::s3 {
namespace {

constexpr std::int64_t kMaxListed = 1000;

using service::MultipartService;

S3Error NoSuchUpload() {
  return {"NoSuchUpload", 404,
          "The specified upload does not exist. The upload ID may be invalid, or the upload may have been aborted or "
          "completed."};
}

// A refusal of the uploads-in-parts service in S3's words.
S3Error FromParts(const Error& e) {
  // Each case here turns a refusal into the code and status S3 clients expect. A new service error
  // needs its own case, or it falls through to the general mapping at the end.
  if (e.Is(service::ErrNoSuchUpload)) return NoSuchUpload();
  if (e.Is(service::ErrPartOrder))
    return {"InvalidPartOrder", 400,
            "The list of parts was not in ascending order. The parts list must be specified in order by part number."};
  if (e.Is(service::ErrPartMissing))
    return {"InvalidPart", 400,
            "One or more of the specified parts could not be found. The part may not have been uploaded, or the "
            "specified entity tag may not match the part's entity tag."};
  if (e.Is(service::ErrPartNumber))
    return {"InvalidArgument", 400, "Part number must be an integer between 1 and 10000, inclusive"};
  if (e.Is(service::ErrPartTooSmall))
    return {"EntityTooSmall", 400, "Your proposed upload is smaller than the minimum allowed size"};
  // Errors that are not about parts get the general wording, so a caller can pass whatever error
  // the multipart service returned.
  return FromService(e);
}

// The upload the request names, into its bucket under its key, begun by the caller.
S3Result<MultipartUpload> FindUpload(Call& call) {
  // The bucket comes first because the upload is looked up by the project's ID together with the
  // user, the key and the upload ID.
  auto project = FindBucket(call, call.bucket);
  if (!project) return std::unexpected(project.error());
  auto upload = call.svc.Multipart->Find(call.UserID(), project->ID, call.key, call.c.Query("uploadId").value_or(""));
  if (!upload) return std::unexpected(FromParts(upload.error()));
  return std::move(*upload);
}

S3Result<std::int64_t> PartNumberOf(const Call& call) {
  const auto n = ParseInt64(call.c.Query("partNumber").value_or(""));
  // Both ends are inclusive. The limit comes from kMaxPartNumber but the message spells out 10000,
  // so the two must change together.
  if (!n || *n < 1 || *n > xml::kMaxPartNumber)
    return Fail("InvalidArgument", 400, "Part number must be an integer between 1 and 10000, inclusive");
  return *n;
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
  // A reversed range has to be refused here: the unsigned subtraction below would otherwise wrap
  // around to a huge length.
  if (!first || !last || *first > *last) return invalid();
  // Offsets count from zero, so for a size of 100 the range 0-99 passes and 0-100 is refused
  // rather than shortened. An empty source refuses every range.
  if (*last >= size) return Fail("InvalidRange", 416, "The requested range is not satisfiable");
  // Turns the inclusive ends into an offset and a length: bytes=5-9 gives offset 5 and length 5.
  // The added one cannot overflow, since last is below size.
  return std::pair{*first, *last - *first + 1};
}

// The content of UploadPartCopy: a range (or the whole) of an object of the caller's.
S3Result<std::unique_ptr<service::StagedUpload>> StageCopy(Call& call) {
  // The source bucket and key go through the same lookups as the request's own bucket and object
  // reads, so a missing source is refused in the same words.
  auto source = ParseCopySource(call.c.Header("x-amz-copy-source"));
  if (!source) return std::unexpected(source.error());
  auto project = FindBucket(call, source->bucket);
  if (!project) return std::unexpected(project.error());
  auto object = FindObject(call, *project, source->key);
  if (!object) return std::unexpected(object.error());
  auto opened = call.svc.File->Open(call.UserID(), object->ID, false);
  if (!opened) return std::unexpected(FromService(opened.error()));
  // Starts with the whole object; the two values are replaced only when the request carries a
  // range header.
  std::uint64_t offset = 0, length = opened->content->Size();
  if (const auto range = call.c.Header("x-amz-copy-source-range"); !range.empty()) {
    auto r = CopyRangeOf(range, length);
    if (!r) return std::unexpected(r.error());
    std::tie(offset, length) = *r;
  }
  // The content is passed by reference and belongs to the opened file, which must therefore stay
  // alive until staging has returned.
  auto staged = service::StageRange(*opened->content, offset, length, "part", call.svc.File->MaxFileSize());
  if (!staged) return Fail("InternalError", 500, staged.error().What());
  return std::move(*staged);
}

// Both listings write Initiator and Owner through this. The values come from the caller of the
// request, not from the upload being listed.
void AddUserFields(pugi::xml_node parent, const char* name, const Call& call) {
  auto node = xml::Add(parent, name);
  xml::Add(node, "ID", std::to_string(call.UserID()));
  xml::Add(node, "DisplayName", call.caller.Username);
}

}  // namespace

void CreateMultipartUpload(Call& call) {
  auto project = FindBucket(call, call.bucket);
  if (!project) return SendError(call, project.error());
  // The key is checked here because the later steps only look an upload up by its key and do not
  // repeat the check.
  if (auto key = CheckKey(call.key); !key) return SendError(call, key.error());
  // The content type and metadata headers are taken now because they come with this request. The
  // completing request sends a list of parts and passes empty metadata in its form.
  auto upload = call.svc.Multipart->Create(call.UserID(), project->ID, call.key,
                                           std::string(call.c.Header("Content-Type")), EncodeMeta(MetaOfRequest(call.c)));
  if (!upload) return SendError(call, FromParts(upload.error()));

  pugi::xml_document doc;
  auto root = xml::Root(doc, "InitiateMultipartUploadResult");
  xml::Add(root, "Bucket", call.bucket);
  xml::Add(root, "Key", call.key);
  xml::Add(root, "UploadId", upload->UploadID);
  SendXML(call, 200, doc);
}

void UploadPart(Call& call) {
  // The upload and the part number are settled before any content is staged, so a bad request is
  // refused without reading its body or copying a source.
  auto upload = FindUpload(call);
  if (!upload) return SendError(call, upload.error());
  auto number = PartNumberOf(call);
  if (!number) return SendError(call, number.error());
  // A copy source header makes this UploadPartCopy. Both ways yield the same kind of staged
  // content, so storing the part does not depend on where its bytes came from.
  const bool copy = !call.c.Header("x-amz-copy-source").empty();
  auto staged = copy ? StageCopy(call) : StageContent(call, "part", "", call.svc.File->MaxFileSize());
  if (!staged) return SendError(call, staged.error());
  auto part = call.svc.Multipart->PutPart(*upload, *number, **staged);
  if (!part) return SendError(call, FromParts(part.error()));

  const std::string etag = "\"" + part->MD5 + "\"";
  // S3 gives the tag of an uploaded part in a header with an empty body, but that of a copied part
  // inside an XML document.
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
  auto project = FindBucket(call, call.bucket);
  if (!project) return SendError(call, project.error());
  // The list is read and parsed before the service is called, so a malformed body is refused with
  // the upload untouched.
  auto body = ReadSmallBody(call, xml::kMaxCompleteBody);
  if (!body) return SendError(call, body.error());
  auto asked = xml::ParseCompleteMultipart(*body);
  if (!asked) return SendError(call, asked.error());
  // The parts keep the order the client gave. They must not be sorted here, since a wrong order is
  // something the client is to be told about as InvalidPartOrder.
  std::vector<MultipartService::ChosenPart> chosen;
  chosen.reserve(asked->size());
  for (const auto& want : *asked) chosen.push_back({want.partNumber, want.etag});

  // Runs once the joined content's tag is known: it takes the metadata the upload was begun with
  // and puts the tag into it. The tag has to be kept because it is not the MD5 of the whole
  // content; CopyObject clears it again for that reason.
  auto metaFor = [](std::string_view begun, const std::string& etag) {
    ObjectMeta meta = DecodeMeta(begun);
    meta.etag = etag;
    return EncodeMeta(meta);
  };
  auto done = call.svc.Multipart->Complete(call.UserID(), project->ID, call.key,
                                           call.c.Query("uploadId").value_or(""), chosen, FormFor(call, {}), metaFor,
                                           [&](const File& f) {
                                             // This entry carries the stored file's ID and name.
                                             // The failure entry below has no file to name, so it
                                             // logs ID 0 with the key.
                                             call.svc.RecordOpLog(call.OpLog(), "upload", "file", f.ID, f.Filename,
                                                                  true, "");
                                           });
  if (!done) {
    // The upload stays: the client may complete it again once the cause is gone. An upload that is not
    // there was never an attempt to store anything.
    if (!done.error().Is(service::ErrNoSuchUpload))
      call.svc.RecordOpLog(call.OpLog(), "upload", "file", 0, call.key, false, done.error().What());
    return SendError(call, FromParts(done.error()));
  }

  pugi::xml_document doc;
  auto root = xml::Root(doc, "CompleteMultipartUploadResult");
  // A path without scheme or host. The key is URL-encoded here, while the Key element below
  // carries it as it is.
  xml::Add(root, "Location", "/" + call.bucket + "/" + xml::URLEncoded(call.key));
  xml::Add(root, "Bucket", call.bucket);
  xml::Add(root, "Key", call.key);
  xml::Add(root, "ETag", "\"" + done->etag + "\"");
  SendXML(call, 200, doc);
}

void AbortMultipartUpload(Call& call) {
  // Finding the upload first means that aborting an unknown one answers NoSuchUpload, unlike
  // DeleteObject, where a key that names nothing still gets 204.
  auto upload = FindUpload(call);
  if (!upload) return SendError(call, upload.error());
  call.svc.Multipart->Abort(*upload);
  SendEmpty(call, 204);
}

void ListParts(Call& call) {
  auto found = FindUpload(call);
  if (!found) return SendError(call, found.error());
  const MultipartUpload& upload = *found;
  // A missing or unreadable marker counts as 0, which lies before the first possible part number,
  // so the listing starts at the beginning.
  const std::int64_t marker = ParseInt64(call.c.Query("part-number-marker").value_or("0")).value_or(0);
  // An unreadable value falls back to the limit and the rest is clamped: -5 becomes 0 and 5000
  // becomes 1000.
  const std::int64_t maxParts =
      std::clamp<std::int64_t>(ParseInt64(call.c.Query("max-parts").value_or("1000")).value_or(kMaxListed), 0, kMaxListed);
  // Asks for one part more than the page holds, to learn whether others follow. With max-parts=2
  // and three parts stored, three come back, the page is marked truncated and the third is
  // dropped.
  auto parts = call.svc.Multipart->Parts(upload, marker, maxParts + 1);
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
  // Read after the extra part is dropped, so it names the last part actually sent. With
  // max-parts=0 the list is empty, and back() must not be called.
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
  auto encode = WantsURLEncoding(call);
  if (!encode) return SendError(call, encode.error());
  // Keys, the key marker and the prefix go through this; upload IDs are written as they are. The
  // service is given the unencoded values, so the encoding affects the answer alone.
  const auto text = [&](std::string_view s) { return *encode ? xml::URLEncoded(s) : std::string(s); };
  const std::string prefix = call.c.Query("prefix").value_or("");
  const std::string keyMarker = call.c.Query("key-marker").value_or("");
  // Without a key marker the upload-id marker means nothing, as in S3.
  const std::string idMarker = keyMarker.empty() ? "" : call.c.Query("upload-id-marker").value_or("");
  const std::int64_t maxUploads = std::clamp<std::int64_t>(
      ParseInt64(call.c.Query("max-uploads").value_or("1000")).value_or(kMaxListed), 0, kMaxListed);
  // Several uploads may be open under one key, so a page is placed by key and upload ID together.
  // The extra upload asked for serves the same test as in ListParts.
  auto uploads = call.svc.Multipart->List(project->ID, prefix, keyMarker, idMarker, maxUploads + 1);
  if (!uploads) return SendError(call, FromService(uploads.error()));
  const bool truncated = static_cast<std::int64_t>(uploads->size()) > maxUploads;
  if (truncated) uploads->resize(static_cast<std::size_t>(maxUploads));

  pugi::xml_document doc;
  auto root = xml::Root(doc, "ListMultipartUploadsResult");
  xml::Add(root, "Bucket", call.bucket);
  xml::Add(root, "KeyMarker", text(keyMarker));
  xml::Add(root, "UploadIdMarker", idMarker);
  // Unlike ListParts, the next markers appear only on a truncated page. A page can be truncated
  // and still empty, when max-uploads=0, and then there is no last upload to name.
  if (truncated && !uploads->empty()) {
    xml::Add(root, "NextKeyMarker", text(uploads->back().ObjectKey));
    xml::Add(root, "NextUploadIdMarker", uploads->back().UploadID);
  }
  xml::Add(root, "Prefix", text(prefix));
  if (*encode) xml::Add(root, "EncodingType", "url");
  xml::Add(root, "MaxUploads", std::to_string(maxUploads));
  xml::Add(root, "IsTruncated", truncated ? "true" : "false");
  for (const MultipartUpload& u : *uploads) {
    auto node = xml::Add(root, "Upload");
    xml::Add(node, "Key", text(u.ObjectKey));
    xml::Add(node, "UploadId", u.UploadID);
    AddUserFields(node, "Initiator", call);
    AddUserFields(node, "Owner", call);
    xml::Add(node, "StorageClass", "STANDARD");
    xml::Add(node, "Initiated", ISO8601(u.CreatedAt));
  }
  SendXML(call, 200, doc);
}

}  // namespace corvessa::s3
