/*
 * Checks how the site switches stored in system_settings reach callers, first through AdminService
 * and then through HTTP routes. Each test edits rows in its own seeded database, then reads the
 * status or sends a request through the engine. The status answer and the guard read the same
 * switch by different rules, and the tests pin down both. SiteGuardTest builds on the service
 * fixture and adds a guarded route, the public status route and a captured log.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/answer.hpp"
#include "config/config.hpp"
#include "controller/admin.hpp"
#include "http/engine.hpp"
#include "middleware/site.hpp"
#include "repository/orm.hpp"
#include "service/admin.hpp"
#include "service/services.hpp"
#include "support/app_parts.hpp"
#include "support/request_context.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "support/services_access.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::api;
using namespace corvessa::middleware;
using namespace corvessa::controller;
using testutil::BodyObject;
using testutil::Keys;
using testutil::MakeContext;
using testutil::Serve;

namespace {

// Compared as a list, so the order of the keys in the JSON answer counts too.
const std::vector<std::string> kStatusKeys = {"site_name",      "site_description", "site_logo",
                                              "site_icp",       "site_copyright",   "site_enabled",
                                              "register_enabled", "maintenance_msg"};

class SiteStatusTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, not in the order written here. dir has to
  // precede db, which is opened inside it, and cfg, parts and db have to precede svc, which is
  // built from them.
  SiteStatusTest() : db(testutil::OpenMigrated(dir, true)), svc(cfg, db, parts.log, parts.tokens) {}

  // Changes an existing row and insists on exactly one hit, so a misspelt key fails. It cannot
  // bring back a row removed by DeleteSetting. A failed ASSERT leaves only this helper, not the
  // calling test.
  void SetSetting(const std::string& key, const std::string& value) {
    auto r = orm::Exec(*db, "UPDATE system_settings SET value = ? WHERE `key` = ?", {value, key});
    ASSERT_TRUE(r.has_value()) << r.error().What();
    ASSERT_EQ(*r, 1) << key;
  }
  // Does not check how many rows went, so a key that is already absent passes unnoticed.
  void DeleteSetting(const std::string& key) {
    auto r = orm::Exec(*db, "DELETE FROM system_settings WHERE `key` = ?", {key});
    ASSERT_TRUE(r.has_value()) << r.error().What();
  }

  AdminService& Admin() { return *svc.Admin; }

  testutil::TempDir dir;
  Config cfg;
  testutil::AppParts parts;
  std::shared_ptr<Database> db;
  Services svc;
};

}  // namespace

using SiteStatusService = SiteStatusTest;

TEST_F(SiteStatusService, ReportsTheSeededSettings) {
  const auto s = Admin().SiteStatus();
  EXPECT_EQ(s.SiteName, "墨岚文件存储云平台");
  EXPECT_EQ(s.SiteDescription, "高效、安全的文件存储服务");
  EXPECT_EQ(s.SiteLogo, "/assets/logo.png");
  EXPECT_EQ(s.SiteICP, "");
  EXPECT_EQ(s.SiteCopyright, "Copyright © Corvessa");
  EXPECT_TRUE(s.SiteEnabled);
  EXPECT_TRUE(s.RegisterEnabled);
  EXPECT_EQ(s.MaintenanceMsg, "系统维护中，请稍后再访问");
  EXPECT_TRUE(Admin().IsSiteEnabled());

  const auto json = ToJSON(s).as_object();
  EXPECT_EQ(Keys(json), kStatusKeys);
  EXPECT_EQ(json.at("site_enabled"), true);
  EXPECT_EQ(json.at("maintenance_msg"), "系统维护中，请稍后再访问");
}

TEST_F(SiteStatusService, SwitchTextsReadDifferentlyByStatusAndGuard) {
  struct Case {
    std::optional<std::string> stored;  // nullopt = row deleted
    bool statusSays;
    bool guardSays;
  };
  // The status takes only the exact text "true" as on, while the guard takes "1" as well; neither
  // ignores case or trims spaces. A missing row means on for both. That case has to stay last,
  // because SetSetting cannot update the deleted rows.
  const std::vector<Case> cases = {
      {"true", true, true},   {"1", false, true},     {"false", false, false}, {"TRUE", false, false},
      {"0", false, false},    {"", false, false},     {" true", false, false}, {std::nullopt, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.stored.value_or("<deleted>"));
    if (tc.stored) {
      SetSetting("site_enabled", *tc.stored);
      SetSetting("register_enabled", *tc.stored);
    } else {
      DeleteSetting("site_enabled");
      DeleteSetting("register_enabled");
    }
    // Read again after each change, so this also shows that an edit through orm::Exec is seen at
    // once and not hidden by cached settings.
    const auto s = Admin().SiteStatus();
    EXPECT_EQ(s.SiteEnabled, tc.statusSays);
    EXPECT_EQ(s.RegisterEnabled, tc.statusSays);
    EXPECT_EQ(Admin().IsSiteEnabled(), tc.guardSays);
  }
}

TEST_F(SiteStatusService, MissingRowsFallBackButEmptyValuesAreKept) {
  SetSetting("site_name", "");
  SetSetting("site_copyright", "");
  // The row exists, so its empty value is reported as it is; the default name is meant for a
  // missing row only.
  EXPECT_EQ(Admin().SiteStatus().SiteName, "");

  for (const char* key : {"site_name", "site_description", "site_logo", "site_icp", "site_maintenance_msg"})
    DeleteSetting(key);
  // Only the name has a default text here, the other missing rows read as empty. site_copyright
  // was emptied and not deleted, and gives the same result.
  const auto s = Admin().SiteStatus();
  EXPECT_EQ(s.SiteName, "墨岚文件存储云平台");
  EXPECT_EQ(s.SiteDescription, "");
  EXPECT_EQ(s.SiteLogo, "");
  EXPECT_EQ(s.SiteICP, "");
  EXPECT_EQ(s.SiteCopyright, "");
  EXPECT_EQ(s.MaintenanceMsg, "");
}

TEST_F(SiteStatusService, AnUnreadableTableLeavesTheSiteOpen) {
  // Both switches are turned off first, so the true values expected below can come only from the
  // fallback and not from the stored rows.
  SetSetting("site_enabled", "false");
  SetSetting("register_enabled", "false");
  ASSERT_TRUE(orm::Exec(*db, "DROP TABLE system_settings").has_value());
  testutil::Stores(svc).settingRepo->Forget();  // a dropped table changes no rows, so nothing else tells the cache
  // With nothing to read, the answer is the same as for missing rows: default name, empty texts
  // and both switches on.
  const auto s = Admin().SiteStatus();
  EXPECT_EQ(s.SiteName, "墨岚文件存储云平台");
  EXPECT_TRUE(s.SiteEnabled);
  EXPECT_TRUE(s.RegisterEnabled);
  EXPECT_EQ(s.MaintenanceMsg, "");
  EXPECT_TRUE(Admin().IsSiteEnabled());
}

namespace {

// A protected route: a stand-in for authentication that sets the caller's role, then the site guard.
class SiteGuardTest : public SiteStatusTest {
 protected:
  // The base class is built first, so svc exists by the time its address is taken and Admin() is
  // called.
  SiteGuardTest() : controller(&svc) {
    testutil::UseGlobalMiddleware(engine, log.Log());
    engine.Handle("GET", "/api/v1/projects",
                  {[](http::Context& c) {
                     // The role is stored before the guard runs, since the guard decides by it.
                     // Without a "role" in the query nothing is set, which stands for a caller
                     // whose role is unknown.
                     if (auto role = c.Query("role")) c.Set("authRoleCode", *role);
                   },
                   SiteStatus(Admin()), [this](http::Context& c) {
                     // Runs only if the guard lets the request through, so the counter shows
                     // whether a refusal really stopped the chain.
                     handlerRuns++;
                     OKMsg(c, "ok");
                   }});
    // Registered without the guard, so that clients can still ask for the status during
    // maintenance.
    engine.Handle("GET", "/api/v1/status", {[this](http::Context& c) { controller.SiteStatus(c); }});
  }

  // Sends one request through the whole engine and hands back the context, from which the tests
  // read the status and the body.
  std::unique_ptr<http::Context> Get(const std::string& target) {
    auto c = MakeContext("GET", target);
    Serve(engine, *c);
    return c;
  }

  testutil::LogCapture log;
  http::Engine engine;
  AdminController controller;
  int handlerRuns = 0;
};

}  // namespace

using SiteStatusGuard = SiteGuardTest;

TEST_F(SiteStatusGuard, OpenSitePassesEveryone) {
  // Uses "1" on purpose: the guard lets it pass, although the status answer would call the same
  // value off.
  SetSetting("site_enabled", "1");
  auto c = Get("/api/v1/projects?role=user");
  EXPECT_EQ(c->Status(), 200);
  EXPECT_EQ(handlerRuns, 1);
}

TEST_F(SiteStatusGuard, MaintenanceTurnsAwayOrdinaryCallersWithTheText) {
  SetSetting("site_enabled", "false");
  SetSetting("site_maintenance_msg", "升级中，预计一小时");
  // The three callers are an ordinary role, no role at all and "Admin", which is refused because
  // role codes are compared with their case.
  for (const char* target : {"/api/v1/projects?role=user", "/api/v1/projects", "/api/v1/projects?role=Admin"}) {
    SCOPED_TRACE(target);
    auto c = Get(target);
    EXPECT_EQ(c->Status(), 503);
    const auto body = BodyObject(*c);
    EXPECT_EQ(Keys(body), (std::vector<std::string>{"code", "message"}));
    EXPECT_EQ(body.at("code"), 503);
    EXPECT_EQ(body.at("message"), "升级中，预计一小时");
  }
  EXPECT_EQ(handlerRuns, 0);
  const auto entries = log.Entries("access");
  // One access entry per request: a request stopped by the guard is still logged, and a 503 counts
  // as an error.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, "ERROR");

  SetSetting("site_maintenance_msg", "");
  auto fallback = Get("/api/v1/projects");
  EXPECT_EQ(fallback->Status(), 503);
  // The guard replaces an empty text with a built-in one, and below does the same for a missing
  // row, whereas SiteStatus reports an empty message in both cases.
  EXPECT_EQ(BodyObject(*fallback).at("message"), "系统维护中，请稍后再访问");

  DeleteSetting("site_maintenance_msg");
  auto missing = Get("/api/v1/projects");
  EXPECT_EQ(BodyObject(*missing).at("message"), "系统维护中，请稍后再访问");
  EXPECT_EQ(handlerRuns, 0);
}

TEST_F(SiteStatusGuard, AdministratorsPassDuringMaintenance) {
  SetSetting("site_enabled", "false");
  for (const char* role : {"admin", "super_admin"}) {
    auto c = Get(std::string("/api/v1/projects?role=") + role);
    EXPECT_EQ(c->Status(), 200) << role;
  }
  // Both requests reached the handler, so the 200 is the route's own answer.
  EXPECT_EQ(handlerRuns, 2);
}

using SiteStatusRoute = SiteGuardTest;

TEST_F(SiteStatusRoute, AnswersThePublicStatusEvenWhileSwitchedOff) {
  SetSetting("site_enabled", "false");
  SetSetting("site_name", "");
  auto c = Get("/api/v1/status");
  EXPECT_EQ(c->Status(), 200);
  const auto body = BodyObject(*c);
  EXPECT_EQ(body.at("code"), 0);
  EXPECT_EQ(body.at("message"), "success");
  const auto& data = body.at("data").as_object();
  EXPECT_EQ(Keys(data), kStatusKeys);
  // The emptied name is passed on unchanged, as the service test expects.
  EXPECT_EQ(data.at("site_name"), "");
  EXPECT_EQ(data.at("site_enabled"), false);
  // The two switches are independent: closing the site does not change what is reported for
  // registration.
  EXPECT_EQ(data.at("register_enabled"), true);
  EXPECT_EQ(data.at("maintenance_msg"), "系统维护中，请稍后再访问");
}
