/*
 * Exercises AutoMigrate on real SQLite files and then the records and JSON built on the migrated
 * schema. A test opens a database in its own temporary directory, prepares an older or broken
 * state with plain SQL where it needs one, runs the migration, and reads the result back through
 * SQLite's own catalogue. Query results are compared as text, so numbers in expectations are
 * strings. The temporary directory is declared before the database handle, so the handle is
 * released first when the test ends. The later tests check which column defaults reach inserted
 * records, which keys and secrets appear in JSON, and how times are written.
 */
#include "repository/migrate.hpp"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "model/json.hpp"
#include "model/table.hpp"
#include "repository/orm.hpp"
#include "support/temp_dir.hpp"

using namespace corvessa;
using namespace corvessa::repository;

namespace {

using Row = std::vector<std::string>;

// Opens data.db without migrating it, so a test can first put an older schema in place. The name
// is fixed, which means two calls with the same directory reach the same file.
std::shared_ptr<Database> OpenFile(const testutil::TempDir& dir) {
  auto db = Database::Open(dir / "data.db");
  EXPECT_TRUE(db.has_value()) << db.error().What();
  return *db;
}

// Gives a test the complete current schema to start from: the file is new, so AutoMigrate has to
// create everything in it.
std::shared_ptr<Database> OpenMigrated(const testutil::TempDir& dir) {
  auto db = OpenFile(dir);
  auto st = AutoMigrate(*db);
  EXPECT_TRUE(st.has_value()) << st.error().What();
  return db;
}

// Runs a script of statements as they stand.
void Script(Database& db, const std::string& sql) {
  auto st = db.Write([&](Conn& c) -> Status {
    c.ExecRaw(sql);
    return {};
  });
  // ASSERT needs a function returning void and leaves only this helper. The calling test goes on
  // after a failed script, though it is already marked as failed.
  ASSERT_TRUE(st.has_value()) << st.error().What();
}

// Every row of a query, each column as text ("<null>" for NULL).
std::vector<Row> Rows(Database& db, const std::string& sql) {
  // The lambda gathers all rows before returning, so the statement is finished and destroyed while
  // the connection is still held. Nothing handed to the caller refers to the connection.
  auto rows = db.Run([&](Conn& c) -> Result<std::vector<Row>> {
    Stmt s(c, sql);
    std::vector<Row> out;
    while (s.Step()) {
      Row row;
      // NULL is tested before the text is read, which keeps a NULL column distinct from an empty
      // string. The files check in the older-file test depends on this: stored_path must be empty
      // while md5 stays NULL.
      for (int i = 0; i < s.Get().getColumnCount(); ++i) row.push_back(s.IsNull(i) ? "<null>" : s.Text(i));
      out.push_back(std::move(row));
    }
    return out;
  });
  // EXPECT is used because ASSERT cannot stand in a function that returns a value. A failed query
  // is reported with its SQL and then yields no rows.
  EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().What();
  return rows.value_or(std::vector<Row>{});
}

// First column of the first row. An empty result becomes "<no row>", so a missing row shows up as
// a readable mismatch instead of an access past the end.
std::string One(Database& db, const std::string& sql) {
  auto rows = Rows(db, sql);
  return rows.empty() || rows.front().empty() ? "<no row>" : rows.front().front();
}

// SQLite raises this counter whenever the schema changes. An equal value before and after a run
// therefore shows that nothing was altered, not even a table dropped and created again with the
// same text.
std::string SchemaVersion(Database& db) { return One(db, "PRAGMA schema_version"); }

// Every object of the file with its SQL, to see that nothing at all was rewritten.
std::vector<Row> SchemaDump(Database& db) {
  // Indexes that SQLite makes itself for UNIQUE or PRIMARY KEY constraints have no SQL and appear
  // here as "<null>". Ordering by name makes two dumps comparable.
  return Rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
}

// Removes one matching pair of outer quotes, so 'general' and "general" both become general. The
// length check keeps a lone quote character from being treated as both ends of a pair.
std::string Unquote(std::string s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    return s.substr(1, s.size() - 2);
  return s;
}

// Each column of every table carries its declared type, NOT NULL and default, as the file reports them.
void ExpectDeclarationsMatch(Database& db) {
  // The check runs from the expected schema to the file, so additional columns in an older table
  // are ignored. That lets the same helper serve new files and migrated ones.
  for (const TableDef& t : Schema()) {
    // "notnull" is quoted because NOTNULL is an operator in SQLite. A column without a default
    // reports NULL, which coalesce turns into an empty string for the comparison below.
    const auto live =
        Rows(db, "SELECT name, lower(type), \"notnull\", coalesce(dflt_value, '') FROM pragma_table_info('" +
                     std::string(t.name) + "')");
    for (const ColumnDef& col : t.columns) {
      const std::string decl(col.decl);
      const Row* found = nullptr;
      for (const Row& r : live)
        if (r[0] == col.name) found = &r;
      // Must be an ASSERT, since the lines below dereference found. A missing column therefore
      // ends the helper, and later columns and tables are not compared.
      ASSERT_NE(found, nullptr) << t.name << "." << col.name;
      // The type is the first word of the declaration: "integer DEFAULT 1" gives "integer". A
      // declaration of a single word has no space, and substr then returns all of it. Only the
      // file's side is lowercased, so types in the schema definition must be in lower case.
      EXPECT_EQ((*found)[1], decl.substr(0, decl.find(' '))) << t.name << "." << col.name;
      EXPECT_EQ((*found)[2], decl.find("NOT NULL") != std::string::npos ? "1" : "0") << t.name << "." << col.name;
      // Both sides lose their quotes first, because a file may keep 'general' where the schema
      // writes "general", and the two mean the same default.
      EXPECT_EQ(Unquote((*found)[3]), Unquote(std::string(DefaultOf(decl)))) << t.name << "." << col.name;
    }
  }
}

// Keeps the order in which the object holds its keys, so comparing the result checks the order of
// the JSON fields as well as their presence.
std::vector<std::string> Keys(const boost::json::value& v) {
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  return keys;
}

}  // namespace

