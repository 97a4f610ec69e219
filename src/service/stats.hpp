#pragma once
// Usage and traffic statistics, computed on request from the file, project, user and traffic tables.
//
// Only active files count towards file numbers and sizes; the recycle bin shows only in a project's
// trash count. Downloads are filed under the owner of the downloaded file, so a user's download figures
// are the bytes others (or temporary links) took from that user's files. The figures come from separate
// queries and may disagree slightly while uploads or deletions run.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "repository/file.hpp"
#include "repository/project.hpp"
#include "repository/user.hpp"
#include "utils/error.hpp"

namespace corvessa::service {

// A project's active files: their number and the sum of their sizes (not the project's stored counter).
struct ProjectUsage {
  std::uint64_t ProjectID = 0;
  std::string Name;
  std::int64_t FileCount = 0;
  std::int64_t StorageUsed = 0;
  std::int64_t StorageLimit = 0;
};

// Bytes uploaded and downloaded over the last 30 days and over all time.
struct UserTraffic {
  std::int64_t Upload30d = 0;
  std::int64_t Download30d = 0;
  std::int64_t UploadTotal = 0;
  std::int64_t DownloadTotal = 0;
};

struct UserReport {
  std::int64_t StorageUsed = 0;   // the user's stored counter
  std::int64_t StorageLimit = 0;
  std::int64_t FileCount = 0;     // active files
  std::int64_t TotalSize = 0;     // their sizes summed
  std::int64_t ProjectCount = 0;  // every project, also one whose figures could not be read
  std::vector<ProjectUsage> Projects;
  UserTraffic Traffic;
};

struct ProjectReport {
  ProjectUsage Usage;
  std::int64_t TrashCount = 0;  // files of the project in the recycle bin
};

struct TrafficReport {
  std::int64_t Days = 0;  // the window actually used
  std::vector<repository::DailyTraffic> Daily;
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
};

class StatsService {
 public:
  // The window of the user report's recent traffic, and of the traffic report when none is asked for.
  static constexpr std::int64_t kDefaultDays = 30;

  StatsService(std::shared_ptr<repository::UserRepo> userRepo, std::shared_ptr<repository::ProjectRepo> projectRepo,
               std::shared_ptr<repository::FileRepo> fileRepo, std::shared_ptr<repository::TrafficRepo> trafficRepo)
      : userRepo(std::move(userRepo)), projectRepo(std::move(projectRepo)), fileRepo(std::move(fileRepo)),
        trafficRepo(std::move(trafficRepo)) {}

  // Fails when the user, their file totals or their project list cannot be read. A project whose totals
  // cannot be read is left out of the list, and unreadable traffic sums stay 0.
  Result<UserReport> UserStats(std::uint64_t userID);
  // An unknown project fails with the record layer's not-found error; someone else's project with
  // ErrForbidden unless the caller is an administrator. An unreadable trash count gives 0.
  Result<ProjectReport> ProjectStats(std::uint64_t userID, std::uint64_t projectID, bool isAdmin);
  // Daily rows and sums over the last `days` calendar days plus today (UTC): 0 or less means 30, and a
  // window reaching further back than any date the database can express is cut to kMaxWindowDays.
  Result<TrafficReport> TrafficStats(std::uint64_t userID, std::int64_t days);

 private:
  std::shared_ptr<repository::UserRepo> userRepo;
  std::shared_ptr<repository::ProjectRepo> projectRepo;
  std::shared_ptr<repository::FileRepo> fileRepo;
  std::shared_ptr<repository::TrafficRepo> trafficRepo;
};

}  // namespace corvessa::service
