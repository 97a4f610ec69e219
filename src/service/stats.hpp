#pragma once
// Usage and traffic statistics.
#include <memory>

#include "repository/file.hpp"
#include "repository/project.hpp"
#include "repository/user.hpp"

namespace corvessa {

class StatsService {
 public:
  StatsService(std::shared_ptr<UserRepo> userRepo, std::shared_ptr<ProjectRepo> projectRepo,
               std::shared_ptr<FileRepo> fileRepo, std::shared_ptr<TrafficRepo> trafficRepo)
      : userRepo(std::move(userRepo)), projectRepo(std::move(projectRepo)), fileRepo(std::move(fileRepo)),
        trafficRepo(std::move(trafficRepo)) {}

 private:
  std::shared_ptr<UserRepo> userRepo;
  std::shared_ptr<ProjectRepo> projectRepo;
  std::shared_ptr<FileRepo> fileRepo;
  std::shared_ptr<TrafficRepo> trafficRepo;
};

}  // namespace corvessa
