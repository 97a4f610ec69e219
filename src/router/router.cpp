#include "router/router.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/answer.hpp"
#include "controller/admin.hpp"
#include "controller/auth.hpp"
#include "controller/file.hpp"
#include "controller/link.hpp"
#include "controller/project.hpp"
#include "controller/role.hpp"
#include "controller/stats.hpp"
#include "controller/user.hpp"
#include "controller/webhook.hpp"
#include "http/static.hpp"
#include "middleware/attempt_limit.hpp"
#include "middleware/auth.hpp"
#include "middleware/body_limit.hpp"
#include "middleware/cors.hpp"
#include "middleware/logger.hpp"
#include "middleware/rate_limit.hpp"
#include "middleware/recovery.hpp"
#include "middleware/request_id.hpp"
#include "middleware/site.hpp"
#include "utils/security.hpp"

namespace corvessa::router {
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::api;
using namespace corvessa::middleware;
using namespace corvessa::controller;
namespace {

// The built web front-end, when it lies beside the working folder.
constexpr const char* kFrontEnd = "../backend/dist";

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<bool> DebugMode(const std::string& mode) {
  if (mode.empty() || mode == "debug") return true;
  if (mode == "release" || mode == "test") return false;
  return Err(fmt::format("server.mode \"{}\" 无效，可选值为 debug、release、test", mode));
}

void Health(http::Context& c) { JSON(c, 200, boost::json::object{{"status", "ok"}}); }

// The console runs only what it brought itself. Users' files come from this origin too (downloads, share
// links), so 'self' would let an uploaded script run as the console's own: scripts are allowed only by the
// hashes of the inline loaders in index.html, and 'strict-dynamic' extends that trust to the modules a
// loader adds and to everything they import. No other inline script runs, so a file name or log text that
// looks like markup can never run as code. Previews of stored files are blob: URLs made by the console.
std::string ConsolePolicy(std::string_view scriptSources) {
  return fmt::format(
      "default-src 'self'; script-src {}; style-src 'self'; img-src 'self' data: blob:; connect-src 'self'; "
      "frame-src 'self' blob:; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'",
      scriptSources);
}

// The script sources for a page: the hash of each inline script (a <script> element without src); none
// at all runs no script.
std::string ScriptSources(std::string_view html) {
  std::string sources;
  for (std::size_t at = html.find("<script"); at != std::string_view::npos; at = html.find("<script", at + 1)) {
    const std::size_t open = html.find('>', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = html.find("</script>", open);
    if (close == std::string_view::npos) break;
    const std::string_view tag = html.substr(at, open - at);
    if (tag.find(" src=") != std::string_view::npos) continue;
    sources += "'sha256-" + Base64Encode(SHA256Bytes(html.substr(open + 1, close - open - 1))) + "' ";
  }
  return sources.empty() ? "'none'" : sources + "'strict-dynamic'";
}

// The policy of the console's files, from its index.html as it is now: read again when the file changes,
// so a console built while the server runs gets its own hashes.
class ConsoleHeaders {
 public:
  explicit ConsoleHeaders(std::string indexPath) : indexPath_(std::move(indexPath)) {}

  void operator()(http::Context& c) {
    c.SetHeader("Content-Security-Policy", Policy());
    c.SetHeader("X-Content-Type-Options", "nosniff");
    c.SetHeader("Referrer-Policy", "same-origin");
  }

 private:
  std::string Policy() {
    struct stat st {};
    const bool found = stat(indexPath_.c_str(), &st) == 0;
    const auto version = std::make_tuple(found, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size, st.st_ino);
    std::lock_guard lock(mu_);
    if (policy_.empty() || version != version_) {
      std::string html;
      if (found) {
        std::ifstream in(indexPath_, std::ios::binary);
        html.assign(std::istreambuf_iterator<char>(in), {});
      }
      policy_ = ConsolePolicy(ScriptSources(html));
      version_ = version;
    }
    return policy_;
  }

  const std::string indexPath_;
  std::mutex mu_;
  std::tuple<bool, std::int64_t, std::int64_t, std::int64_t, std::uint64_t> version_;
  std::string policy_;
};

// Files of the front-end: /assets/... from its assets folder, /favicon.svg, and index.html for every
// request that nothing else answers (a missing asset included).
void RegisterFrontEnd(http::Engine& engine, const std::string& dist) {
  auto headers = std::make_shared<ConsoleHeaders>(dist + "/index.html");
  auto icon = [dist, headers](http::Context& c) {
    (*headers)(c);
    if (!http::ServeFile(c, dist + "/favicon.svg")) http::NotFoundText(c);
  };
  engine.Handle("GET", "/favicon.svg", {icon});
  engine.Handle("HEAD", "/favicon.svg", {icon});
  engine.NoRoute({[dist, headers](http::Context& c) {
    constexpr std::string_view kAssets = "/assets/";
    const std::string& path = c.Path();
    (*headers)(c);
    if ((c.Method() == "GET" || c.Method() == "HEAD") && path.starts_with(kAssets) &&
        http::ServeFromRoot(c, dist + "/assets", std::string_view(path).substr(kAssets.size())))
      return;
    if (!http::ServeFile(c, dist + "/index.html")) http::NotFoundText(c);
  }});
}

void PrintRoutes(const http::Engine& engine) {
  std::string out;
  for (const auto& r : engine.Routes())
    out += fmt::format("[debug] {:<7}{:<42}--> {} handlers\n", r.method, r.path, r.handlers);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Every request of the S3 listener goes to the door, which finds its operation itself: S3 names them by
// query parameters and headers as much as by paths, and keys may hold any path at all.
std::pair<std::unique_ptr<http::Engine>, std::shared_ptr<s3::Door>> NewS3(const Config& cfg, Services& svc,
                                                                          AppLogger& appLog,
                                                                          std::shared_ptr<RateLimiter> limiter) {
  auto engine = std::make_unique<http::Engine>();
  engine->Use(Recovery());
  engine->Use(RequestID());
  engine->Use(AccessLog(appLog));
  auto door = std::make_shared<s3::Door>(
      svc, cfg.S3.Region, s3::Gates{[limiter](std::uint64_t userID) { return limiter->Allow(userID); }});
  engine->NoRoute({[door](http::Context& c) { door->Serve(c); }});
  return {std::move(engine), std::move(door)};
}

}  // namespace

Result<Engines> New(const Config& cfg, Services& svc, AppLogger& appLog) {
  auto debug = DebugMode(cfg.Server.Mode);
  if (!debug) return std::unexpected(debug.error());

  Engines out;
  out.api = std::make_unique<http::Engine>();
  http::Engine* engine = out.api.get();
  engine->Use(Recovery());
  engine->Use(RequestID());
  engine->Use(CORS());
  engine->Use(AccessLog(appLog));

  engine->HandleInline("GET", "/health", {Health});

  const std::string dist = kFrontEnd;
  if (IsDirectory(dist)) RegisterFrontEnd(*engine, dist);

  auto adminCtl = std::make_shared<AdminController>(&svc);
  auto authCtl = std::make_shared<AuthController>(&svc);
  auto userCtl = std::make_shared<UserController>(&svc);
  auto projectCtl = std::make_shared<ProjectController>(&svc, svc.Project);
  auto fileCtl = std::make_shared<FileController>(&svc, svc.File);
  auto statsCtl = std::make_shared<StatsController>(&svc);
  auto hookCtl = std::make_shared<WebhookController>(&svc, svc.Webhook);
  auto linkCtl = std::make_shared<LinkController>(&svc);
  auto roleCtl = std::make_shared<RoleController>(&svc);

  // A handler of one controller, as a route's last step.
  auto on = [](auto ctl, auto method) -> http::Handler {
    return [ctl, method](http::Context& c) { ((*ctl).*method)(c); };
  };

  // Public routes: no token, no per-user rate limit, open during maintenance. Those that check a password
  // or take a registration limit the failures of each client address instead.
  auto attempts = std::make_shared<AttemptLimiter>(
      [admin = svc.Admin](const std::string& key) { return admin->SettingValue(key); });
  using Attempt = AttemptLimiter::Kind;
  http::RouterGroup anyone(*engine, "/api/v1");
  anyone.GET("/status", {on(adminCtl, &AdminController::SiteStatus)});
  anyone.POST("/auth/register", {BodyLimit(kSmallBody), LimitFailedAttempts(attempts, Attempt::Register),
                                 on(authCtl, &AuthController::Register)});
  anyone.POST("/auth/login", {BodyLimit(kSmallBody), LimitFailedAttempts(attempts, Attempt::Login),
                              on(authCtl, &AuthController::Login)});
  anyone.GET("/files/temp/:token",
             {LimitFailedAttempts(attempts, Attempt::LinkPassword), on(fileCtl, &FileController::TempAccess)});

  // Protected routes. The limiter reads its setting at every request, so a changed limit counts at once.
  auto limiter = std::make_shared<RateLimiter>(
      [admin = svc.Admin](const std::string& key) { return admin->SettingValue(key); });
  // Bodies are capped before they are read: JSON at 1 MiB (the public routes' at 64 KiB, above); uploads
  // apply their own limits.
  http::RouterGroup signedIn(*engine, "/api/v1", {Auth(*svc.Auth), RateLimit(limiter), SiteStatus(*svc.Admin)});
  http::RouterGroup authed = signedIn.Group("", {BodyLimit(kJSONBody)});
  authed.POST("/auth/apikeys", {on(authCtl, &AuthController::CreateAPIKey)});
  authed.GET("/auth/apikeys", {on(authCtl, &AuthController::ListAPIKeys)});
  authed.DELETE("/auth/apikeys/:id", {on(authCtl, &AuthController::DeleteAPIKey)});

  authed.GET("/user/profile", {on(userCtl, &UserController::GetProfile)});
  authed.PUT("/user/profile", {on(userCtl, &UserController::UpdateProfile)});
  authed.PUT("/user/password", {on(userCtl, &UserController::ChangePassword)});

  authed.POST("/projects", {on(projectCtl, &ProjectController::Create)});
  authed.GET("/projects", {on(projectCtl, &ProjectController::List)});
  authed.GET("/projects/:id", {on(projectCtl, &ProjectController::Get)});
  authed.PUT("/projects/:id", {on(projectCtl, &ProjectController::Update)});
  authed.DELETE("/projects/:id", {on(projectCtl, &ProjectController::Delete)});

  signedIn.POST("/files/upload", {on(fileCtl, &FileController::Upload)});
  authed.GET("/files", {on(fileCtl, &FileController::List)});
  authed.GET("/files/:id", {on(fileCtl, &FileController::GetInfo)});
  authed.GET("/files/:id/download", {on(fileCtl, &FileController::Download)});
  authed.DELETE("/files/:id", {on(fileCtl, &FileController::Delete)});
  authed.POST("/files/:id/restore", {on(fileCtl, &FileController::Restore)});
  authed.POST("/files/:id/temp-link", {on(fileCtl, &FileController::CreateTempLink)});

  // The caller's share links, for the console; beside the file routes, behind the same guards.
  authed.GET("/links", {on(linkCtl, &LinkController::List)});
  authed.DELETE("/links/:id", {on(linkCtl, &LinkController::Revoke)});

  authed.GET("/stats/user", {on(statsCtl, &StatsController::UserStats)});
  authed.GET("/stats/project/:id", {on(statsCtl, &StatsController::ProjectStats)});
  authed.GET("/stats/traffic", {on(statsCtl, &StatsController::TrafficStats)});

  authed.POST("/webhooks", {on(hookCtl, &WebhookController::Create)});
  authed.GET("/webhooks", {on(hookCtl, &WebhookController::List)});
  authed.PUT("/webhooks/:id", {on(hookCtl, &WebhookController::Update)});
  authed.DELETE("/webhooks/:id", {on(hookCtl, &WebhookController::Delete)});

  // Administration: every route puts its own permission guard in front of its handler.
  http::RouterGroup admin = authed.Group("/admin");

  http::RouterGroup users = admin.Group("/users");
  users.GET("", {RequirePermission("user:list"), on(adminCtl, &AdminController::ListUsers)});
  users.GET("/:id", {RequirePermission("user:detail"), on(adminCtl, &AdminController::GetUser)});
  users.POST("", {RequirePermission("user:create"), on(adminCtl, &AdminController::CreateUser)});
  users.PUT("/:id", {RequirePermission("user:edit"), on(adminCtl, &AdminController::UpdateUser)});
  users.DELETE("/:id", {RequirePermission("user:delete"), on(adminCtl, &AdminController::DeleteUser)});
  users.PUT("/:id/status", {RequirePermission("user:disable"), on(adminCtl, &AdminController::SetUserStatus)});
  users.PUT("/:id/role", {RequirePermission("user:assign_role"), on(adminCtl, &AdminController::AssignRole)});
  users.POST("/:id/reset-password",
             {RequirePermission("user:reset_password"), on(adminCtl, &AdminController::ResetPassword)});

  constexpr const char* kRoles = "user:assign_role";
  http::RouterGroup roles = admin.Group("/roles");
  roles.GET("", {RequirePermission(kRoles), on(roleCtl, &RoleController::ListRoles)});
  roles.GET("/:id", {RequirePermission(kRoles), on(roleCtl, &RoleController::GetRole)});
  roles.POST("", {RequirePermission(kRoles), on(roleCtl, &RoleController::CreateRole)});
  roles.PUT("/:id", {RequirePermission(kRoles), on(roleCtl, &RoleController::UpdateRole)});
  roles.DELETE("/:id", {RequirePermission(kRoles), on(roleCtl, &RoleController::DeleteRole)});
  roles.PUT("/:id/permissions", {RequirePermission(kRoles), on(roleCtl, &RoleController::SetPermissions)});
  admin.GET("/permissions", {RequirePermission(kRoles), on(roleCtl, &RoleController::ListPermissions)});

  constexpr const char* kSettingsView = "system:settings:view";
  constexpr const char* kSettingsEdit = "system:settings:edit";
  http::RouterGroup settings = admin.Group("/settings");
  settings.GET("", {RequirePermission(kSettingsView), on(adminCtl, &AdminController::GetSettings)});
  settings.PUT("", {RequirePermission(kSettingsEdit), on(adminCtl, &AdminController::UpdateSettings)});
  settings.GET("/:group", {RequirePermission(kSettingsView), on(adminCtl, &AdminController::GetSettingsByGroup)});
  settings.PUT("/:group",
               {RequirePermission(kSettingsEdit), on(adminCtl, &AdminController::UpdateSettingsByGroup)});

  http::RouterGroup logs = admin.Group("/logs");
  logs.GET("/operation",
           {RequirePermission("system:logs:operation"), on(adminCtl, &AdminController::ListOperationLogs)});
  logs.GET("/operation/:id",
           {RequirePermission("system:logs:operation"), on(adminCtl, &AdminController::GetOperationLog)});
  logs.GET("/system", {RequirePermission("system:logs:system"), on(adminCtl, &AdminController::ListSystemLogs)});
  logs.GET("/system/:id", {RequirePermission("system:logs:system"), on(adminCtl, &AdminController::GetSystemLog)});
  logs.DELETE("/cleanup", {RequirePermission("system:logs:cleanup"), on(adminCtl, &AdminController::CleanupLogs)});

  admin.POST("/backup", {RequirePermission(kSettingsEdit), on(adminCtl, &AdminController::Backup)});
  admin.GET("/backups", {RequirePermission(kSettingsView), on(adminCtl, &AdminController::ListBackups)});

  if (*debug) PrintRoutes(*engine);
  if (cfg.S3.Enabled) std::tie(out.s3, out.door) = NewS3(cfg, svc, appLog, limiter);
  return out;
}

}  // namespace corvessa::router