TEST(MigrateNewFile, CreatesEveryTableIndexAndForeignKey) {
  testutil::TempDir dir;
  auto db = OpenMigrated(dir);

  // Must stay in name order to match the query. sqlite_sequence is SQLite's own table, created
  // along with the first AUTOINCREMENT table; the other 18 belong to the schema.
  const std::vector<Row> tables = {
      {"api_keys"},        {"files"},           {"multipart_completions"}, {"multipart_parts"}, {"multipart_uploads"},
      {"object_parts"},    {"operation_logs"},  {"password_changes"}, {"permissions"},    {"projects"},
      {"role_permissions"}, {"roles"},
      {"sqlite_sequence"}, {"system_logs"},     {"system_settings"}, {"temp_links"},      {"traffic_logs"},
      {"users"},           {"webhooks"}};
  EXPECT_EQ(Rows(*db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), tables);

  // name, table, unique, columns
  const std::vector<Row> indexes = {
      {"idx_api_keys_access_key", "api_keys", "1", "access_key"},
      {"idx_api_keys_user_id", "api_keys", "0", "user_id"},
      {"idx_files_md5", "files", "0", "md5"},
      {"idx_files_object_key", "files", "0", "project_id,status,object_key"},
      {"idx_files_project_id", "files", "0", "project_id"},
      {"idx_files_status", "files", "0", "status"},
      {"idx_files_user_id", "files", "0", "user_id"},
      {"idx_multipart_completions_completed_at", "multipart_completions", "0", "completed_at"},
      {"idx_multipart_completions_upload_id", "multipart_completions", "1", "upload_id"},
      {"idx_multipart_parts_upload_part", "multipart_parts", "1", "upload_ref,part_number"},
      {"idx_multipart_uploads_project_key", "multipart_uploads", "0", "project_id,object_key"},
      {"idx_multipart_uploads_upload_id", "multipart_uploads", "1", "upload_id"},
      {"idx_object_parts_file_id", "object_parts", "1", "file_id"},
      {"idx_operation_logs_action", "operation_logs", "0", "action"},
      {"idx_operation_logs_created_at", "operation_logs", "0", "created_at"},
      {"idx_operation_logs_user_id", "operation_logs", "0", "user_id"},
      {"idx_permissions_code", "permissions", "1", "code"},
      {"idx_projects_user_id", "projects", "0", "user_id"},
      {"idx_roles_code", "roles", "1", "code"},
      {"idx_roles_name", "roles", "1", "name"},
      {"idx_system_logs_created_at", "system_logs", "0", "created_at"},
      {"idx_system_logs_level", "system_logs", "0", "level"},
      {"idx_system_logs_module", "system_logs", "0", "module"},
      {"idx_system_settings_key", "system_settings", "1", "key"},
      {"idx_temp_links_file_id", "temp_links", "0", "file_id"},
      {"idx_temp_links_token", "temp_links", "1", "token"},
      {"idx_traffic_logs_created_at", "traffic_logs", "0", "created_at"},
      {"idx_traffic_logs_user_id", "traffic_logs", "0", "user_id"},
      {"idx_user_project", "projects", "1", "user_id,name"},
      {"idx_users_email", "users", "1", "email"},
      {"idx_users_username", "users", "1", "username"},
      {"idx_webhooks_user_id", "webhooks", "0", "user_id"},
  };
  // Guards the expected list itself against a lost or doubled entry. The older-file test builds on
  // the same number when it counts 33 indexes.
  ASSERT_EQ(indexes.size(), 32u);
  // The inner ORDER BY seqno makes the column order of a composite index part of the check, as in
  // "project_id,status,object_key". Automatic indexes are left out because they come from
  // constraints. Names sort by byte value, so idx_user_project stands before idx_users_email: an
  // underscore is lower than an "s".
  EXPECT_EQ(Rows(*db,
                 "SELECT m.name, m.tbl_name, l.\"unique\", "
                 "(SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info(m.name) ORDER BY seqno)) "
                 "FROM sqlite_master m JOIN pragma_index_list(m.tbl_name) l ON l.name = m.name "
                 "WHERE m.type = 'index' AND m.name NOT LIKE 'sqlite_autoindex_%' ORDER BY m.name"),
            indexes);

  // table, column, referenced table, referenced column, on delete, on update
  const std::vector<Row> foreignKeys = {
      {"files", "project_id", "projects", "id", "NO ACTION", "NO ACTION"},
      {"role_permissions", "permission_id", "permissions", "id", "NO ACTION", "NO ACTION"},
      {"role_permissions", "role_id", "roles", "id", "NO ACTION", "NO ACTION"},
      {"users", "role_id", "roles", "id", "NO ACTION", "NO ACTION"},
  };
  EXPECT_EQ(Rows(*db,
                 "SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_delete, f.on_update "
                 "FROM sqlite_master m JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table' "
                 "ORDER BY m.name, f.\"from\""),
            foreignKeys);
  for (const char* name :
       {"fk_files_project", "fk_role_permissions_permission", "fk_role_permissions_role", "fk_users_role"}) {
    EXPECT_EQ(One(*db, std::string("SELECT count(*) FROM sqlite_master WHERE sql LIKE '%CONSTRAINT `") + name +
                           "` FOREIGN KEY%'"),
              "1")
        << name;
  }
  // pk is the position within the primary key, counted from 1, so this proves one composite key on
  // (role_id, permission_id) in that order.
  EXPECT_EQ(Rows(*db, "SELECT name, pk FROM pragma_table_info('role_permissions') ORDER BY cid"),
            (std::vector<Row>{{"role_id", "1"}, {"permission_id", "2"}}));

  // table, column, type, not null, default, primary key, as SQLite reports them (common types in capitals)
  const std::vector<Row> declarations = {
      {"users", "id", "INTEGER", "0", "<null>", "1"},
      {"users", "storage_limit", "INTEGER", "0", "10737418240", "0"},
      {"roles", "is_system", "numeric", "0", "false", "0"},
      {"system_settings", "group_name", "TEXT", "0", "\"general\"", "0"},
      {"projects", "storage_limit", "INTEGER", "0", "5368709120", "0"},
      {"files", "size", "INTEGER", "1", "<null>", "0"},
      {"temp_links", "token", "TEXT", "1", "<null>", "0"},
      {"api_keys", "last_used_at", "datetime", "0", "<null>", "0"},
  };
  for (const Row& d : declarations) {
    // dflt_value is the default as source text, not its value. That is why false is expected
    // rather than 0, and "general" with its quotes.
    EXPECT_EQ(Rows(*db, "SELECT '" + d[0] + "', name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" +
                            d[0] + "') WHERE name = '" + d[1] + "'"),
              std::vector<Row>{d});
  }
  ExpectDeclarationsMatch(*db);

  // Ids grow and are never reused, even after the newest row is deleted.
  Script(*db,
         "INSERT INTO roles (name, code) VALUES ('a', 'a'), ('b', 'b'); DELETE FROM roles WHERE code = 'b';"
         "INSERT INTO roles (name, code) VALUES ('c', 'c');");
  // The deleted row had id 2. A plain integer primary key would hand out 2 again, as the largest
  // remaining id is 1; AUTOINCREMENT remembers the 2 and gives 3.
  EXPECT_EQ(One(*db, "SELECT id FROM roles WHERE code = 'c'"), "3");
}

