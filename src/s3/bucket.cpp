#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "apperr/apperr.hpp"
#include "s3/call.hpp"
#include "s3/wire/xml.hpp"
#include "service/project.hpp"
#include "utils/text.hpp"

namespace corvessa::s3 {
namespace {

// The most buckets one ListBuckets page gives.
constexpr std::int64_t kMaxBuckets = 10000;
// The one region where creating a bucket one already owns is answered as a success.
constexpr std::string_view kFirstRegion = "us-east-1";

S3Error NoSuchBucket() { return {"NoSuchBucket", 404, "The specified bucket does not exist"}; }

// The page size of a ListBuckets: 1 to kMaxBuckets, kMaxBuckets when not asked.
S3Result<std::int64_t> MaxBucketsOf(const Call& call) {
  const auto text = call.c.Query("max-buckets");
  if (!text) return kMaxBuckets;
  const auto n = ParseInt64(*text);
  if (!n || *n < 1 || *n > kMaxBuckets)
    return Fail("InvalidArgument", 400, fmt::format("max-buckets must be an integer from 1 to {}", kMaxBuckets));
  return *n;
}

// Buckets are made in the door's own region only. Another region's name is told apart from a constraint that
// names no region at all, as S3's regional endpoints tell them.
S3Result<void> CheckLocation(const std::string& constraint, const std::string& region) {
  if (constraint.empty() || constraint == region) return {};
  static const std::regex kRegionShape("EU|[a-z]{2}(-[a-z]+)+-[0-9]+");
  if (std::regex_match(constraint, kRegionShape))
    return Fail("IllegalLocationConstraintException", 400,
                fmt::format("The {} location constraint is incompatible for the region specific endpoint this "
                            "request was sent to.",
                            constraint));
  return Fail("InvalidLocationConstraint", 400, "The specified location-constraint is not valid.");
}

void AnswerCreated(Call& call) {
  call.c.SetHeader("Location", "/" + call.bucket);
  SendEmpty(call, 200);
}

}  // namespace

S3Result<Project> FindBucket(Call& call, std::string_view name) {
  // A project whose name breaks the rules of bucket names is not reachable through S3.
  if (!IsBucketName(name)) return std::unexpected(NoSuchBucket());
  auto project = call.svc.Project->FindOwn(call.UserID(), std::string(name));
  if (!project) {
    if (project.error().Is(apperr::ErrNotFound)) return std::unexpected(NoSuchBucket());
    return std::unexpected(FromService(project.error()));
  }
  return std::move(*project);
}

// In pages by name: a page ends after max-buckets, and its ContinuationToken names where the next starts.
void ListBuckets(Call& call) {
  auto maxBuckets = MaxBucketsOf(call);
  if (!maxBuckets) return SendError(call, maxBuckets.error());
  const auto prefix = call.c.Query("prefix");
  std::string after;
  // An empty token is no token.
  if (const auto token = call.c.Query("continuation-token"); token && !token->empty()) {
    auto decoded = FromHex(*token);
    if (!decoded) return SendError(call, errors::BadContinuationToken());
    after = std::move(*decoded);
  }
  auto projects = call.svc.Project->ListOwn(call.UserID());
  if (!projects) return SendError(call, FromService(projects.error()));
  std::sort(projects->begin(), projects->end(), [](const Project& a, const Project& b) { return a.Name < b.Name; });

  pugi::xml_document doc;
  auto root = xml::Root(doc, "ListAllMyBucketsResult");
  auto owner = xml::Add(root, "Owner");
  xml::Add(owner, "ID", std::to_string(call.UserID()));
  xml::Add(owner, "DisplayName", call.caller.Username);
  auto buckets = xml::Add(root, "Buckets");
  std::int64_t given = 0;
  std::string last;
  for (const Project& p : *projects) {
    if (!IsBucketName(p.Name) || p.Name <= after || (prefix && !p.Name.starts_with(*prefix))) continue;
    if (given == *maxBuckets) {
      xml::Add(root, "ContinuationToken", ToHex(last));
      break;
    }
    auto b = xml::Add(buckets, "Bucket");
    xml::Add(b, "Name", p.Name);
    xml::Add(b, "CreationDate", ISO8601(p.CreatedAt));
    xml::Add(b, "BucketRegion", call.region);
    last = p.Name;
    ++given;
  }
  if (prefix) xml::Add(root, "Prefix", *prefix);
  SendXML(call, 200, doc);
}

void CreateBucket(Call& call) {
  if (!IsBucketName(call.bucket))
    return SendError(call, {"InvalidBucketName", 400, "The specified bucket is not valid."});
  auto body = ReadSmallBody(call, 64 * 1024);
  if (!body) return SendError(call, body.error());
  auto location = xml::ParseCreateBucket(*body);
  if (!location) return SendError(call, location.error());
  if (auto st = CheckLocation(*location, call.region); !st) return SendError(call, st.error());
  auto created = call.svc.Project->Create(call.UserID(), call.bucket, "", 0);
  if (!created) {
    if (!created.error().Is(apperr::ErrProjectExists)) return SendError(call, FromService(created.error()));
    // The bucket stays as it is, objects and all.
    if (call.region == kFirstRegion) return AnswerCreated(call);
    return SendError(call, {"BucketAlreadyOwnedByYou", 409,
                            "Your previous request to create the named bucket succeeded and you already own it."});
  }
  call.svc.RecordOpLog(call.OpLog(), "create", "project", created->ID, created->Name, true, "");
  AnswerCreated(call);
}

void HeadBucket(Call& call) {
  auto project = FindBucket(call, call.bucket);
  if (!project) return SendError(call, project.error());
  call.c.SetHeader("x-amz-bucket-region", call.region);
  SendEmpty(call, 200);
}

void DeleteBucket(Call& call) {
  auto project = FindBucket(call, call.bucket);
  if (!project) return SendError(call, project.error());
  auto empty = call.svc.Project->IsEmpty(project->ID);
  if (!empty) return SendError(call, FromService(empty.error()));
  if (!*empty) return SendError(call, {"BucketNotEmpty", 409, "The bucket you tried to delete is not empty"});
  // Its unfinished multipart uploads go with it.
  if (auto st = call.svc.Project->Delete(call.UserID(), project->ID, false); !st)
    return SendError(call, FromService(st.error()));
  call.svc.RecordOpLog(call.OpLog(), "delete", "project", project->ID, project->Name, true, "");
  SendEmpty(call, 204);
}

void GetBucketLocation(Call& call) {
  auto project = FindBucket(call, call.bucket);
  if (!project) return SendError(call, project.error());
  pugi::xml_document doc;
  // us-east-1 is told by an empty constraint, as S3 does.
  xml::Root(doc, "LocationConstraint").text().set(call.region == kFirstRegion ? "" : call.region.c_str());
  SendXML(call, 200, doc);
}

}  // namespace corvessa::s3
