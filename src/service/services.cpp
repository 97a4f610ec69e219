/*
 * Builds the application's object graph and writes its operation log. MakeStores puts one
 * repository of each kind over the same database, and the constructor hands those shared instances
 * to the services, in an order set by which service needs another. RecordOpLog later writes
 * through the log repository held in the same stores.
 */
#include "service/services.hpp"

#include "service/folder_blob_store.hpp"
#include "service/link.hpp"
#include "service/multipart.hpp"
#include "service/role.hpp"
#include "service/stats.hpp"
#include "service/user.hpp"
#include "utils/text.hpp"

namespace corvessa::service {
using namespace corvessa::repository;

namespace {

// Runs in the constructor's initialiser list, so the stores are complete before the first service
// is made. The database pointer is copied, not moved, because each repository takes its own share
// of the one Database.
Services::Stores MakeStores(const config::Config& cfg, std::shared_ptr<Database> db, AppLogger& appLog,
                            std::shared_ptr<BlobStore> blobs) {
  Services::Stores s;
  s.db = db;
  s.sysLog = std::make_shared<SystemLogWriter>(db, appLog);
  s.userRepo = std::make_shared<UserRepo>(db);
  s.roleRepo = std::make_shared<RoleRepo>(db);
  s.permissionRepo = std::make_shared<PermissionRepo>(db);
  s.apiKeyRepo = std::make_shared<APIKeyRepo>(db);
  s.settingRepo = std::make_shared<SettingRepo>(db);
  s.opLogRepo = std::make_shared<OpLogRepo>(db);
  s.sysLogRepo = std::make_shared<SysLogRepo>(db);
  s.webhookRepo = std::make_shared<WebhookRepo>(db);
  s.projectRepo = std::make_shared<ProjectRepo>(db);
  s.fileRepo = std::make_shared<FileRepo>(db);
  s.multipartRepo = std::make_shared<MultipartRepo>(db);
  s.tempLinkRepo = std::make_shared<TempLinkRepo>(db);
  s.trafficRepo = std::make_shared<TrafficRepo>(db);
  // A given store wins and cfg.Storage.Root is then not read here; only a null one leads to a
  // folder store at that root.
  s.blobs = blobs ? std::move(blobs) : std::make_shared<FolderBlobStore>(cfg.Storage.Root);
  return s;
}

}  // namespace

// The configuration is kept as a reference, so the caller's object must outlive the container. The
// database and blob store are shared pointers, of which the container takes its own share.
Services::Services(const config::Config& c, std::shared_ptr<Database> d, AppLogger& appLog, const TokenSigner& tokens,
                   AdminService::Clock backupClock, std::shared_ptr<BlobStore> blobs)
    : cfg(c), stores(MakeStores(c, std::move(d), appLog, std::move(blobs))) {
  const Stores& s = stores;
  Auth = std::make_shared<AuthService>(cfg, s.userRepo, s.apiKeyRepo, s.roleRepo, s.settingRepo, s.opLogRepo, tokens,
                                       s.sysLog);
  Admin = std::make_shared<AdminService>(cfg, s.db, s.settingRepo, s.opLogRepo, s.sysLogRepo, s.sysLog,
                                         std::move(backupClock));
  WebhookService::Options webhookOptions;
  webhookOptions.allowLocalTargets = cfg.Webhook.AllowLocalTargets;
  webhookOptions.maxPerUser = cfg.Webhook.MaxPerUser;
  Webhook = std::make_shared<WebhookService>(s.webhookRepo, s.settingRepo, s.projectRepo, s.sysLog, webhookOptions);
  // Webhook has to exist by now: the pointer is passed as it stands, so with the two swapped
  // FileService would be handed a null one.
  File = std::make_shared<FileService>(s.fileRepo, s.projectRepo, s.userRepo, s.settingRepo, s.trafficRepo, s.blobs,
                                       Webhook, s.sysLog, s.tempLinkRepo);
  // Made after File, which it takes, and before Project and User, which take it. ProjectService
  // reads a null pointer here as having no uploads in parts to end, so a wrong order would show
  // only as uploads left behind.
  Multipart = std::make_shared<MultipartService>(s.multipartRepo, File, s.projectRepo, s.userRepo, s.blobs);
  Project = std::make_shared<ProjectService>(cfg, s.projectRepo, s.fileRepo, s.tempLinkRepo, s.userRepo, s.settingRepo,
                                             s.blobs, Multipart);
  User = std::make_shared<UserService>(s.userRepo, s.roleRepo, s.fileRepo, s.settingRepo, s.blobs, s.sysLog, Multipart);
  Role = std::make_shared<RoleService>(s.db, s.roleRepo, s.permissionRepo);
  Stats = std::make_shared<StatsService>(s.userRepo, s.projectRepo, s.fileRepo, s.trafficRepo);
  Link = std::make_shared<LinkService>(s.tempLinkRepo);
  // The callback captures its own share of the blob store instead of this, so it stays valid even
  // if the database outlives the container.
  s.db->SetCommitSync([blobs = s.blobs] { return blobs->SyncAll(); });
}


namespace {

// The longest user agent and request path an operation-log entry keeps.
constexpr std::size_t kOpLogTextMax = 500;
// The longest resource name it keeps: beyond any name the server stores, so only a client's text as sent
// (the account of a failed login, the name of a refused registration) is ever cut.
constexpr std::size_t kOpLogNameMax = 1024;

}  // namespace

// Copies the context and the outcome into one record and inserts it before returning. The insert's
// result is dropped on purpose, so callers get no sign of a lost entry.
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
  // Stamped while the entry is being built, so it tells when the outcome was recorded, not when
  // the request came in.
  log.CreatedAt = Now();
  (void)stores.opLogRepo->Create(log);
}

// Passes everything on to the constructor and gives the caller sole ownership of the container;
// cfg, appLog and tokens stay the caller's.
std::unique_ptr<Services> NewServices(const config::Config& cfg, std::shared_ptr<Database> db, AppLogger& appLog,
                                      const TokenSigner& tokens, AdminService::Clock backupClock,
                                      std::shared_ptr<BlobStore> blobs) {
  return std::make_unique<Services>(cfg, std::move(db), appLog, tokens, std::move(backupClock), std::move(blobs));
}

}  // namespace corvessa::service
