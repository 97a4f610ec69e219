#pragma once
// A database file in a temporary folder with the current schema (and, optionally, the seed data).
#include <gtest/gtest.h>

#include <memory>

#include "repository/db.hpp"
#include "repository/migrate.hpp"
#include "repository/seed.hpp"
#include "support/temp_dir.hpp"

namespace corvessa::testutil {
using namespace corvessa::repository;

inline std::shared_ptr<Database> OpenMigrated(const TempDir& dir, bool seed = false, const char* name = "data.db") {
  auto db = Database::Open(dir / name);
  if (!db) ADD_FAILURE() << db.error().What();
  auto st = AutoMigrate(**db);
  if (!st) ADD_FAILURE() << st.error().What();
  if (seed) {
    auto sd = SeedData(**db);
    if (!sd) ADD_FAILURE() << sd.error().What();
  }
  return *db;
}

}  // namespace corvessa::testutil
