#pragma once
// The authentication service on a clock of the test's own, over a migrated and seeded database. Unknown
// names are checked against a hash that costs nothing, so floods of failed logins run fast.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "config/config.hpp"
#include "repository/db.hpp"
#include "service/auth.hpp"
#include "service/services.hpp"
#include "support/app_parts.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "utils/time.hpp"
#include "support/services_access.hpp"

namespace corvessa::testutil {

class ClockedAuthTest : public ::testing::Test {
 protected:
  ClockedAuthTest()
      : db(OpenMigrated(dir, true)),
        svc(cfg, db, parts.log, parts.tokens),
        auth(
            cfg, testutil::Stores(svc).userRepo, testutil::Stores(svc).apiKeyRepo, testutil::Stores(svc).roleRepo, testutil::Stores(svc).settingRepo, testutil::Stores(svc).opLogRepo, parts.tokens, testutil::Stores(svc).sysLog,
            [this] { return now; }, "-") {}

  void Advance(std::int64_t seconds) { now.sec += seconds; }

  TempDir dir;
  config::Config cfg;
  AppParts parts;
  std::shared_ptr<repository::Database> db;
  service::Services svc;
  Time now = InLocalZone(1750000000);
  service::AuthService auth;
};

}  // namespace corvessa::testutil
