#include "apperr/apperr.hpp"
#include "s3/call.hpp"
#include "s3/wire/xml.hpp"
#include "service/project.hpp"

namespace corvessa::s3 {
namespace {

S3Error NoSuchBucket() { return {"NoSuchBucket", 404, "The specified bucket does not exist"}; }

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

void ListBuckets(Call& call) {
  auto projects = call.svc.Project->ListOwn(call.UserID());
  if (!projects) return SendError(call, FromService(projects.error()));
  std::sort(projects->begin(), projects->end(), [](const Project& a, const Project& b) { return a.Name < b.Name; });
  pugi::xml_document doc;
  auto root = xml::Root(doc, "ListAllMyBucketsResult");
  auto owner = xml::Add(root, "Owner");
  xml::Add(owner, "ID", std::to_string(call.UserID()));
  xml::Add(owner, "DisplayName", call.caller.Username);
  auto buckets = xml::Add(root, "Buckets");
  for (const Project& p : *projects) {
    if (!IsBucketName(p.Name)) continue;
    auto b = xml::Add(buckets, "Bucket");
    xml::Add(b, "Name", p.Name);
    xml::Add(b, "CreationDate", ISO8601(p.CreatedAt));
  }
  SendXML(call, 200, doc);
}

void CreateBucket(Call& call) {
  if (!IsBucketName(call.bucket))
    return SendError(call, {"InvalidBucketName", 400, "The specified bucket is not valid."});
  auto body = ReadSmallBody(call, 64 * 1024);
  if (!body) return SendError(call, body.error());
  auto location = xml::ParseCreateBucket(*body);
  if (!location) return SendError(call, location.error());
  if (!location->empty() && *location != call.region)
    return SendError(call, {"InvalidLocationConstraint", 400, "The specified location-constraint is not valid."});
  auto created = call.svc.Project->Create(call.UserID(), call.bucket, "", 0);
  if (!created) {
    if (created.error().Is(apperr::ErrProjectExists))
      return SendError(call, {"BucketAlreadyOwnedByYou", 409,
                              "Your previous request to create the named bucket succeeded and you already own it."});
    return SendError(call, FromService(created.error()));
  }
  call.svc.RecordOpLog(call.OpLog(), "create", "project", created->ID, created->Name, true, "");
  call.c.SetHeader("Location", "/" + call.bucket);
  SendEmpty(call, 200);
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
  xml::Root(doc, "LocationConstraint").text().set(call.region == "us-east-1" ? "" : call.region.c_str());
  SendXML(call, 200, doc);
}

}  // namespace corvessa::s3
