#pragma once
#include "repository/db.hpp"

namespace corvessa::repository {

// Inserts the built-in roles, permissions and settings that are missing and re-adds every default grant of
// the built-in roles. Existing rows are never changed.
Status SeedData(Database& db);

}  // namespace corvessa::repository
