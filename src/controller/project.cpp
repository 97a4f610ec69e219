/*
 * Answers requests to create, list, read, update and delete projects through the `projects`
 * service. Handlers that address one project pass the caller's ID and administrator flag along and
 * leave the access decision to the service. Successful changes are logged before the answer,
 * failed ones only on creation; listing and reading leave no entry.
 */
#include "controller/project.hpp"

#include <boost/json.hpp>

#include "api/answer.hpp"
#include "api/caller.hpp"
#include "api/request.hpp"
#include "model/json.hpp"
#include "service/project.hpp"
#include "service/services.hpp"

namespace corvessa::controller {
using namespace corvessa::service;
using namespace corvessa::api;

namespace json = boost::json;

const BodyFields<createProjectReq>& createProjectReq::Fields() {
  static const BodyFields<createProjectReq> f{
      Required("name", &createProjectReq::Name),
      Optional("description", &createProjectReq::Description),
      Optional("storage_limit", &createProjectReq::StorageLimit),
  };
  return f;
}

const BodyFields<updateProjectReq>& updateProjectReq::Fields() {
  // No key is required, unlike on creation, so a body with "storage_limit" alone binds.
  static const BodyFields<updateProjectReq> f{
      Optional("name", &updateProjectReq::Name),
      Optional("description", &updateProjectReq::Description),
      Optional("storage_limit", &updateProjectReq::StorageLimit),
  };
  return f;
}

void ProjectController::Create(http::Context& c) {
  createProjectReq req;
  if (!bindJSON(c, req)) return;
  auto project = projects->Create(CurrentUserID(c), req.Name, req.Description, req.StorageLimit);
  if (!project) {
    // No project was created, so the entry has ID 0 and the requested name.
    svc->RecordOpLog(opCtx(c), "create", "project", 0, req.Name, false, project.error().What());
    Fail(c, project.error());
    return;
  }
  svc->RecordOpLog(opCtx(c), "create", "project", project->ID, project->Name, true, "");
  OK(c, ToJSON(*project));
}

void ProjectController::List(http::Context& c) {
  const PageQuery pq = ParsePage(c);
  // Everyone's projects only for an administrator who asks for them in exactly these words.
  const bool all = c.Query("all").value_or("") == "true" && IsAdmin(c);
  // Any other value, such as "all=1", or a caller who is no administrator gives all = false
  // without an error. A missing keyword is passed on as an empty string.
  auto page = projects->List(CurrentUserID(c), c.Query("keyword").value_or(""), all, pq.page, pq.pageSize);
  if (!page) {
    Fail(c, As(ErrorKind::Internal, page.error()));
    return;
  }
  OKPage(c, ToJSONList(page->list), page->total, pq.page, pq.pageSize);
}

void ProjectController::Get(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  auto project = projects->Get(CurrentUserID(c), *id, IsAdmin(c));
  if (!project) {
    Fail(c, project.error());
    return;
  }
  OK(c, ToJSON(*project));
}

void ProjectController::Update(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  updateProjectReq req;
  if (!bindJSON(c, req)) return;
  auto project =
      projects->Update(CurrentUserID(c), *id, IsAdmin(c), req.Name, req.Description, req.StorageLimit);
  if (!project) {
    Fail(c, project.error());
    return;
  }
  // The name comes from the project the service returned, not from the request, which may have
  // left it out.
  svc->RecordOpLog(opCtx(c), "update", "project", *id, project->Name, true, "");
  OK(c, ToJSON(*project));
}

void ProjectController::Delete(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  const std::uint64_t userID = CurrentUserID(c);
  const bool admin = IsAdmin(c);
  // Read first only for the log entry's name; the deletion makes its own access check.
  const auto before = projects->Get(userID, *id, admin);
  if (auto st = projects->Delete(userID, *id, admin); !st) {
    Fail(c, st.error());
    return;
  }
  // `before` may hold an error here, since a failed read does not stop the deletion; the entry
  // then has an empty name and only *id tells which project it was.
  svc->RecordOpLog(opCtx(c), "delete", "project", *id, before ? before->Name : std::string(), true, "");
  OKMsg(c, "项目已删除");
}

}  // namespace corvessa::controller
