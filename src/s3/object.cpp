// Objects: writing one (PutObject, CopyObject), reading one (GetObject, HeadObject) and sending some to
// the recycle bin (DeleteObject, DeleteObjects). Each goes through the file service, whose rules hold for
// the JSON API too.
#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "api/download.hpp"
#include "api/request.hpp"
#include "apperr/apperr.hpp"
#include "http/static.hpp"
#include "s3/call.hpp"
#include "s3/stage.hpp"
#include "s3/wire/xml.hpp"
#include "service/file.hpp"
#include "service/multipart.hpp"
#include "utils/text.hpp"

namespace corvessa::s3 {
namespace {

// Moves every file under the key into the recycle bin; a key that names nothing is no failure.
S3Result<void> TrashKey(Call& call, const Project& project, const std::string& key) {
  auto trashed = call.svc.File->TrashKey(call.UserID(), project.ID, key);
  if (!trashed) return std::unexpected(FromService(trashed.error()));
  for (const File& f : *trashed) call.svc.RecordOpLog(call.OpLog(), "delete", "file", f.ID, f.Filename, true, "");
  return {};
}

// The copy conditions on the source (x-amz-copy-source-if-*); PreconditionFailed when one fails.
S3Result<void> CheckCopyConditions(const Call& call, const File& source, const std::string& etag) {
  const auto failed = [] { return std::unexpected(errors::PreconditionFailed()); };
  const std::string_view tag = Unquoted(etag);
  const std::string_view ifMatch = call.c.Header("x-amz-copy-source-if-match");
  const std::string_view ifNoneMatch = call.c.Header("x-amz-copy-source-if-none-match");
  if (!ifMatch.empty() && Unquoted(ifMatch) != tag && ifMatch != "*") return failed();
  if (!ifNoneMatch.empty() && (Unquoted(ifNoneMatch) == tag || ifNoneMatch == "*")) return failed();
  if (ifMatch.empty()) {
    if (auto since = ParseHTTPDate(call.c.Header("x-amz-copy-source-if-unmodified-since"));
        since && source.UpdatedAt.sec > *since)
      return failed();
  }
  if (ifNoneMatch.empty()) {
    if (auto since = ParseHTTPDate(call.c.Header("x-amz-copy-source-if-modified-since"));
        since && source.UpdatedAt.sec <= *since)
      return failed();
  }
  return {};
}

// The partNumber a read names, when it names one: 1 to 10000, and no Range beside it.
S3Result<std::optional<std::int64_t>> PartNumberToRead(const Call& call) {
  const auto asked = call.c.Query("partNumber");
  if (!asked) return std::nullopt;
  const auto number = ParseInt64(*asked);
  if (!number || *number < 1 || *number > xml::kMaxPartNumber)
    return Fail("InvalidArgument", 400, "Part number must be an integer between 1 and 10000, inclusive");
  if (!call.c.Header("Range").empty())
    return Fail("InvalidRequest", 400, "Cannot specify both Range header and partNumber query parameter");
  return *number;
}

// Where the part the read names lies in the object; the answer says how many parts it has when it was
// made of parts.
S3Result<http::ByteRange> PartToRead(Call& call, const File& file, std::int64_t number) {
  auto span = call.svc.Multipart->PartOf(file, number);
  if (!span) {
    if (span.error().Is(service::ErrNoSuchPart))
      return Fail("InvalidPartNumber", 416, "The requested partnumber is not satisfiable");
    return std::unexpected(FromService(span.error()));
  }
  if (span->fromParts) call.c.SetHeader("x-amz-mp-parts-count", std::to_string(span->count));
  return http::ByteRange{span->offset, span->length};
}

// What a write expects its key to name now (If-Match, If-None-Match), for the file service to check;
// none when the request sets neither. If-None-Match takes only "*" on a write, as in S3.
S3Result<std::optional<service::KeyCondition>> WriteConditionOf(const Call& call) {
  const std::string_view ifMatch = TrimSpace(call.c.Header("If-Match"));
  const std::string_view ifNoneMatch = TrimSpace(call.c.Header("If-None-Match"));
  if (ifMatch.empty() && ifNoneMatch.empty()) return std::nullopt;
  if (!ifNoneMatch.empty() && ifNoneMatch != "*") return std::unexpected(errors::NotImplemented());
  service::KeyCondition condition;
  condition.absent = !ifNoneMatch.empty();
  if (!ifMatch.empty()) condition.entityTag = std::string(ifMatch);
  condition.tagOf = [](const File& f) { return ETagOf(f, DecodeMeta(f.ObjectMeta)); };
  return condition;
}

// C0 controls and DEL.
bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b < 0x20 || b == 0x7f;
  });
}

}  // namespace

