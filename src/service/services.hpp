#pragma once
// The one service container: made once at start-up, reached by every handler.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "repository/db.hpp"
#include "repository/file.hpp"
#include "repository/multipart.hpp"
#include "repository/project.hpp"
#include "repository/role.hpp"
#include "repository/system.hpp"
#include "repository/user.hpp"
#include "service/admin.hpp"
#include "service/auth.hpp"
#include "service/blob_store.hpp"
#include "service/file.hpp"
#include "service/project.hpp"
#include "service/system_log.hpp"
#include "service/webhook.hpp"
#include "utils/logger.hpp"
#include "utils/token.hpp"

namespace corvessa::service {

// Declared only: handlers include the header of the service they call.
class RoleService;
class LinkService;
class MultipartService;
class StatsService;
class UserService;

// Who made a request and from where, as an operation-log entry records it.
struct OpLogContext {
  std::optional<std::uint64_t> UserID;  // absent without an authenticated user
  std::string Username;
  std::string IP;
  std::string UserAgent;
  std::string Path;  // without the query
  std::string Method;
};

// Every service, made once at start-up and reached by every door. The repositories and the blob store
// the services share are kept private: a door reaches records and contents only through a service, so
// the compiler keeps it off them.
class Services {
 public:
  // `appLog` receives what the system log cannot store; `tokens` signs the bearer tokens. Both belong to
  // the application and outlive the container. `backupClock` names the database backups (see
  // AdminService); `blobs` is where contents live (null: the folder storage.root).
  Services(const config::Config& cfg, std::shared_ptr<repository::Database> db, AppLogger& appLog,
           const TokenSigner& tokens, AdminService::Clock backupClock = Now, std::shared_ptr<BlobStore> blobs = nullptr);

  const config::Config& cfg;

  // What the services share underneath: one instance of each repository, and the blob store.
  struct Stores {
    std::shared_ptr<repository::Database> db;
    // The business events of every service go through this one writer.
    std::shared_ptr<SystemLogWriter> sysLog;
    std::shared_ptr<repository::UserRepo> userRepo;
    std::shared_ptr<repository::RoleRepo> roleRepo;
    std::shared_ptr<repository::PermissionRepo> permissionRepo;
    std::shared_ptr<repository::APIKeyRepo> apiKeyRepo;
    std::shared_ptr<repository::SettingRepo> settingRepo;
    std::shared_ptr<repository::OpLogRepo> opLogRepo;
    std::shared_ptr<repository::SysLogRepo> sysLogRepo;
    std::shared_ptr<repository::WebhookRepo> webhookRepo;
    std::shared_ptr<repository::ProjectRepo> projectRepo;
    std::shared_ptr<repository::FileRepo> fileRepo;
    std::shared_ptr<repository::MultipartRepo> multipartRepo;
    std::shared_ptr<repository::TempLinkRepo> tempLinkRepo;
    std::shared_ptr<repository::TrafficRepo> trafficRepo;
    std::shared_ptr<BlobStore> blobs;
  };

 private:
  // Tests reach underneath through this one door of their own (tests/support).
  friend struct ServicesAccess;
  Stores stores;

 public:
  std::shared_ptr<AuthService> Auth;
  std::shared_ptr<AdminService> Admin;
  std::shared_ptr<WebhookService> Webhook;
  std::shared_ptr<FileService> File;
  std::shared_ptr<MultipartService> Multipart;
  std::shared_ptr<ProjectService> Project;
  std::shared_ptr<UserService> User;
  std::shared_ptr<RoleService> Role;
  std::shared_ptr<StatsService> Stats;
  std::shared_ptr<LinkService> Link;

  // Writes one operation-log entry and waits for it. The user agent and path are cut to 500 bytes at a
  // character boundary. A failed insert loses the entry and never reaches the caller: the user's
  // operation has already happened and its answer must not change.
  void RecordOpLog(const OpLogContext& ctx, std::string_view action, std::string_view resourceType,
                   std::uint64_t resourceID, std::string_view resourceName, bool success,
                   std::string_view errMsg);
};

std::unique_ptr<Services> NewServices(const config::Config& cfg, std::shared_ptr<repository::Database> db,
                                      AppLogger& appLog, const TokenSigner& tokens,
                                      AdminService::Clock backupClock = Now,
                                      std::shared_ptr<BlobStore> blobs = nullptr);

}  // namespace corvessa::service
