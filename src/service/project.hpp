#pragma once
// Projects: a user's named containers of files, each with a quota of its own. Every operation on an
// existing project first checks that the caller owns it or is an administrator.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "model/records.hpp"
#include "repository/file.hpp"
#include "repository/project.hpp"
#include "repository/system.hpp"
#include "repository/user.hpp"
#include "service/blob_store.hpp"
#include "utils/error.hpp"

namespace corvessa::service {

class MultipartService;

// Longest project name accepted on creation, in characters (not bytes).
inline constexpr std::size_t kMaxProjectNameChars = 100;
// The quota of a new project when neither the request nor the setting "default_project_limit" gives a
// usable one: 5 GiB.
inline constexpr std::int64_t kDefaultProjectLimit = 5368709120;

class ProjectService {
 public:
  ProjectService(const config::Config& cfg, std::shared_ptr<repository::ProjectRepo> projectRepo,
                 std::shared_ptr<repository::FileRepo> fileRepo, std::shared_ptr<repository::TempLinkRepo> tempLinkRepo,
                 std::shared_ptr<repository::UserRepo> userRepo, std::shared_ptr<repository::SettingRepo> settingRepo,
                 std::shared_ptr<BlobStore> blobs, std::shared_ptr<MultipartService> multipart = nullptr);

  // A new enabled project of the user. The name is taken as given (not trimmed) and must hold 1 to 100
  // characters; it must be free among the user's projects (ErrProjectExists). A storageLimit of 0 or less
  // takes the default quota.
  Result<Project> Create(std::uint64_t userID, const std::string& name, const std::string& description,
                         std::int64_t storageLimit);
  // The project when the caller owns it or is an administrator; ErrNotFound when there is none,
  // ErrForbidden when it is someone else's.
  Result<Project> Get(std::uint64_t userID, std::uint64_t id, bool isAdmin);
  // The user's projects, or every user's when `all`, newest first; keyword filters the name.
  Result<repository::Page<Project>> List(std::uint64_t userID, const std::string& keyword, bool all, std::int64_t page,
                             std::int64_t pageSize);
  // Empty texts and a storageLimit of 0 or less leave the current value. A new name must be free among the
  // owner's projects (ErrProjectExists); it has no length rule. A limit below the space already used is
  // accepted.
  Result<Project> Update(std::uint64_t userID, std::uint64_t id, bool isAdmin, const std::string& name,
                         const std::string& description, std::int64_t storageLimit);
  // The user's own project of that name; ErrNotFound when there is none.
  Result<Project> FindOwn(std::uint64_t userID, const std::string& name);
  // Every project the user owns, in no particular order.
  Result<std::vector<Project>> ListOwn(std::uint64_t userID);
  // Whether the project holds no active file (the recycle bin does not count).
  Result<bool> IsEmpty(std::uint64_t projectID);
  // Removes the project with its unfinished uploads in parts, its files (the recycle bin included) and their
  // temporary links, lowers the
  // owner's counter by the project's active files, erases the blobs no other file uses, and removes the
  // project row last. Failures within the cascade are tolerated; only the access check and the removal of
  // the row itself are reported.
  Status Delete(std::uint64_t userID, std::uint64_t id, bool isAdmin);

 private:
  // The quota for a creation that did not give one.
  std::int64_t defaultLimit();

  const config::Config& cfg;
  std::shared_ptr<repository::ProjectRepo> projectRepo;
  std::shared_ptr<repository::FileRepo> fileRepo;
  std::shared_ptr<repository::TempLinkRepo> tempLinkRepo;
  std::shared_ptr<repository::UserRepo> userRepo;
  std::shared_ptr<repository::SettingRepo> settingRepo;
  std::shared_ptr<BlobStore> blobs;
  std::shared_ptr<MultipartService> multipart;  // null: no uploads in parts to end
};

}  // namespace corvessa::service
