#pragma once
// Brings a database file to the schema described in model/table.hpp: creates what is missing, adds
// missing columns, foreign keys and indexes, and changes columns whose declaration differs. Nothing is
// ever dropped, and a file that is already up to date is left untouched.
#include "repository/db.hpp"
#include "utils/error.hpp"

namespace corvessa::repository {

// Walks the tables of Schema() in order; the first failing statement ends the run with its database
// error, and the tables handled before it keep their changes.
Status AutoMigrate(Database& db);

}  // namespace corvessa::repository
