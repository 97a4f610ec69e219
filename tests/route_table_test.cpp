// The route table as a whole: every route is served behind its guards, and each administration route asks
// for its own permission code.
#include <gtest/gtest.h>

#include <string>

#include "support/api_client.hpp"
#include "support/test_server.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::app;
using testutil::CallApi;

namespace {

struct Route {
  const char* method;
  const char* path;
  const char* permission;  // empty for the routes any signed-in user may call
};

constexpr Route kUserRoutes[] = {
    {"POST", "/api/v1/auth/apikeys", ""},        {"GET", "/api/v1/auth/apikeys", ""},
    {"DELETE", "/api/v1/auth/apikeys/1", ""},    {"GET", "/api/v1/user/profile", ""},
    {"PUT", "/api/v1/user/profile", ""},         {"PUT", "/api/v1/user/password", ""},
    {"POST", "/api/v1/projects", ""},            {"GET", "/api/v1/projects", ""},
    {"GET", "/api/v1/projects/1", ""},           {"PUT", "/api/v1/projects/1", ""},
    {"DELETE", "/api/v1/projects/1", ""},        {"POST", "/api/v1/files/upload", ""},
    {"GET", "/api/v1/files", ""},                {"GET", "/api/v1/files/1", ""},
    {"GET", "/api/v1/files/1/download", ""},     {"DELETE", "/api/v1/files/1", ""},
    {"POST", "/api/v1/files/1/restore", ""},     {"POST", "/api/v1/files/1/temp-link", ""},
    {"GET", "/api/v1/stats/user", ""},           {"GET", "/api/v1/stats/project/1", ""},
    {"GET", "/api/v1/stats/traffic", ""},        {"POST", "/api/v1/webhooks", ""},
    {"GET", "/api/v1/webhooks", ""},             {"PUT", "/api/v1/webhooks/1", ""},
    {"DELETE", "/api/v1/webhooks/1", ""},
    {"GET", "/api/v1/admin/users", "user:list"},
    {"GET", "/api/v1/admin/users/1", "user:detail"},
    {"POST", "/api/v1/admin/users", "user:create"},
    {"PUT", "/api/v1/admin/users/1", "user:edit"},
    {"DELETE", "/api/v1/admin/users/1", "user:delete"},
    {"PUT", "/api/v1/admin/users/1/status", "user:disable"},
    {"PUT", "/api/v1/admin/users/1/role", "user:assign_role"},
    {"POST", "/api/v1/admin/users/1/reset-password", "user:reset_password"},
    {"GET", "/api/v1/admin/roles", "user:assign_role"},
    {"GET", "/api/v1/admin/roles/1", "user:assign_role"},
    {"POST", "/api/v1/admin/roles", "user:assign_role"},
    {"PUT", "/api/v1/admin/roles/1", "user:assign_role"},
    {"DELETE", "/api/v1/admin/roles/1", "user:assign_role"},
    {"PUT", "/api/v1/admin/roles/1/permissions", "user:assign_role"},
    {"GET", "/api/v1/admin/permissions", "user:assign_role"},
    {"GET", "/api/v1/admin/settings", "system:settings:view"},
    {"PUT", "/api/v1/admin/settings", "system:settings:edit"},
    {"GET", "/api/v1/admin/settings/site", "system:settings:view"},
    {"PUT", "/api/v1/admin/settings/site", "system:settings:edit"},
    {"GET", "/api/v1/admin/logs/operation", "system:logs:operation"},
    {"GET", "/api/v1/admin/logs/operation/1", "system:logs:operation"},
    {"GET", "/api/v1/admin/logs/system", "system:logs:system"},
    {"GET", "/api/v1/admin/logs/system/1", "system:logs:system"},
    {"DELETE", "/api/v1/admin/logs/cleanup", "system:logs:cleanup"},
    {"POST", "/api/v1/admin/backup", "system:settings:edit"},
    {"GET", "/api/v1/admin/backups", "system:settings:view"},
};

}  // namespace

TEST(RouteTable, EveryProtectedRouteNeedsASignInAndItsPermission) {
  testutil::TestServer s;
  testutil::RegisterUser(s, "plain");
  const testutil::Headers plain = testutil::BearerOf(s, "plain");
  for (const Route& r : kUserRoutes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    // Without credentials the authentication guard answers first, whatever the route.
    const auto anonymous = CallApi(s, r.method, r.path);
    EXPECT_EQ(anonymous.status, 401) << anonymous.raw;
    const auto signedIn = CallApi(s, r.method, r.path, plain);
    if (*r.permission != '\0') {
      EXPECT_EQ(signedIn.status, 403) << signedIn.raw;
      EXPECT_EQ(signedIn.Message(), std::string("没有操作权限: ") + r.permission);
    } else {
      // Served by its handler: an envelope, not the unmatched-route text and not a guard's refusal.
      EXPECT_NE(signedIn.status, 404) << signedIn.raw;
      EXPECT_NE(signedIn.status, 401) << signedIn.raw;
      EXPECT_NE(signedIn.status, 403) << signedIn.raw;
      EXPECT_TRUE(signedIn.body.contains("code")) << signedIn.raw;
    }
  }
}

TEST(RouteTable, TheSuperAdministratorReachesEveryAdministrationHandler) {
  testutil::TestServer s;
  const testutil::Headers admin = testutil::AdminBearer(s);
  for (const Route& r : kUserRoutes) {
    if (*r.permission == '\0') continue;
    // Id 1 is the administrator itself: its deletion or demotion is refused by the handler, which is
    // enough here (the guard let the request through).
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    const auto a = CallApi(s, r.method, r.path, admin);
    EXPECT_NE(a.status, 401) << a.raw;
    EXPECT_NE(a.status, 403) << a.raw;
    EXPECT_TRUE(a.body.contains("code")) << a.raw;
  }
}

TEST(RouteTable, PublicRoutesPassNoGuard) {
  testutil::TestServer s;
  for (const auto& [method, path] : {std::pair{"GET", "/api/v1/status"}, {"POST", "/api/v1/auth/register"},
                                     {"POST", "/api/v1/auth/login"}, {"GET", "/api/v1/files/temp/abc"}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    const auto a = CallApi(s, method, path);
    EXPECT_NE(a.status, 401) << a.raw;
    EXPECT_TRUE(a.body.contains("code")) << a.raw;
  }
}
