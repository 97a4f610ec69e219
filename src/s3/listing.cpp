// ListObjects (both versions) and ListObjectVersions: one walk over the bucket's keys in byte order,
// rolling keys up into common prefixes at the delimiter, cut at max-keys.
#include <string>
#include <vector>

#include "s3/call.hpp"
#include "s3/wire/xml.hpp"
#include "utils/text.hpp"

namespace corvessa::s3 {
namespace {

constexpr std::int64_t kMaxKeys = 1000;
// Sorts after every key that starts with what it follows: 0xFF never occurs in UTF-8, which keys are.
constexpr char kPastPrefix = '\xFF';

struct Listed {
  std::vector<File> objects;
  std::vector<std::string> prefixes;
  bool truncated = false;
  std::string resumeAfter;  // where a next page starts (exclusive)
  std::string lastItem;     // the last key or common prefix given
};

// Where a listing starting after `after` really starts: a marker that is itself a common prefix skips
// everything under it, as its page already gave the prefix.
std::string StartPoint(const std::string& after, const std::string& prefix, const std::string& delimiter) {
  if (delimiter.empty() || !after.starts_with(prefix)) return after;
  const auto pos = after.find(delimiter, prefix.size());
  if (pos != std::string::npos && pos + delimiter.size() == after.size()) return after + kPastPrefix;
  return after;
}

S3Result<Listed> Walk(Call& call, std::uint64_t projectID, const std::string& prefix, const std::string& delimiter,
                      const std::string& after, std::int64_t maxKeys) {
  Listed out;
  // max-keys=0 asks for nothing, and S3 then says nothing follows either.
  if (maxKeys == 0) return out;
  std::string from = StartPoint(after, prefix, delimiter);
  std::int64_t count = 0;
  for (;;) {
    const std::int64_t want = maxKeys - count + 1;  // one more tells whether the listing goes on
    auto rows = call.svc.File->ListByKey(projectID, prefix, from, want);
    if (!rows) return std::unexpected(FromService(rows.error()));
    bool skipped = false;
    for (File& f : *rows) {
      if (count == maxKeys) {
        out.truncated = true;
        out.resumeAfter = from;
        return out;
      }
      if (!delimiter.empty()) {
        const auto pos = f.ObjectKey.find(delimiter, prefix.size());
        if (pos != std::string::npos) {
          std::string common = f.ObjectKey.substr(0, pos + delimiter.size());
          from = common + kPastPrefix;
          out.lastItem = common;
          out.prefixes.push_back(std::move(common));
          ++count;
          skipped = true;  // the rest of this batch may lie under the prefix: read on past it
          break;
        }
      }
      from = f.ObjectKey;
      out.lastItem = f.ObjectKey;
      out.objects.push_back(std::move(f));
      ++count;
    }
    if (!skipped && static_cast<std::int64_t>(rows->size()) < want) return out;
  }
}

// The query's value, or empty.
std::string QueryText(const Call& call, std::string_view name) { return call.c.Query(name).value_or(""); }

S3Result<std::int64_t> MaxKeysOf(const Call& call) {
  const auto text = call.c.Query("max-keys");
  if (!text) return kMaxKeys;
  const auto n = ParseInt64(*text);
  if (!n || *n < 0) return Fail("InvalidArgument", 400, "Provided max-keys not an integer or within integer range");
  return std::min(*n, kMaxKeys);
}

void AddOwner(pugi::xml_node parent, const Call& call) {
  auto owner = xml::Add(parent, "Owner");
  xml::Add(owner, "ID", std::to_string(call.UserID()));
  xml::Add(owner, "DisplayName", call.caller.Username);
}

// The fields every listing gives of an object.
void AddObjectFields(pugi::xml_node node, const File& f, bool encode) {
  xml::Add(node, "Key", encode ? xml::URLEncoded(f.ObjectKey) : f.ObjectKey);
  xml::Add(node, "LastModified", ISO8601(f.UpdatedAt));
  xml::Add(node, "ETag", ETagOf(f, DecodeMeta(f.ObjectMeta)));
  xml::Add(node, "Size", std::to_string(f.Size));
  xml::Add(node, "StorageClass", "STANDARD");
}

void AddPrefixes(pugi::xml_node root, const Listed& listed, bool encode) {
  for (const std::string& p : listed.prefixes) xml::Add(xml::Add(root, "CommonPrefixes"), "Prefix", encode ? xml::URLEncoded(p) : p);
}

// What every listing asks: the bucket, how many, in which form, which keys.
struct Listing {
  Project project;
  std::int64_t maxKeys = kMaxKeys;
  bool encode = false;
  std::string prefix;
  std::string delimiter;
};

S3Result<Listing> ReadListing(Call& call) {
  auto project = FindBucket(call, call.bucket);
  if (!project) return std::unexpected(project.error());
  auto maxKeys = MaxKeysOf(call);
  if (!maxKeys) return std::unexpected(maxKeys.error());
  auto encode = WantsURLEncoding(call);
  if (!encode) return std::unexpected(encode.error());
  return Listing{std::move(*project), *maxKeys, *encode, QueryText(call, "prefix"), QueryText(call, "delimiter")};
}

}  // namespace

S3Result<bool> WantsURLEncoding(const Call& call) {
  const auto type = call.c.Query("encoding-type");
  if (!type) return false;
  if (*type != "url") return Fail("InvalidArgument", 400, "Invalid Encoding Method specified in Request");
  return true;
}

void ListObjects(Call& call, int version) {
  auto asked = ReadListing(call);
  if (!asked) return SendError(call, asked.error());
  const auto& [project, maxKeys, encode, prefix, delimiter] = *asked;

  std::string after;
  const auto token = call.c.Query("continuation-token");
  if (version == 2) {
    after = QueryText(call, "start-after");
    // An empty token is no token; it is echoed all the same.
    if (token && !token->empty()) {
      auto decoded = FromHex(*token);
      if (!decoded) return SendError(call, errors::BadContinuationToken());
      after = std::max(after, *decoded);
    }
  } else {
    after = QueryText(call, "marker");
  }
  auto listed = Walk(call, project.ID, prefix, delimiter, after, maxKeys);
  if (!listed) return SendError(call, listed.error());

  const auto text = [&](std::string_view s) { return encode ? xml::URLEncoded(s) : std::string(s); };
  pugi::xml_document doc;
  auto root = xml::Root(doc, "ListBucketResult");
  xml::Add(root, "Name", call.bucket);
  xml::Add(root, "Prefix", text(prefix));
  if (version == 2) {
    if (token) xml::Add(root, "ContinuationToken", *token);
    if (call.c.Query("start-after")) xml::Add(root, "StartAfter", text(QueryText(call, "start-after")));
    xml::Add(root, "KeyCount", std::to_string(listed->objects.size() + listed->prefixes.size()));
  } else {
    xml::Add(root, "Marker", text(after));
  }
  xml::Add(root, "MaxKeys", std::to_string(maxKeys));
  if (!delimiter.empty()) xml::Add(root, "Delimiter", text(delimiter));
  if (encode) xml::Add(root, "EncodingType", "url");
  xml::Add(root, "IsTruncated", listed->truncated ? "true" : "false");
  if (listed->truncated) {
    if (version == 2) xml::Add(root, "NextContinuationToken", ToHex(listed->resumeAfter));
    // Without a delimiter a client takes the last key as the next marker itself.
    else if (!delimiter.empty()) xml::Add(root, "NextMarker", text(listed->lastItem));
  }
  const bool owner = version == 1 || call.c.Query("fetch-owner") == "true";
  for (const File& f : listed->objects) {
    auto node = xml::Add(root, "Contents");
    AddObjectFields(node, f, encode);
    if (owner) AddOwner(node, call);
  }
  AddPrefixes(root, *listed, encode);
  SendXML(call, 200, doc);
}

void ListObjectVersions(Call& call) {
  auto asked = ReadListing(call);
  if (!asked) return SendError(call, asked.error());
  const auto& [project, maxKeys, encode, prefix, delimiter] = *asked;
  const std::string keyMarker = QueryText(call, "key-marker");
  auto listed = Walk(call, project.ID, prefix, delimiter, keyMarker, maxKeys);
  if (!listed) return SendError(call, listed.error());

  const auto text = [&](std::string_view s) { return encode ? xml::URLEncoded(s) : std::string(s); };
  pugi::xml_document doc;
  auto root = xml::Root(doc, "ListVersionsResult");
  xml::Add(root, "Name", call.bucket);
  xml::Add(root, "Prefix", text(prefix));
  xml::Add(root, "KeyMarker", text(keyMarker));
  xml::Add(root, "VersionIdMarker", QueryText(call, "version-id-marker"));
  xml::Add(root, "MaxKeys", std::to_string(maxKeys));
  if (!delimiter.empty()) xml::Add(root, "Delimiter", text(delimiter));
  if (encode) xml::Add(root, "EncodingType", "url");
  xml::Add(root, "IsTruncated", listed->truncated ? "true" : "false");
  if (listed->truncated) {
    xml::Add(root, "NextKeyMarker", text(listed->lastItem));
    xml::Add(root, "NextVersionIdMarker", "null");
  }
  // Objects are not versioned: each key has its one version, "null", the latest.
  for (const File& f : listed->objects) {
    auto node = xml::Add(root, "Version");
    AddObjectFields(node, f, encode);
    xml::Add(node, "VersionId", "null");
    xml::Add(node, "IsLatest", "true");
    AddOwner(node, call);
  }
  AddPrefixes(root, *listed, encode);
  SendXML(call, 200, doc);
}

}  // namespace corvessa::s3
