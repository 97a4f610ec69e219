#include "router/router.hpp"

#include <sys/stat.h>

#include <cstdio>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "controller/admin.hpp"
#include "controller/auth.hpp"
#include "controller/file.hpp"
#include "controller/project.hpp"
#include "controller/webhook.hpp"
#include "http/static.hpp"
#include "middleware/auth.hpp"
#include "middleware/cors.hpp"
#include "middleware/logger.hpp"
#include "middleware/rate_limit.hpp"
#include "middleware/recovery.hpp"
#include "middleware/request_id.hpp"
#include "middleware/site.hpp"
#include "repository/system.hpp"
#include "utils/response.hpp"

namespace corvessa {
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

// Files of the front-end: /assets/... from its assets folder, /favicon.svg, and index.html for every
// request that nothing else answers (a missing asset included).
void RegisterFrontEnd(http::Engine& engine, const std::string& dist) {
  auto icon = [dist](http::Context& c) {
    if (!http::ServeFile(c, dist + "/favicon.svg")) http::NotFoundText(c);
  };
  engine.Handle("GET", "/favicon.svg", {icon});
  engine.Handle("HEAD", "/favicon.svg", {icon});
  engine.NoRoute({[dist](http::Context& c) {
    constexpr std::string_view kAssets = "/assets/";
    const std::string& path = c.Path();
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

}  // namespace

Result<std::unique_ptr<http::Engine>> New(const Config& cfg, std::shared_ptr<Database> db, Services& svc) {
  auto debug = DebugMode(cfg.Server.Mode);
  if (!debug) return std::unexpected(debug.error());

  auto engine = std::make_unique<http::Engine>();
  engine->Use(Recovery());
  engine->Use(RequestID());
  engine->Use(CORS());
  engine->Use(AccessLog());

  engine->HandleInline("GET", "/health", {Health});

  const std::string dist = kFrontEnd;
  if (IsDirectory(dist)) RegisterFrontEnd(*engine, dist);

  auto adminCtl = std::make_shared<AdminController>(&svc);
  auto authCtl = std::make_shared<AuthController>(&svc);

  // Public routes: no token, no rate limit, open during maintenance.
  http::RouterGroup api(*engine, "/api/v1");
  api.GET("/status", {[adminCtl](http::Context& c) { adminCtl->SiteStatus(c); }});
  api.POST("/auth/register", {[authCtl](http::Context& c) { authCtl->Register(c); }});
  api.POST("/auth/login", {[authCtl](http::Context& c) { authCtl->Login(c); }});

  // Protected routes. The limiter reads its setting through a repository of its own.
  http::RouterGroup authed(*engine, "/api/v1",
                           {Auth(*svc.Auth), RateLimit(std::make_shared<SettingRepo>(db)), SiteStatus(*svc.Admin)});
  authed.POST("/auth/apikeys", {[authCtl](http::Context& c) { authCtl->CreateAPIKey(c); }});
  authed.GET("/auth/apikeys", {[authCtl](http::Context& c) { authCtl->ListAPIKeys(c); }});
  authed.DELETE("/auth/apikeys/:id", {[authCtl](http::Context& c) { authCtl->DeleteAPIKey(c); }});

  auto projectCtl = std::make_shared<ProjectController>(&svc, svc.Project);
  authed.POST("/projects", {[projectCtl](http::Context& c) { projectCtl->Create(c); }});
  authed.GET("/projects", {[projectCtl](http::Context& c) { projectCtl->List(c); }});
  authed.GET("/projects/:id", {[projectCtl](http::Context& c) { projectCtl->Get(c); }});
  authed.PUT("/projects/:id", {[projectCtl](http::Context& c) { projectCtl->Update(c); }});
  authed.DELETE("/projects/:id", {[projectCtl](http::Context& c) { projectCtl->Delete(c); }});

  auto fileCtl = std::make_shared<FileController>(&svc, svc.File);
  authed.POST("/files/upload", {[fileCtl](http::Context& c) { fileCtl->Upload(c); }});

  auto hookCtl = std::make_shared<WebhookController>(&svc, svc.Webhook);
  authed.POST("/webhooks", {[hookCtl](http::Context& c) { hookCtl->Create(c); }});
  authed.GET("/webhooks", {[hookCtl](http::Context& c) { hookCtl->List(c); }});
  authed.PUT("/webhooks/:id", {[hookCtl](http::Context& c) { hookCtl->Update(c); }});
  authed.DELETE("/webhooks/:id", {[hookCtl](http::Context& c) { hookCtl->Delete(c); }});

  // Administration: each route puts its own permission guard in front of its handler, for instance
  //   users.GET("", {RequirePermission("user:list"), handler});
  // with the subgroups users, roles, settings and logs made from this group.
  [[maybe_unused]] const http::RouterGroup admin = authed.Group("/admin");

  if (*debug) PrintRoutes(*engine);
  return engine;
}

}  // namespace corvessa