service::UploadForm FormFor(const Call& call, const ObjectMeta& meta) {
  service::UploadForm form;
  form.ClientIP = api::ClientIP(call.c);
  form.ObjectKey = call.key;
  form.ObjectMeta = EncodeMeta(meta);
  return form;
}

// The file the key names in the project, or NoSuchKey.
S3Result<File> FindObject(Call& call, const Project& project, const std::string& key) {
  auto file = call.svc.File->FindByKey(project.ID, key);
  if (!file) return std::unexpected(FromService(file.error()));
  return std::move(*file);
}

// The source of a copy: "bucket/key" or "/bucket/key", URL-encoded, perhaps with "?versionId=".
S3Result<CopySource> ParseCopySource(std::string_view header) {
  std::string_view text = header;
  if (const auto q = text.find('?'); q != std::string_view::npos) {
    const std::string_view query = text.substr(q + 1);
    if (query.starts_with("versionId=") && query != "versionId=null")
      return Fail("NoSuchVersion", 404, "The specified version does not exist.");
    text = text.substr(0, q);
  }
  const std::string decoded = UriDecode(text);
  std::string_view rest = decoded;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size())
    return Fail("InvalidArgument", 400, "Copy Source must mention the source bucket and key: sourcebucket/sourcekey");
  return CopySource{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}


void PutObject(Call& call) {
  auto project = FindBucket(call, call.bucket);
  if (!project) return SendError(call, project.error());
  if (auto key = CheckKey(call.key); !key) return SendError(call, key.error());
  auto condition = WriteConditionOf(call);
  if (!condition) return SendError(call, condition.error());
  const ObjectMeta meta = MetaOfRequest(call.c);
  service::UploadForm form = FormFor(call, meta);
  form.Condition = std::move(*condition);
  // What the head of the request settles is settled before its body is read: a refusal reads none of it
  // (and a client waiting for 100 Continue gets the refusal instead).
  const std::string name(BaseName(call.key));
  if (auto st = call.svc.File->CheckUploadRequest(call.UserID(), project->ID, form, name); !st)
    return SendError(call, FromService(st.error()));
  auto staged = StageContent(call, name, std::string(call.c.Header("Content-Type")), call.svc.File->MaxFileSize());
  if (!staged) return SendError(call, staged.error());

  auto file = call.svc.File->Upload(call.UserID(), project->ID, form, **staged, [&](const File& stored) {
    call.svc.RecordOpLog(call.OpLog(), "upload", "file", stored.ID, stored.Filename, true, "");
  });
  if (!file) {
    call.svc.RecordOpLog(call.OpLog(), "upload", "file", 0, call.key, false, file.error().What());
    return SendError(call, FromService(file.error()));
  }
  call.c.SetHeader("ETag", ETagOf(*file, meta));
  SendEmpty(call, 200);
}

void GetObject(Call& call) {
  // A signed request may ask for other headers on this answer. Their values arrive percent-encoded, so
  // they could carry line breaks that would start header lines of the caller's choosing: a value with a
  // control character is refused before anything is looked up.
  constexpr std::pair<std::string_view, std::string_view> kOverrides[] = {
      {"response-content-type", "Content-Type"},         {"response-content-disposition", "Content-Disposition"},
      {"response-content-encoding", "Content-Encoding"}, {"response-content-language", "Content-Language"},
      {"response-cache-control", "Cache-Control"},       {"response-expires", "Expires"}};
  for (const auto& [query, header] : kOverrides) {
    const auto v = call.c.Query(query);
    if (v && HasControlCharacter(*v))
      return SendError(call, errors::InvalidArgument(fmt::format("{} must not contain control characters.", query)));
  }

  auto partNumber = PartNumberToRead(call);
  if (!partNumber) return SendError(call, partNumber.error());

  auto project = FindBucket(call, call.bucket);
  if (!project) return SendError(call, project.error());
  auto found = FindObject(call, *project, call.key);
  if (!found) return SendError(call, found.error());
  std::optional<http::ByteRange> piece;
  if (*partNumber) {
    auto part = PartToRead(call, *found, **partNumber);
    if (!part) return SendError(call, part.error());
    piece = *part;
  }
  auto opened = call.svc.File->Open(call.UserID(), found->ID, false);
  if (!opened) return SendError(call, FromService(opened.error()));

  const File& file = opened->file;
  const ObjectMeta meta = DecodeMeta(file.ObjectMeta);
  for (const auto& [name, value] : meta.user) call.c.SetHeader(name, value);
  for (const auto& [name, value] : meta.headers) call.c.SetHeader(name, value);
  // The content type goes with the content, below; the others are set here.
  for (const auto& [query, header] : kOverrides)
    if (auto v = call.c.Query(query); v && header != "Content-Type") call.c.SetHeader(header, *v);

  http::ContentInfo info;
  info.name = std::string(BaseName(file.ObjectKey));
  info.modTime = file.UpdatedAt.IsZero() ? 0 : file.UpdatedAt.sec;
  info.size = opened->content->Size();
  info.contentType = call.c.Query("response-content-type").value_or(file.MimeType.empty() ? "binary/octet-stream" : file.MimeType);
  info.etag = ETagOf(file, meta);
  info.piece = piece;

  // A download counts as one through the JSON API does: its count, its traffic and an operation-log entry.
  auto counted = [&call, &file] {
    call.svc.RecordOpLog(call.OpLog(), "download", "file", file.ID, file.Filename, true, "");
  };
  auto refused = [&call](http::Context&, const Error& e) { SendError(call, FromService(e)); };
  // Refusals of the conditions and ranges are told in S3's words; a 304 stays as the engine words it.
  auto refuse = [&call](http::Context&, int status) {
    if (status == 412) {
      SendError(call, errors::PreconditionFailed());
      return true;
    }
    if (status == 416) {
      SendError(call, {"InvalidRange", 416, "The requested range is not satisfiable"});
      return true;
    }
    return false;
  };
  http::ServeContent(call.c, std::move(opened->content), info,
                     {.gate = api::DownloadGate(*call.svc.File, *opened, refused, counted),
                      .refuse = refuse,
                      .emptyRangesUnsatisfiable = true});
}

