#include "service/services.hpp"

#include "service/link.hpp"
#include "service/role.hpp"
#include "service/stats.hpp"
#include "service/user.hpp"
#include "utils/text.hpp"

namespace corvessa::service {
using namespace corvessa::repository;

Services::Services(const config::Config& c, std::shared_ptr<Database> d, AppLogger& appLog,
                   const TokenSigner& tokens, AdminService::Clock backupClock)
    : cfg(c),
      db(std::move(d)),
      sysLog(std::make_shared<SystemLogWriter>(db, appLog)),
      userRepo(std::make_shared<UserRepo>(db)),
      roleRepo(std::make_shared<RoleRepo>(db)),
      permissionRepo(std::make_shared<PermissionRepo>(db)),
      apiKeyRepo(std::make_shared<APIKeyRepo>(db)),
      settingRepo(std::make_shared<SettingRepo>(db)),
      opLogRepo(std::make_shared<OpLogRepo>(db)),
      sysLogRepo(std::make_shared<SysLogRepo>(db)),
      webhookRepo(std::make_shared<WebhookRepo>(db)),
      projectRepo(std::make_shared<ProjectRepo>(db)),
      fileRepo(std::make_shared<FileRepo>(db)),
      multipartRepo(std::make_shared<MultipartRepo>(db)),
      tempLinkRepo(std::make_shared<TempLinkRepo>(db)),
      trafficRepo(std::make_shared<TrafficRepo>(db)),
      blobs(std::make_shared<BlobStore>(cfg.Storage.Root)),
      Auth(std::make_shared<AuthService>(cfg, userRepo, apiKeyRepo, roleRepo, settingRepo, opLogRepo, tokens, sysLog)),
      Admin(std::make_shared<AdminService>(cfg, db, settingRepo, opLogRepo, sysLogRepo, sysLog,
                                           std::move(backupClock))),
      Webhook(std::make_shared<WebhookService>(
          webhookRepo, settingRepo, projectRepo, sysLog,
          WebhookService::Options{.allowLocalTargets = cfg.Webhook.AllowLocalTargets})),
      Project(std::make_shared<ProjectService>(cfg, projectRepo, fileRepo, tempLinkRepo, userRepo, settingRepo, blobs)),
      File(std::make_shared<FileService>(fileRepo, projectRepo, userRepo, settingRepo, trafficRepo, blobs, Webhook,
                                         sysLog, tempLinkRepo)),
      User(std::make_shared<UserService>(userRepo, roleRepo, fileRepo, settingRepo, blobs, sysLog)),
      Role(std::make_shared<RoleService>(db, roleRepo, permissionRepo)),
      Stats(std::make_shared<StatsService>(userRepo, projectRepo, fileRepo, trafficRepo)),
      Link(std::make_shared<LinkService>(tempLinkRepo)) {
  db->SetCommitSync([blobs = blobs] { return blobs->SyncAll(); });
}

namespace {

// The longest user agent and request path an operation-log entry keeps.
constexpr std::size_t kOpLogTextMax = 500;
// The longest resource name it keeps: beyond any name the server stores, so only a client's text as sent
// (the account of a failed login, the name of a refused registration) is ever cut.
constexpr std::size_t kOpLogNameMax = 1024;

}  // namespace

void Services::RecordOpLog(const OpLogContext& ctx, std::string_view action, std::string_view resourceType,
                           std::uint64_t resourceID, std::string_view resourceName, bool success,
                           std::string_view errMsg) {
  OperationLog log;
  log.UserID = ctx.UserID;
  log.Username = ctx.Username;
  log.Action = action;
  log.ResourceType = resourceType;
  log.ResourceID = resourceID;
  // Some names are the client's text as sent (a failed login's account), as long as the body allowed.
  log.ResourceName = CutUTF8(resourceName, kOpLogNameMax);
  log.IP = ctx.IP;
  log.UserAgent = CutUTF8(ctx.UserAgent, kOpLogTextMax);
  log.RequestPath = CutUTF8(ctx.Path, kOpLogTextMax);
  log.RequestMethod = ctx.Method;
  log.Status = success ? 1 : 0;
  log.ErrorMessage = errMsg;
  log.CreatedAt = Now();
  (void)opLogRepo->Create(log);
}

std::unique_ptr<Services> NewServices(const config::Config& cfg, std::shared_ptr<Database> db, AppLogger& appLog,
                                      const TokenSigner& tokens, AdminService::Clock backupClock) {
  return std::make_unique<Services>(cfg, std::move(db), appLog, tokens, std::move(backupClock));
}

}  // namespace corvessa::service