TEST(MigrateNewFile, SecondRunChangesNothing) {
  testutil::TempDir dir;
  auto db = OpenMigrated(dir);
  // Taken after the first run, so only the second one can move it. The version tells that
  // something changed, and the dump then shows what.
  const std::string version = SchemaVersion(*db);
  const auto dump = SchemaDump(*db);
  ASSERT_TRUE(AutoMigrate(*db).has_value());
  EXPECT_EQ(SchemaVersion(*db), version);
  EXPECT_EQ(SchemaDump(*db), dump);
}

// Each hand-made table differs from the current schema in its own way, and the remaining tables
// are absent altogether. One run has to add columns, change constraints and create tables while
// keeping the rows, ids and additional objects.
TEST(MigrateOlderFile, BringsEveryTableUpToDateAndKeepsAllData) {
  testutil::TempDir dir;
  auto db = OpenFile(dir);
  Script(*db, R"sql(
    -- lacks the description column and the code index: both can simply be added
    CREATE TABLE roles (id integer PRIMARY KEY AUTOINCREMENT, name text NOT NULL, code text NOT NULL,
      is_system numeric DEFAULT false, status integer DEFAULT 1, created_at datetime, updated_at datetime);
    CREATE UNIQUE INDEX idx_roles_name ON roles(name);
    INSERT INTO roles (name, code) VALUES ('管理员', 'admin'), ('用户', 'user');

    -- lacks its foreign key; carries columns of its own, with a UNIQUE constraint and a foreign key
    CREATE TABLE users (id integer PRIMARY KEY AUTOINCREMENT, username text NOT NULL, email text NOT NULL,
      password_hash text NOT NULL, role_id integer DEFAULT 1, status integer DEFAULT 1,
      storage_used integer DEFAULT 0, storage_limit integer DEFAULT 10737418240, last_login_at datetime,
      last_login_ip text, created_at datetime, updated_at datetime, nickname text UNIQUE,
      manager_id integer REFERENCES users(id) ON DELETE SET NULL);
    INSERT INTO users (username, email, password_hash, role_id, nickname, manager_id)
      VALUES ('alice', 'a@x.cn', 'h1', 2, 'Al', NULL), ('bob', 'b@x.cn', 'h2', 1, 'Bo', 1);

    -- an older default, extra columns (one with an expression default), an extra index, a view, a trigger,
    -- and a deleted newest row, so the id counter is ahead of the largest id
    CREATE TABLE projects (id integer PRIMARY KEY AUTOINCREMENT, user_id integer NOT NULL, name text NOT NULL,
      description text, storage_used integer DEFAULT 0, storage_limit integer DEFAULT 1073741824,
      status integer DEFAULT 1, created_at datetime, updated_at datetime, color text DEFAULT 'blue',
      weight integer DEFAULT (2 * 3));
    CREATE INDEX idx_projects_color ON projects(color);
    CREATE UNIQUE INDEX idx_user_project ON projects(user_id, name);
    CREATE VIEW project_names AS SELECT name FROM projects;
    CREATE TRIGGER projects_renamed AFTER UPDATE OF name ON projects
      BEGIN UPDATE projects SET color = 'renamed' WHERE id = new.id; END;
    INSERT INTO projects (user_id, name, storage_limit, color, weight)
      VALUES (1, 'p1', 100, 'red', 1), (1, 'p2', 200, 'green', 2), (1, 'p3', 300, 'grey', 3);
    DELETE FROM projects WHERE name = 'p3';

    -- lacks a NOT NULL column without default and its foreign key; size is not yet NOT NULL and holds a
    -- NULL; status lacks its default
    CREATE TABLE files (id integer PRIMARY KEY AUTOINCREMENT, project_id integer NOT NULL,
      user_id integer NOT NULL, filename text NOT NULL, size integer, mime_type text, md5 text,
      storage_type integer DEFAULT 1, visibility integer DEFAULT 1, download_count integer DEFAULT 0,
      status integer, created_at datetime, updated_at datetime, deleted_at datetime);
    INSERT INTO files (project_id, user_id, filename, size, md5, status)
      VALUES (1, 1, 'a.txt', 5, 'abc', 0), (2, 1, 'b.txt', NULL, NULL, NULL);

    -- differs only in letter case and quote style, which is no difference
    CREATE TABLE system_settings (id INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL, value text,
      description text, group_name TEXT DEFAULT 'general', updated_at DATETIME);
    INSERT INTO system_settings (key, value) VALUES ('site_name', 'Old');
  )sql");
  // Saved before the migration, because the exact text is compared afterwards to prove that this
  // table was not rewritten for mere differences of case and quotes.
  const std::string settingsSQL = One(*db, "SELECT sql FROM sqlite_master WHERE name = 'system_settings'");

  auto st = AutoMigrate(*db);
  ASSERT_TRUE(st.has_value()) << st.error().What();
  ExpectDeclarationsMatch(*db);
  EXPECT_EQ(Rows(*db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'").size(), 18u);
  // idx_user_project and idx_roles_name already exist in the script and count among the 32
  // expected indexes, so they must be neither doubled nor lost. The underscore is a wildcard in
  // LIKE, which does no harm to these counts.
  EXPECT_EQ(One(*db, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_%'"), "33");  // ours + the color index
  // A table rebuilt under a temporary name must not leave that name behind in a table, index or
  // stored object.
  EXPECT_EQ(One(*db, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%rebuild%'"), "0");

  // The new description column reads NULL in rows that existed before it.
  EXPECT_EQ(Rows(*db, "SELECT id, name, code, description FROM roles ORDER BY id"),
            (std::vector<Row>{{"1", "管理员", "admin", "<null>"}, {"2", "用户", "user", "<null>"}}));

  EXPECT_EQ(Rows(*db, "SELECT id, username, role_id, nickname, manager_id FROM users ORDER BY id"),
            (std::vector<Row>{{"1", "alice", "2", "Al", "<null>"}, {"2", "bob", "1", "Bo", "1"}}));
  // The added role_id key must stand beside the table's own manager_id key, whose ON DELETE SET
  // NULL has to survive too.
  EXPECT_EQ(Rows(*db,
                 "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('users') "
                 "ORDER BY \"from\""),
            (std::vector<Row>{{"manager_id", "users", "id", "SET NULL"}, {"role_id", "roles", "id", "NO ACTION"}}));
  // Only the nickname repeats an existing value; username and email are new, so no other unique
  // index can cause the failure. An inline UNIQUE has no index SQL of its own to replay and
  // survives only if the new table definition carries it.
  auto dup =
      orm::Exec(*db, "INSERT INTO users (username, email, password_hash, nickname) VALUES ('c', 'c@x.cn', 'h', 'Al')");
  ASSERT_FALSE(dup.has_value()) << "the nickname column lost its UNIQUE constraint";
  EXPECT_NE(dup.error().What().find("UNIQUE constraint failed: users.nickname"), std::string::npos)
      << dup.error().What();

  // A changed default applies to later inserts only. The stored limits 100 and 200 stay, while the
  // column itself now reports the new default.
  EXPECT_EQ(Rows(*db, "SELECT id, name, storage_limit, color, weight FROM projects ORDER BY id"),
            (std::vector<Row>{{"1", "p1", "100", "red", "1"}, {"2", "p2", "200", "green", "2"}}));
  EXPECT_EQ(One(*db, "SELECT dflt_value FROM pragma_table_info('projects') WHERE name = 'storage_limit'"),
            "5368709120");
  EXPECT_EQ(One(*db, "SELECT count(*) FROM project_names"), "2");
  EXPECT_EQ(One(*db, "SELECT count(*) FROM sqlite_master WHERE name IN ('idx_projects_color', 'projects_renamed')"),
            "2");
  // Tries the trigger and the defaults in use, not just their presence. Renaming p1 fires the
  // trigger, which sets its color to "renamed". The new row gets id 4, because the deleted p3 had
  // used 3, and weight 6 from the kept expression (2 * 3).
  Script(*db, "UPDATE projects SET name = 'p1b' WHERE id = 1; INSERT INTO projects (user_id, name) VALUES (1, 'p4')");
  EXPECT_EQ(Rows(*db, "SELECT id, color, weight, storage_limit FROM projects WHERE name IN ('p1b', 'p4') ORDER BY id"),
            (std::vector<Row>{{"1", "renamed", "1", "100"}, {"4", "blue", "6", "5368709120"}}));

  // Columns that are now NOT NULL need a value in old rows: the missing stored_path becomes empty
  // text and the NULL size becomes 0. The NULL md5 and status stay as they were, since those
  // columns still allow NULL and a default does not touch existing rows.
  EXPECT_EQ(Rows(*db, "SELECT id, filename, stored_path, size, md5, status FROM files ORDER BY id"),
            (std::vector<Row>{{"1", "a.txt", "", "5", "abc", "0"}, {"2", "b.txt", "", "0", "<null>", "<null>"}}));
  // Files stored before S3 keys existed are known to S3 clients by their stored names.
  EXPECT_EQ(Rows(*db, "SELECT object_key FROM files ORDER BY id"), (std::vector<Row>{{"a.txt"}, {"b.txt"}}));
  EXPECT_EQ(Rows(*db, "SELECT \"table\", \"to\" FROM pragma_foreign_key_list('files') WHERE \"from\" = 'project_id'"),
            (std::vector<Row>{{"projects", "id"}}));

  EXPECT_EQ(One(*db, "SELECT sql FROM sqlite_master WHERE name = 'system_settings'"), settingsSQL);
  EXPECT_EQ(Rows(*db, "SELECT key, value, group_name FROM system_settings"),
            (std::vector<Row>{{"site_name", "Old", "general"}}));

  // The rename needs a connection setting for the moment; the pooled connection gets it back.
  EXPECT_EQ(One(*db, "PRAGMA legacy_alter_table"), "0");

  // Once brought up to date, the file is left alone.
  const std::string version = SchemaVersion(*db);
  const auto dump = SchemaDump(*db);
  ASSERT_TRUE(AutoMigrate(*db).has_value());
  EXPECT_EQ(SchemaVersion(*db), version);
  EXPECT_EQ(SchemaDump(*db), dump);
}

// Each script leaves an obstacle at the users table. The run must stop there with SQLite's
// message, keeping the tables done before it and not reaching those after it.
TEST(MigrateOlderFile, FirstFailingStatementEndsTheRunWithItsError) {
  struct Case {
    const char* name;
    const char* script;
    const char* error;
  };
  // In the first case the user names differ, so only the e-mail index can fail. In the second,
  // SQLite keeps tables and views in one namespace, so a table named users cannot be created
  // beside the view.
  const Case cases[] = {
      {"duplicate e-mail addresses block the unique index",
       "CREATE TABLE users (id integer PRIMARY KEY AUTOINCREMENT, username text NOT NULL, email text NOT NULL,"
       " password_hash text NOT NULL, role_id integer DEFAULT 1, status integer DEFAULT 1,"
       " storage_used integer DEFAULT 0, storage_limit integer DEFAULT 10737418240, last_login_at datetime,"
       " last_login_ip text, created_at datetime, updated_at datetime,"
       " CONSTRAINT fk_users_role FOREIGN KEY (role_id) REFERENCES roles(id));"
       "INSERT INTO users (username, email, password_hash) VALUES ('a', 'same@x.cn', 'h'), ('b', 'same@x.cn', 'h');",
       "UNIQUE constraint failed: users.email"},
      {"a view holds a table's name", "CREATE VIEW users AS SELECT 1 AS id", "already exists"},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so tables left by one run cannot satisfy the counts of the
    // next.
    testutil::TempDir dir;
    auto db = OpenFile(dir);
    Script(*db, c.script);
    auto st = AutoMigrate(*db);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().kind, ErrorKind::Database) << c.name;
    EXPECT_NE(st.error().What().find(c.error), std::string::npos) << c.name << ": " << st.error().What();
    // The tables before the failing one stay migrated; the later ones were never reached.
    EXPECT_EQ(One(*db,
                  "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                  "('roles', 'permissions', 'role_permissions')"),
              "3")
        << c.name;
    // Shows where the run stopped: api_keys comes after users in the migration order, so it must
    // not exist.
    EXPECT_EQ(One(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'api_keys'"), "0") << c.name;
  }
}

TEST(MigrateNotSqlite, FailsWithAnErrorInsteadOfCrashing) {
  testutil::TempDir dir;
  {
    // The file is closed, and so flushed, before the database is opened; otherwise SQLite could
    // find it empty and treat it as a new database.
    std::FILE* f = std::fopen((dir / "data.db").c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string junk(8192, 'x');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  auto db = Database::Open(dir / "data.db");
  std::string error;
  // SQLite reads the file header at first use, not necessarily on opening. The error may therefore
  // come from Open or from AutoMigrate, and either is accepted as long as it carries SQLite's
  // message.
  if (!db) {
    error = db.error().What();
  } else {
    auto st = AutoMigrate(**db);
    ASSERT_FALSE(st.has_value());
    error = st.error().What();
  }
  EXPECT_NE(error.find("not a database"), std::string::npos) << error;
}

TEST(MigrateRecordDefaults, ZeroValuesTakeTheColumnDefaultsOfTheMigratedSchema) {
  testutil::TempDir dir;
  auto db = OpenMigrated(dir);

  // StorageType, Visibility and Status are left unset here and must come back as 1, the default of
  // their columns.
  File file;
  file.ProjectID = 1;
  file.UserID = 1;
  file.Filename = "a.txt";
  file.StoredPath = "ab/cd/abcd";
  file.Size = 3;
  ASSERT_TRUE(orm::Insert(*db, file).has_value());
  // The lookup uses the id that Insert has put into the record. Reading the row again, instead of
  // looking at the inserted object, shows what the file really holds.
  auto fileBack = orm::First<File>(*db, "id = ?", {file.ID});
  ASSERT_TRUE(fileBack.has_value());
  EXPECT_EQ(fileBack->StorageType, 1);
  EXPECT_EQ(fileBack->Visibility, 1);
  EXPECT_EQ(fileBack->Status, 1);
  EXPECT_EQ(fileBack->DownloadCount, 0);

  Role role;
  role.Name = "r";
  role.Code = "r";
  ASSERT_TRUE(orm::Insert(*db, role).has_value());
  auto roleBack = orm::First<Role>(*db, "id = ?", {role.ID});
  ASSERT_TRUE(roleBack.has_value());
  EXPECT_EQ(roleBack->Status, 1);
  EXPECT_FALSE(roleBack->IsSystem);

  SystemSetting setting;
  setting.Key = "site_name";
  ASSERT_TRUE(orm::Insert(*db, setting).has_value());
  auto settingBack = orm::First<SystemSetting>(*db, "`key` = ?", {"site_name"});
  ASSERT_TRUE(settingBack.has_value());
  EXPECT_EQ(settingBack->GroupName, "general");

  // The counterpart to the cases above: a zero Status in an operation log has a meaning of its own
  // and must be stored as 0, not replaced by a default.
  OperationLog failed;
  failed.Action = "login";
  failed.Status = 0;
  ASSERT_TRUE(orm::Insert(*db, failed).has_value());
  auto failedBack = orm::First<OperationLog>(*db, "id = ?", {failed.ID});
  ASSERT_TRUE(failedBack.has_value());
  EXPECT_EQ(failedBack->Status, 0);

  // Rows written by plain SQL get the same defaults from the file itself; "general" is text, not a name.
  Script(*db,
         "INSERT INTO system_settings (key) VALUES ('plain');"
         "INSERT INTO files (project_id, user_id, filename, stored_path, size) VALUES (1, 1, 'b', 'p', 1);"
         "INSERT INTO roles (name, code) VALUES ('plain', 'plain');");
  EXPECT_EQ(One(*db, "SELECT group_name FROM system_settings WHERE key = 'plain'"), "general");
  // Joins four columns into one text: storage type 1, visibility 1, status 1 and download count 0
  // give "1110".
  EXPECT_EQ(One(*db, "SELECT storage_type || visibility || status || download_count FROM files WHERE filename = 'b'"),
            "1110");
  // is_system defaults to false, which SQLite stores as 0, and status to 1, hence "01".
  EXPECT_EQ(One(*db, "SELECT is_system || status FROM roles WHERE code = 'plain'"), "01");
}

TEST(MigrateJsonForm, KeysFollowTheFieldsAndAssociationsAppearOnlyWhenLoaded) {
  User user;
  Role role;
  role.Permissions.push_back(Permission{7, "用户列表", "user:list", "user", "", {}});
  File file;
  struct Case {
    const char* name;
    boost::json::value json;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> userKeys = {
      "id",           "username",      "email",         "role_id",       "status",
      "storage_used", "storage_limit", "last_login_at", "last_login_ip", "created_at",
      "updated_at"};
  const std::vector<std::string> roleKeys = {"id",        "name",   "code",       "description",
                                             "is_system", "status", "created_at", "updated_at"};
  std::vector<std::string> userWithRole = userKeys;
  // Index 4 places "role" directly after "role_id" and before "status". These positions must
  // follow the order in which ToJSON writes the keys.
  userWithRole.insert(userWithRole.begin() + 4, "role");
  std::vector<std::string> roleWithPermissions = roleKeys;
  // Index 6 puts "permissions" between "status" and "created_at".
  roleWithPermissions.insert(roleWithPermissions.begin() + 6, "permissions");
  // A copy, so that user itself stays without a role for the first case.
  User loaded = user;
  loaded.Role = role;
  File withProject = file;
  // An empty project is enough: the key depends on whether an association is set, not on what it
  // contains.
  withProject.Project = Project{};

  const Case cases[] = {
      {"user without role", ToJSON(user), userKeys},
      {"user with role", ToJSON(loaded), userWithRole},
      {"role without permissions", ToJSON(Role{}), roleKeys},
      {"role with permissions", ToJSON(role), roleWithPermissions},
      {"temporary link",
       ToJSON(TempLink{}),
       {"id", "file_id", "user_id", "token", "has_password", "max_count", "used_count", "expires_at", "created_at"}},
      {"file without project",
       ToJSON(file),
       {"id", "project_id", "user_id", "filename", "size", "mime_type", "md5", "storage_type", "visibility",
        "download_count", "status", "created_at", "updated_at", "deleted_at"}},
      {"file with project",
       ToJSON(withProject),
       {"id", "project_id", "user_id", "filename", "size", "mime_type", "md5", "storage_type", "visibility",
        "download_count", "status", "created_at", "updated_at", "deleted_at", "project"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Keys(c.json), c.keys) << c.name;

  // A time that was never set is sent as null and its key is kept, so clients see the same keys
  // for every user.
  EXPECT_TRUE(ToJSON(user).as_object().at("last_login_at").is_null());
  EXPECT_EQ(ToJSON(loaded).as_object().at("role").as_object().at("permissions").as_array().size(), 1u);
}

// Each secret field gets a recognizable value, and the JSON text is then searched for both field
// names and values. A secret sent under a different key would be found as well.
TEST(MigrateJsonForm, SecretsAreNeverSent) {
  User user;
  user.PasswordHash = "$2a$10$hash-of-the-password";
  APIKey key;
  key.AccessKey = "0123456789abcdef0123456789abcdef";
  key.SecretKey = "secret-key-of-the-signatures";
  Webhook hook;
  hook.Secret = "secret-of-the-callback";
  File file;
  file.StoredPath = "ab/cd/stored-blob-path";
  TempLink link;
  link.Password = "$2a$10$hash-of-the-link-password";
  link.HasPwd = true;

  const std::string texts[] = {boost::json::serialize(ToJSON(user)), boost::json::serialize(ToJSON(key)),
                               boost::json::serialize(ToJSON(hook)), boost::json::serialize(ToJSON(file)),
                               boost::json::serialize(ToJSON(link))};
  for (const std::string& text : texts) {
    // The quotes inside "\"password\"" and "\"secret\"" limit the match to a whole key or value;
    // without them, the permitted "has_password" would count as a hit. "hash-of" covers the user's
    // and the link's hash, and "secret-" covers the signing key and the callback secret.
    for (const char* hidden : {"password_hash", "secret_key", "\"secret\"", "stored_path", "\"password\"", "hash-of",
                               "secret-", "stored-blob"}) {
      EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << " in " << text;
    }
  }
  // The flag and the access key must still be sent, so the search above cannot pass merely because
  // the objects came out empty.
  EXPECT_EQ(ToJSON(link).as_object().at("has_password"), boost::json::value(true));
  EXPECT_EQ(ToJSON(key).as_object().at("access_key"), boost::json::value(key.AccessKey));
}

TEST(MigrateJsonForm, TimesAreStoredAndSentAsTheyCame) {
  testutil::TempDir dir;
  auto db = OpenMigrated(dir);

  // A time made at a whole second carries no fraction, neither in the file nor in the answer.
  Role role;
  role.Name = "r";
  role.Code = "r";
  role.CreatedAt = InLocalZone(1740809109);  // 2025-03-01 06:05:09 UTC
  ASSERT_TRUE(orm::Insert(*db, role).has_value());
  const std::string stored = One(*db, "SELECT created_at FROM roles WHERE code = 'r'");
  // Only the seconds are fixed at 09, since the local zone of the machine decides the hour and may
  // shift the date or minutes. The file separates date and time with a space and has a numeric
  // offset.
  EXPECT_TRUE(std::regex_match(stored, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:09[+-]\d\d:\d\d)"))) << stored;
  auto back = orm::First<Role>(*db, "code = ?", {"r"});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->CreatedAt, role.CreatedAt);
  const std::string sent(ToJSON(*back).as_object().at("created_at").as_string());
  // The JSON form uses "T" as separator and may end in Z, which is what a machine running in UTC
  // produces.
  EXPECT_TRUE(std::regex_match(sent, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:09(Z|[+-]\d\d:\d\d))"))) << sent;

  // The database clock writes UTC without an offset; it reads back as UTC and is sent with Z.
  APIKey key;
  key.UserID = 1;
  key.AccessKey = "0123456789abcdef0123456789abcdef";
  key.SecretKey = "s";
  ASSERT_TRUE(orm::Insert(*db, key).has_value());
  ASSERT_TRUE(
      orm::Exec(*db, "UPDATE api_keys SET last_used_at = CURRENT_TIMESTAMP WHERE id = ?", {key.ID}).has_value());
  auto used = orm::First<APIKey>(*db, "id = ?", {key.ID});
  ASSERT_TRUE(used.has_value());
  ASSERT_TRUE(used->LastUsedAt.has_value());
  EXPECT_EQ(used->LastUsedAt->offset, 0);
  // Ten minutes leave room for a slow run but not for a wrong zone: reading the UTC text as local
  // time at +08:00 would be off by 28800 seconds.
  EXPECT_LT(std::llabs(used->LastUsedAt->sec - Now().sec), 600);
  const std::string usedSent(ToJSON(*used).as_object().at("last_used_at").as_string());
  EXPECT_TRUE(std::regex_match(usedSent, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << usedSent;
}
