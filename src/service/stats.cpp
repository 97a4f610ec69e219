/*
 * Builds the usage and traffic reports by querying the repositories one after another and copying
 * their figures into plain structs. A query that a report cannot do without ends the call with its
 * error, while a secondary one falls back to zero or is left out. The service keeps nothing
 * between calls but its repository handles.
 */
#include "service/stats.hpp"

#include <algorithm>

#include "apperr/apperr.hpp"
#include "repository/system.hpp"

namespace corvessa::service {
using namespace corvessa::repository;
namespace {

// Filled by position: the last three values are all 64-bit integers, so a changed field order in
// ProjectUsage would still compile and swap the figures.
ProjectUsage UsageOf(const Project& p, const FileStats& active) {
  return {p.ID, p.Name, active.Count, active.Size, p.StorageLimit};
}

}  // namespace

Result<UserReport> StatsService::UserStats(std::uint64_t userID) {
  auto user = userRepo->FindByID(userID);
  if (!user) return std::unexpected(user.error());
  auto files = fileRepo->StatsByUser(userID);
  if (!files) return std::unexpected(files.error());
  auto projects = projectRepo->ListByUser(userID);
  if (!projects) return std::unexpected(projects.error());

  UserReport report;
  report.StorageUsed = user->StorageUsed;
  report.StorageLimit = user->StorageLimit;
  report.FileCount = files->Count;
  report.TotalSize = files->Size;
  report.ProjectCount = static_cast<std::int64_t>(projects->size());
  for (const Project& p : *projects) {
    // One unreadable project should not cost the user the whole report.
    if (auto active = fileRepo->StatsByProject(p.ID)) report.Projects.push_back(UsageOf(p, *active));
  }

  const TrafficTotals recent = trafficRepo->SumByUser(userID, kDefaultDays).value_or(TrafficTotals{});
  // Zero days asks for the sum over all time, not for an empty window.
  const TrafficTotals total = trafficRepo->SumByUser(userID, 0).value_or(TrafficTotals{});
  report.Traffic = {recent.Upload, recent.Download, total.Upload, total.Download};
  return report;
}

Result<ProjectReport> StatsService::ProjectStats(std::uint64_t userID, std::uint64_t projectID, bool isAdmin) {
  auto project = projectRepo->FindByID(projectID);
  if (!project) return std::unexpected(project.error());
  // Checked before any figures are read; an unknown project has already returned its own error
  // above.
  if (!isAdmin && project->UserID != userID) return Err(apperr::ErrForbidden);
  auto active = fileRepo->StatsByProject(projectID);
  if (!active) return std::unexpected(active.error());

  ProjectReport report;
  report.Usage = UsageOf(*project, *active);
  // The recycle bin's listing of the project counts its trashed files; one row is all it needs to read.
  FileListFilter trash;
  trash.ProjectID = projectID;
  trash.Trashed = true;
  trash.PageSize = 1;
  if (auto bin = fileRepo->List(trash)) report.TrashCount = bin->total;
  return report;
}

Result<TrafficReport> StatsService::TrafficStats(std::uint64_t userID, std::int64_t days) {
  TrafficReport report;
  // For example, -5 gives 30 and 7 stays 7. The rows and the sums below both use this adjusted
  // value, so they cover the same window.
  report.Days = days <= 0 ? kDefaultDays : std::min(days, kMaxWindowDays);
  auto daily = trafficRepo->DailyStats(userID, report.Days);
  if (!daily) return std::unexpected(daily.error());
  report.Daily = std::move(*daily);
  const TrafficTotals sums = trafficRepo->SumByUser(userID, report.Days).value_or(TrafficTotals{});
  report.Upload = sums.Upload;
  report.Download = sums.Download;
  return report;
}

}  // namespace corvessa::service