void DeleteObject(Call& call) {
  auto project = FindBucket(call, call.bucket);
  if (!project) return SendError(call, project.error());
  if (auto st = TrashKey(call, *project, call.key); !st) return SendError(call, st.error());
  SendEmpty(call, 204);
}

void DeleteObjects(Call& call) {
  auto project = FindBucket(call, call.bucket);
  if (!project) return SendError(call, project.error());
  auto body = ReadSmallBody(call, 2 * 1024 * 1024);
  if (!body) return SendError(call, body.error());
  auto request = xml::ParseDelete(*body);
  if (!request) return SendError(call, request.error());

  pugi::xml_document doc;
  auto root = xml::Root(doc, "DeleteResult");
  for (const auto& object : request->objects) {
    S3Result<void> done = CheckKey(object.key);
    if (done) done = TrashKey(call, *project, object.key);
    if (!done) {
      auto e = xml::Add(root, "Error");
      xml::Add(e, "Key", object.key);
      xml::Add(e, "Code", done.error().code);
      xml::Add(e, "Message", done.error().message);
    } else if (!request->quiet) {
      xml::Add(xml::Add(root, "Deleted"), "Key", object.key);
    }
  }
  SendXML(call, 200, doc);
}

void CopyObject(Call& call) {
  auto project = FindBucket(call, call.bucket);
  if (!project) return SendError(call, project.error());
  if (auto key = CheckKey(call.key); !key) return SendError(call, key.error());
  auto source = ParseCopySource(call.c.Header("x-amz-copy-source"));
  if (!source) return SendError(call, source.error());
  auto sourceProject = FindBucket(call, source->bucket);
  if (!sourceProject) return SendError(call, sourceProject.error());
  auto original = FindObject(call, *sourceProject, source->key);
  if (!original) return SendError(call, original.error());

  const std::string directive(call.c.Header("x-amz-metadata-directive"));
  if (!directive.empty() && directive != "COPY" && directive != "REPLACE")
    return SendError(call, {"InvalidArgument", 400, "Unknown metadata directive."});
  const bool replace = directive == "REPLACE";
  if (!replace && sourceProject->ID == project->ID && source->key == call.key)
    return SendError(call, {"InvalidRequest", 400,
                            "This copy request is illegal because it is trying to copy an object to itself without "
                            "changing the object's metadata, storage class, website redirect location or "
                            "encryption attributes."});
  ObjectMeta sourceMeta = DecodeMeta(original->ObjectMeta);
  if (auto st = CheckCopyConditions(call, *original, ETagOf(*original, sourceMeta)); !st)
    return SendError(call, st.error());

  // The copy is a single object: its ETag is the MD5 of its content, whatever the source's was.
  ObjectMeta meta = replace ? MetaOfRequest(call.c) : sourceMeta;
  meta.etag.clear();
  const std::string contentType = replace ? std::string(call.c.Header("Content-Type")) : original->MimeType;
  auto file = call.svc.File->Copy(call.UserID(), *original, project->ID, FormFor(call, meta), contentType,
                                  [&](const File& stored) {
                                    call.svc.RecordOpLog(call.OpLog(), "upload", "file", stored.ID, stored.Filename,
                                                         true, "");
                                  });
  if (!file) return SendError(call, FromService(file.error()));
  pugi::xml_document doc;
  auto root = xml::Root(doc, "CopyObjectResult");
  xml::Add(root, "LastModified", ISO8601(file->UpdatedAt));
  xml::Add(root, "ETag", ETagOf(*file, meta));
  SendXML(call, 200, doc);
}

}  // namespace corvessa::s3
