#pragma once
// A user's own profile and the administration of users.
#include <memory>

#include "config/config.hpp"
#include "repository/db.hpp"
#include "repository/file.hpp"
#include "repository/role.hpp"
#include "repository/system.hpp"
#include "repository/user.hpp"
#include "service/blob_store.hpp"

namespace corvessa {

class UserService {
 public:
  UserService(const Config& cfg, std::shared_ptr<Database> db, std::shared_ptr<UserRepo> userRepo,
              std::shared_ptr<RoleRepo> roleRepo, std::shared_ptr<FileRepo> fileRepo,
              std::shared_ptr<SettingRepo> settingRepo, std::shared_ptr<BlobStore> blobs)
      : cfg(cfg), db(std::move(db)), userRepo(std::move(userRepo)), roleRepo(std::move(roleRepo)),
        fileRepo(std::move(fileRepo)), settingRepo(std::move(settingRepo)), blobs(std::move(blobs)) {}

 private:
  const Config& cfg;
  std::shared_ptr<Database> db;
  std::shared_ptr<UserRepo> userRepo;
  std::shared_ptr<RoleRepo> roleRepo;
  std::shared_ptr<FileRepo> fileRepo;
  std::shared_ptr<SettingRepo> settingRepo;
  std::shared_ptr<BlobStore> blobs;
};

}  // namespace corvessa
