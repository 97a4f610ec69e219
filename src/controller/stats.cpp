/*
 * Answers statistics requests by fetching a report from the stats service for the calling user and
 * converting it with the ToJSON overloads. The overload for a project's usage is the building
 * block of both the user and the project answer. Nothing is changed here, so no operation log is
 * written.
 */
#include "controller/stats.hpp"

#include <boost/json.hpp>

#include "api/answer.hpp"
#include "api/caller.hpp"
#include "api/request.hpp"
#include "service/services.hpp"
#include "service/stats.hpp"

namespace corvessa::controller {
using namespace corvessa::service;
using namespace corvessa::api;
namespace {

namespace json = boost::json;

// A key added here appears in each entry of the user report's "projects" and at the top level of a
// project report.
json::object ToJSON(const ProjectUsage& u) {
  return {{"project_id", u.ProjectID},
          {"name", u.Name},
          {"file_count", u.FileCount},
          {"storage_used", u.StorageUsed},
          {"storage_limit", u.StorageLimit}};
}

json::object ToJSON(const UserReport& r) {
  json::array projects;
  for (const ProjectUsage& p : r.Projects) projects.push_back(ToJSON(p));
  // Boost.JSON turns a braced list into an object when every element is a pair starting with a
  // string, which is how "traffic" becomes a nested object.
  return {{"storage_used", r.StorageUsed},
          {"storage_limit", r.StorageLimit},
          {"file_count", r.FileCount},
          {"total_size", r.TotalSize},
          {"project_count", r.ProjectCount},
          {"projects", std::move(projects)},
          {"traffic",
           {{"upload_30d", r.Traffic.Upload30d},
            {"download_30d", r.Traffic.Download30d},
            {"upload_total", r.Traffic.UploadTotal},
            {"download_total", r.Traffic.DownloadTotal}}}};
}

json::object ToJSON(const ProjectReport& r) {
  json::object o = ToJSON(r.Usage);
  // Added beside the usage keys, so the project answer stays flat.
  o["trash_count"] = r.TrashCount;
  return o;
}

json::object ToJSON(const TrafficReport& r) {
  json::array daily;
  for (const repository::DailyTraffic& d : r.Daily)
    daily.push_back(json::object{{"date", d.Date}, {"type", d.Type}, {"size", d.Size}, {"count", d.Count}});
  // "days" is the window the service reports, not the query's value, so a replaced 0 shows up as
  // the number put in its place.
  return {{"days", r.Days}, {"daily", std::move(daily)}, {"upload", r.Upload}, {"download", r.Download}};
}

}  // namespace

void StatsController::UserStats(http::Context& c) {
  auto report = svc->Stats->UserStats(CurrentUserID(c));
  if (!report) {
    Fail(c, As(ErrorKind::Internal, report.error()));
    return;
  }
  OK(c, ToJSON(*report));
}

void StatsController::ProjectStats(http::Context& c) {
  const auto id = paramID(c);
  if (!id) return;
  // The service gets both the caller and the admin flag to decide on access, and its error goes
  // out unchanged to keep its kind.
  auto report = svc->Stats->ProjectStats(CurrentUserID(c), *id, IsAdmin(c));
  if (!report) {
    Fail(c, report.error());
    return;
  }
  OK(c, ToJSON(*report));
}

void StatsController::TrafficStats(http::Context& c) {
  // Absent or unreadable means the default window; 0 and negative values are the service's to replace.
  const std::int64_t days = parseIntQuery(c, "days", StatsService::kDefaultDays);
  auto report = svc->Stats->TrafficStats(CurrentUserID(c), days);
  if (!report) {
    Fail(c, As(ErrorKind::Internal, report.error()));
    return;
  }
  OK(c, ToJSON(*report));
}

}  // namespace corvessa::controller
