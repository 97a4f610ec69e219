/*
 * Tests the project service on real repositories, a migrated SQLite file and a blob folder, then
 * the HTTP handlers on top of the same fixture. Service calls name the caller and pass
 * administrator rights as a flag; handler calls send a method, path, user and role through an
 * engine. Results are checked in the stored rows, the storage counters and the files on disk as
 * well as in the returned values. The handler tests also check the operation log, which holds
 * successful changes and creations the service refused, but no reads and none of the other
 * refusals tried here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/caller.hpp"
#include "apperr/apperr.hpp"
#include "config/config.hpp"
#include "controller/project.hpp"
#include "http/engine.hpp"
#include "middleware/auth.hpp"
#include "repository/file.hpp"
#include "repository/orm.hpp"
#include "repository/project.hpp"
#include "repository/system.hpp"
#include "repository/user.hpp"
#include "service/folder_blob_store.hpp"
#include "service/project.hpp"
#include "service/services.hpp"
#include "support/app_parts.hpp"
#include "support/request_context.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "utils/text.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::api;
using namespace corvessa::middleware;
using namespace corvessa::controller;
namespace json = boost::json;
using testutil::BodyObject;
using testutil::Keys;
using testutil::MakeContext;
using testutil::Serve;

namespace {

// n counts copies of piece, not bytes: 100 copies of a three-byte character give 300 bytes, which
// the name length test relies on.
std::string Repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

class ProjectFixture : public ::testing::Test {
 protected:
  // Alice and Bob are created alike; nothing stored makes Bob an administrator. Where a test calls
  // him one, it passes the flag or role with that call.
  ProjectFixture()
      : db(testutil::OpenMigrated(dir, true)),
        projectRepo(std::make_shared<ProjectRepo>(db)),
        fileRepo(std::make_shared<FileRepo>(db)),
        linkRepo(std::make_shared<TempLinkRepo>(db)),
        userRepo(std::make_shared<UserRepo>(db)),
        settingRepo(std::make_shared<SettingRepo>(db)) {
    // The storage root has to be set before the next two lines, because the blob store is built
    // from it and the service is handed cfg.
    cfg.Storage.Root = dir / "storage";
    blobs = std::make_shared<FolderBlobStore>(cfg.Storage.Root);
    svc = std::make_shared<ProjectService>(cfg, projectRepo, fileRepo, linkRepo, userRepo, settingRepo, blobs);
    alice = MakeUser("alice");
    bob = MakeUser("bob");
  }

  std::uint64_t MakeUser(const std::string& name) {
    User u;
    u.Username = name;
    u.Email = name + "@example.com";
    u.PasswordHash = "x";
    u.RoleID = 3;
    EXPECT_TRUE(userRepo->Create(u)) << name;
    return u.ID;
  }

  // Reads the row again, so a test sees what was stored and not merely what the service returned.
  // A missing row fails the test and yields an empty Project, which lets the remaining checks run.
  Project Stored(std::uint64_t id) {
    auto p = projectRepo->FindByID(id);
    EXPECT_TRUE(p.has_value()) << id;
    return p.value_or(Project{});
  }

  std::int64_t UserUsed(std::uint64_t id) {
    auto u = userRepo->FindByID(id);
    EXPECT_TRUE(u.has_value()) << id;
    return u ? u->StorageUsed : -1;
  }

  // The limit of 1000 is a positive request and so is stored as it is; passing 0 asks the service
  // to apply the default limit.
  Project MustCreate(std::uint64_t owner, const std::string& name, std::int64_t limit = 1000) {
    auto p = svc->Create(owner, name, "", limit);
    EXPECT_TRUE(p.has_value()) << name << ": " << (p ? "" : p.error().What());
    return p.value_or(Project{});
  }

  // A file record with its blob on disk (written once per stored path). Active files are counted in the
  // owner's and the project's counters, as an upload would have done; a trashed one is taken out again,
  // as moving it to the recycle bin does.
  File AddFile(const Project& p, const std::string& name, std::int64_t size, const std::string& md5,
               bool trashed = false) {
    File f;
    f.ProjectID = p.ID;
    f.UserID = p.UserID;
    f.Filename = name;
    f.MD5 = md5;
    // The path is derived from the MD5 string alone, so two records given the same string share
    // one blob. The delete tests build shared content this way.
    f.StoredPath = BlobStore::StoredPathOf(md5);
    f.Size = size;
    f.MimeType = "text/plain";
    EXPECT_TRUE(fileRepo->Create(f)) << name;
    const std::filesystem::path blob = blobs->Where(f.StoredPath);
    std::filesystem::create_directories(blob.parent_path());
    // The content is only the file name. It need not match size or md5, since the counters are fed
    // from the size argument.
    std::ofstream(blob) << name;
    if (trashed) {
      EXPECT_TRUE(fileRepo->SoftDelete(f.ID));
      f.Status = 2;
    } else {
      EXPECT_TRUE(userRepo->UpdateStorageUsed(p.UserID, size));
      EXPECT_TRUE(projectRepo->UpdateStorageUsed(p.ID, size));
    }
    return f;
  }

  std::uint64_t AddLink(const File& f, const std::string& token) {
    TempLink l;
    l.FileID = f.ID;
    l.UserID = f.UserID;
    l.Token = token;
    // The link expires the moment it is made, so the delete tests also show that removal does not
    // depend on a link still being valid.
    l.ExpiresAt = Now();
    EXPECT_TRUE(linkRepo->Create(l)) << token;
    return l.ID;
  }

  // Counts rows directly, expired links included. A failed query gives -1, so it cannot pass for a
  // file without links.
  std::int64_t LinksOf(std::uint64_t fileID) {
    return orm::Count<TempLink>(*db, "file_id = ?", {fileID}).value_or(-1);
  }

  void SetSetting(const std::string& key, const std::optional<std::string>& value) {
    // A given value is written with UPDATE, which does not bring back a deleted row. After a call
    // with nullopt, later values for that key in the same database have no effect.
    if (value)
      ASSERT_TRUE(orm::Write(*db, "UPDATE system_settings SET value = ? WHERE `key` = ?", {*value, key}));
    else
      ASSERT_TRUE(orm::Write(*db, "DELETE FROM system_settings WHERE `key` = ?", {key}));
  }

  // Declaration order matters: the constructor's initialisers need dir before db and db before the
  // repositories, and destruction runs the other way, so the directory goes last.
  testutil::TempDir dir;
  Config cfg;
  std::shared_ptr<Database> db;
  std::shared_ptr<ProjectRepo> projectRepo;
  std::shared_ptr<FileRepo> fileRepo;
  std::shared_ptr<TempLinkRepo> linkRepo;
  std::shared_ptr<UserRepo> userRepo;
  std::shared_ptr<SettingRepo> settingRepo;
  std::shared_ptr<BlobStore> blobs;
  std::shared_ptr<ProjectService> svc;
  std::uint64_t alice = 0, bob = 0;
};

const std::string kNameRule = "项目名称不能为空且不超过100字符";
constexpr std::int64_t kFiveGiB = 5368709120;

}  // namespace

// ---- service ----

using ProjectServiceTest = ProjectFixture;

TEST_F(ProjectServiceTest, NameLengthCountsCharactersNotBytes) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"", false},
      {Repeat("项", 100), true},         // 300 bytes
      {Repeat("项", 101), false},
      {Repeat("a", 100), true},
      {Repeat("a", 101), false},
      {Repeat("😀", 100), true},         // 400 bytes
      {Repeat("a", 99) + "项目", false},  // 101 characters, mixed widths
      // Stray bytes count one each, so malformed text cannot pass for a shorter name.
      {Repeat("\xe9", 101), false},
  };
  // Counts the accepted names. Comparing it with Alice's stored projects at the end shows that a
  // refused name left no row.
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name.size());
    auto p = svc->Create(alice, tc.name, "d", 0);
    if (tc.ok) {
      ASSERT_TRUE(p.has_value()) << p.error().What();
      EXPECT_EQ(Stored(p->ID).Name, tc.name);
      ++n;
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().What(), kNameRule);
    }
  }
  EXPECT_EQ(projectRepo->ListByUser(alice)->size(), static_cast<std::size_t>(n));
}

TEST_F(ProjectServiceTest, CreateStoresNameUntrimmedEnabledAndEmpty) {
  auto p = svc->Create(alice, "  报告 ", "季度", 4096);
  ASSERT_TRUE(p.has_value());
  const Project s = Stored(p->ID);
  // The spaces at both ends survive: the service does not trim the name before storing it.
  EXPECT_EQ(s.Name, "  报告 ");
  EXPECT_EQ(s.Description, "季度");
  EXPECT_EQ(s.UserID, alice);
  EXPECT_EQ(s.Status, 1);
  EXPECT_EQ(s.StorageUsed, 0);
  EXPECT_EQ(s.StorageLimit, 4096);
  EXPECT_EQ(p->ID, s.ID);
}

// A requested limit above 0 is taken as it is; otherwise the setting decides. The setting is read
// like a number at the start of text: leading blanks and a plus sign are accepted and the rest is
// ignored, so " +2048 bytes" gives 2048. Zero, negative, unreadable, empty, too large and missing
// values fall back to 5 GiB.
TEST_F(ProjectServiceTest, DefaultLimitComesFromTheSetting) {
  const struct {
    std::optional<std::string> setting;  // nullopt: no such row
    std::int64_t requested;
    std::int64_t want;
  } cases[] = {
      {"1048576", 0, 1048576},
      {"1048576", -5, 1048576},
      {" +2048 bytes", 0, 2048},
      {"\t77", 0, 77},
      {"0", 0, kFiveGiB},
      {"-10", 0, kFiveGiB},
      {"many", 0, kFiveGiB},
      {"", 0, kFiveGiB},
      {"99999999999999999999", 0, kFiveGiB},
      // A positive request wins, without an upper bound.
      {"1048576", 7, 7},
      {"1048576", INT64_MAX, INT64_MAX},
      {std::nullopt, 0, kFiveGiB},  // last: the row stays gone
  };
  int i = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.setting.value_or("<missing>") + " / " + std::to_string(tc.requested));
    SetSetting("default_project_limit", tc.setting);
    // A counter in the name keeps the projects apart, since a second project of the same name
    // would be refused for Alice.
    auto p = svc->Create(alice, "limit-" + std::to_string(++i), "", tc.requested);
    ASSERT_TRUE(p.has_value()) << p.error().What();
    EXPECT_EQ(Stored(p->ID).StorageLimit, tc.want);
  }
}

TEST_F(ProjectServiceTest, SeededDefaultIsFiveGiB) {
  EXPECT_EQ(MustCreate(alice, "p", 0).StorageLimit, kFiveGiB);
}

TEST_F(ProjectServiceTest, NamesAreUniquePerOwner) {
  MustCreate(alice, "文档");
  auto again = svc->Create(alice, "文档", "", 0);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(apperr::ErrProjectExists));
  // Another owner, or another letter case, is another name.
  EXPECT_TRUE(svc->Create(bob, "文档", "", 0).has_value());
  MustCreate(alice, "Docs");
  EXPECT_TRUE(svc->Create(alice, "docs", "", 0).has_value());
  // Three are left: 文档, Docs and docs. The refused second 文档 added none, and Bob's belongs to his
  // own list.
  EXPECT_EQ(projectRepo->ListByUser(alice)->size(), 3u);
}

TEST_F(ProjectServiceTest, GetChecksOwnershipUnlessAdministrator) {
  const Project mine = MustCreate(alice, "mine");
  EXPECT_EQ(svc->Get(alice, mine.ID, false)->Name, "mine");
  // A project that does not exist is reported as not found whether or not the caller is an
  // administrator, while an existing one of another owner is forbidden; administrator rights lift
  // the second refusal but not the first.
  EXPECT_TRUE(svc->Get(bob, mine.ID, false).error().Is(apperr::ErrForbidden));
  EXPECT_EQ(svc->Get(bob, mine.ID, true)->UserID, alice);
  EXPECT_TRUE(svc->Get(alice, mine.ID + 100, false).error().Is(apperr::ErrNotFound));
  EXPECT_TRUE(svc->Get(alice, mine.ID + 100, true).error().Is(apperr::ErrNotFound));
}

// An empty string or a limit of 0 or less means "not given" here. A description can therefore not
// be cleared through the service, although the repository's own Update would write an empty one.
TEST_F(ProjectServiceTest, UpdateTakesOnlyGivenValues) {
  const Project p = MustCreate(alice, "p", 1000);
  ASSERT_TRUE(svc->Update(alice, p.ID, false, "p", "desc", 0));
  // Moves the counter by a separate path, so that the updates that follow have a nonzero value
  // they could damage.
  ASSERT_TRUE(projectRepo->UpdateStorageUsed(p.ID, 600));

  // Nothing given: the stored values stay, the counter included.
  auto same = svc->Update(alice, p.ID, false, "", "", 0);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->Name, "p");
  EXPECT_EQ(same->Description, "desc");
  EXPECT_EQ(same->StorageLimit, 1000);
  const Project s = Stored(p.ID);
  EXPECT_EQ(s.Description, "desc");
  EXPECT_EQ(s.StorageLimit, 1000);
  EXPECT_EQ(s.StorageUsed, 600);

  // A negative limit is ignored; one below the used space is accepted. Renaming knows no length rule.
  EXPECT_EQ(svc->Update(alice, p.ID, false, "", "", -1)->StorageLimit, 1000);
  // 150 characters, which Create would refuse; Update accepts them.
  const std::string longName = Repeat("名", 150);
  auto changed = svc->Update(alice, p.ID, false, longName, "新的", 10);
  ASSERT_TRUE(changed.has_value()) << changed.error().What();
  const Project after = Stored(p.ID);
  EXPECT_EQ(after.Name, longName);
  EXPECT_EQ(after.Description, "新的");
  EXPECT_EQ(after.StorageLimit, 10);
  EXPECT_EQ(after.StorageUsed, 600);
  EXPECT_EQ(changed->StorageUsed, 600);
}

TEST_F(ProjectServiceTest, UpdateNameChecksTheOwnersNames) {
  const Project a = MustCreate(alice, "a");
  MustCreate(alice, "taken");
  MustCreate(bob, "bobs");
  // Its own current name needs no check.
  EXPECT_TRUE(svc->Update(alice, a.ID, false, "a", "", 0).has_value());
  EXPECT_TRUE(svc->Update(alice, a.ID, false, "taken", "", 0).error().Is(apperr::ErrProjectExists));
  EXPECT_EQ(Stored(a.ID).Name, "a");
  // Bob's names do not count for Alice's project, even when Bob (an administrator) renames it...
  EXPECT_TRUE(svc->Update(bob, a.ID, true, "bobs", "", 0).has_value());
  EXPECT_EQ(Stored(a.ID).Name, "bobs");
  // ...but Alice's own names do.
  EXPECT_TRUE(svc->Update(bob, a.ID, true, "taken", "", 0).error().Is(apperr::ErrProjectExists));
  // Without administrator rights Bob may not touch it at all.
  EXPECT_TRUE(svc->Update(bob, a.ID, false, "x", "", 0).error().Is(apperr::ErrForbidden));
  EXPECT_TRUE(svc->Update(alice, a.ID + 100, false, "x", "", 0).error().Is(apperr::ErrNotFound));
  EXPECT_EQ(Stored(a.ID).Name, "bobs");
}

TEST_F(ProjectServiceTest, DeleteCascadesAndKeepsSharedBlobs) {
  const Project doomed = MustCreate(alice, "doomed");
  const Project kept = MustCreate(alice, "kept");
  const Project bobs = MustCreate(bob, "bobs");
  // One string per way a blob can be held: together with Bob's project, by one active file, by a
  // trashed file alone, and by two records of the same project. Of these four, the first alone
  // still has a user after the delete.
  const std::string shared(32, 'a'), own(32, 'b'), trashedOnly(32, 'c'), twice(32, 'd');
  const File f1 = AddFile(doomed, "shared.txt", 100, shared);
  const File f2 = AddFile(doomed, "own.txt", 50, own);
  const File f3 = AddFile(doomed, "old.txt", 30, trashedOnly, /*trashed=*/true);
  const File f4 = AddFile(doomed, "twice-1.txt", 5, twice);
  const File f5 = AddFile(doomed, "twice-2.txt", 5, twice, /*trashed=*/true);
  const File other = AddFile(bobs, "bob-shared.txt", 100, shared);
  const File sibling = AddFile(kept, "sibling.txt", 20, std::string(32, 'e'));
  AddLink(f1, "t1");
  AddLink(f3, "t3");
  AddLink(other, "t-other");
  // 175 for Alice: the two trashed files, 30 and 5, are not counted. Deleting the project takes
  // off 155 and leaves the 20 of sibling.txt.
  ASSERT_EQ(UserUsed(alice), 100 + 50 + 5 + 20);
  ASSERT_EQ(UserUsed(bob), 100);

  // Bob, an administrator, deletes Alice's project: Alice's counter goes down, not his.
  ASSERT_TRUE(svc->Delete(bob, doomed.ID, true));

  EXPECT_TRUE(projectRepo->FindByID(doomed.ID).error().IsNotFound());
  EXPECT_TRUE(fileRepo->ListByProject(doomed.ID)->empty());
  // Trashed files are in the list as well: removing a project must not leave records or links
  // behind in the recycle bin.
  for (const File& f : {f1, f2, f3, f4, f5}) {
    SCOPED_TRACE(f.Filename);
    EXPECT_TRUE(fileRepo->FindByID(f.ID).error().IsNotFound());
    EXPECT_EQ(LinksOf(f.ID), 0);
  }
  // Only the active files were still counted; the trashed ones left the counter earlier.
  EXPECT_EQ(UserUsed(alice), 20);
  EXPECT_EQ(UserUsed(bob), 100);

  EXPECT_TRUE(blobs->Exists(f1.StoredPath)) << "still used by Bob's file";
  EXPECT_FALSE(blobs->Exists(f2.StoredPath));
  EXPECT_FALSE(blobs->Exists(f3.StoredPath)) << "a blob only the recycle bin held";
  // Two records pointed here, one active and one trashed. Both belonged to the deleted project, so
  // neither may keep the blob.
  EXPECT_FALSE(blobs->Exists(f4.StoredPath));

  // Everything outside the project is untouched.
  EXPECT_TRUE(fileRepo->FindByID(other.ID).has_value());
  EXPECT_EQ(LinksOf(other.ID), 1);
  EXPECT_TRUE(fileRepo->FindByID(sibling.ID).has_value());
  EXPECT_TRUE(blobs->Exists(sibling.StoredPath));
  EXPECT_EQ(Stored(kept.ID).StorageUsed, 20);
  EXPECT_EQ(Stored(bobs.ID).StorageUsed, 100);

  // Once the last record goes with its own project, so does the shared blob.
  ASSERT_TRUE(svc->Delete(bob, bobs.ID, false));
  EXPECT_FALSE(blobs->Exists(f1.StoredPath));
  EXPECT_EQ(UserUsed(bob), 0);
}

TEST_F(ProjectServiceTest, DeleteRefusedLeavesEverything) {
  const Project p = MustCreate(alice, "p");
  const File f = AddFile(p, "a.txt", 10, std::string(32, 'f'));
  AddLink(f, "tok");
  // Both refusals come first, then one look at each thing a delete would touch: row, file, link,
  // blob and counter. A rights check made after part of the work would show here.
  EXPECT_TRUE(svc->Delete(bob, p.ID, false).error().Is(apperr::ErrForbidden));
  EXPECT_TRUE(svc->Delete(alice, p.ID + 100, false).error().Is(apperr::ErrNotFound));
  EXPECT_EQ(Stored(p.ID).Name, "p");
  EXPECT_TRUE(fileRepo->FindByID(f.ID).has_value());
  EXPECT_EQ(LinksOf(f.ID), 1);
  EXPECT_TRUE(blobs->Exists(f.StoredPath));
  EXPECT_EQ(UserUsed(alice), 10);
}

TEST_F(ProjectServiceTest, DeleteToleratesAMissingBlob) {
  const Project p = MustCreate(alice, "p");
  const File f = AddFile(p, "a.txt", 10, std::string(32, '1'));
  // The blob is gone before the delete starts. The project row and the owner's counter must still
  // be cleaned up, so a lost blob cannot block the removal.
  ASSERT_TRUE(blobs->Remove(f.StoredPath));
  ASSERT_TRUE(svc->Delete(alice, p.ID, false));
  EXPECT_TRUE(projectRepo->FindByID(p.ID).error().IsNotFound());
  EXPECT_EQ(UserUsed(alice), 0);
}

// ---- handlers ----

namespace {

class ProjectHandlersTest : public ProjectFixture {
 protected:
  // The base class is built first, so cfg, db and svc are ready here. services also needs parts,
  // and the controller is given a plain pointer to services, so parts, services and ctl must stay
  // declared in this order.
  ProjectHandlersTest()
      : services(cfg, db, parts.log, parts.tokens), ctl(std::make_shared<ProjectController>(&services, svc)) {
    // Placed before each handler, it takes the part of the token check; Call supplies the user and
    // role for the request.
    const http::Handler fakeAuth = testutil::FakeAuth();
    engine.Handle("POST", "/api/v1/projects", {fakeAuth, [this](http::Context& c) { ctl->Create(c); }});
    engine.Handle("GET", "/api/v1/projects", {fakeAuth, [this](http::Context& c) { ctl->List(c); }});
    engine.Handle("GET", "/api/v1/projects/:id", {fakeAuth, [this](http::Context& c) { ctl->Get(c); }});
    engine.Handle("PUT", "/api/v1/projects/:id", {fakeAuth, [this](http::Context& c) { ctl->Update(c); }});
    engine.Handle("DELETE", "/api/v1/projects/:id", {fakeAuth, [this](http::Context& c) { ctl->Delete(c); }});
  }

  using Answer = testutil::Answer;
  // The role defaults to an ordinary user, and the role sent with the request decides the rights:
  // Bob can be "admin" in one call and a plain user in the next.
  Answer Call(const std::string& method, const std::string& target, std::uint64_t user,
              std::optional<std::string> body = std::nullopt, const std::string& role = "user") {
    return testutil::CallAs(engine, method, target, user, std::move(body), role);
  }

  std::vector<OperationLog> OpLogs() {
    // Ordered by id, so entries come back in the order they were written and tests can address
    // them by index.
    auto rows = orm::Find<OperationLog>(*db, orm::Query{"", {}, "id ASC"});
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<OperationLog>{});
  }

  // Keeps the order of the answer, so comparisons also cover the newest-first sorting.
  static std::vector<std::string> Names(const json::object& body) {
    std::vector<std::string> names;
    for (const auto& p : body.at("data").at("list").as_array()) names.emplace_back(p.at("name").as_string());
    return names;
  }

  testutil::AppParts parts;
  Services services;
  std::shared_ptr<ProjectController> ctl;
  http::Engine engine;
};

}  // namespace

using ProjectHandlers = ProjectHandlersTest;

TEST_F(ProjectHandlers, CreateGetUpdateDeleteAnswerAndLog) {
  auto created = Call("POST", "/api/v1/projects", alice, R"({"name":"相册","description":"d","storage_limit":0})");
  ASSERT_EQ(created.status, 200) << json::serialize(created.body);
  EXPECT_EQ(created.body.at("code"), 0);
  EXPECT_EQ(created.body.at("message"), "success");
  const json::object& data = created.body.at("data").as_object();
  // Compared as a sequence, so a renamed, missing, extra or reordered field fails the check.
  EXPECT_EQ(Keys(data), (std::vector<std::string>{"id", "user_id", "name", "description", "storage_used",
                                                  "storage_limit", "status", "created_at", "updated_at"}));
  EXPECT_EQ(data.at("user_id").to_number<std::uint64_t>(), alice);
  EXPECT_EQ(data.at("name"), "相册");
  EXPECT_EQ(data.at("storage_limit").to_number<std::int64_t>(), kFiveGiB);
  EXPECT_EQ(data.at("status"), 1);
  const std::uint64_t id = data.at("id").to_number<std::uint64_t>();
  const std::string path = "/api/v1/projects/" + std::to_string(id);

  auto got = Call("GET", path, alice);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body.at("data").at("id").to_number<std::uint64_t>(), id);
  // An administrator reads anyone's project.
  EXPECT_EQ(Call("GET", path, bob, std::nullopt, "admin").status, 200);

  // An empty object is a valid update that changes nothing, yet it still gets a log entry, the
  // second one in the table below.
  auto updated = Call("PUT", path, alice, "{}");
  ASSERT_EQ(updated.status, 200) << json::serialize(updated.body);
  EXPECT_EQ(updated.body.at("data").at("name"), "相册");
  EXPECT_EQ(updated.body.at("data").at("description"), "d");
  auto renamed = Call("PUT", path, bob, R"({"name":"照片","storage_limit":2048})", "super_admin");
  ASSERT_EQ(renamed.status, 200) << json::serialize(renamed.body);
  EXPECT_EQ(renamed.body.at("data").at("name"), "照片");
  EXPECT_EQ(renamed.body.at("data").at("storage_limit"), 2048);
  EXPECT_EQ(renamed.body.at("data").at("user_id").to_number<std::uint64_t>(), alice);

  auto deleted = Call("DELETE", path, alice);
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body.at("code"), 0);
  EXPECT_EQ(deleted.body.at("message"), "项目已删除");
  EXPECT_FALSE(deleted.body.contains("data"));
  EXPECT_TRUE(projectRepo->FindByID(id).error().IsNotFound());

  // Four changes, four entries; the two reads add none. The user is the one who acted, so Bob
  // appears for his rename of Alice's project, and that entry carries the new name.
  const struct {
    std::string action;
    std::uint64_t user;
    std::string name;
  } want[] = {
      {"create", alice, "相册"},
      {"update", alice, "相册"},
      {"update", bob, "照片"},
      {"delete", alice, "照片"},  // the name it had before the deletion
  };
  const auto logs = OpLogs();
  ASSERT_EQ(logs.size(), std::size(want));
  for (std::size_t i = 0; i < logs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(logs[i].Action, want[i].action);
    EXPECT_EQ(logs[i].ResourceType, "project");
    EXPECT_EQ(logs[i].ResourceID, id);
    EXPECT_EQ(logs[i].ResourceName, want[i].name);
    EXPECT_EQ(logs[i].UserID, std::optional<std::uint64_t>(want[i].user));
    EXPECT_EQ(logs[i].Status, 1);
    EXPECT_EQ(logs[i].ErrorMessage, "");
  }
  EXPECT_EQ(logs[0].RequestMethod, "POST");
  EXPECT_EQ(logs[3].RequestPath, path);
}

TEST_F(ProjectHandlers, FailedCreateIsLoggedWithTheRequestedName) {
  MustCreate(alice, "dup");
  // Both bodies pass binding and are refused by the service, which is what makes them appear in
  // the log. The id is 0 because no project came to be, and the entry keeps the message sent to
  // the caller.
  const struct {
    std::string body;
    std::string name;  // as the log entry records it
    std::string message;
  } cases[] = {
      {R"({"name":"dup"})", "dup", apperr::ErrProjectExists.What()},
      {R"({"name":")" + Repeat("长", 101) + R"("})", Repeat("长", 101), kNameRule},
  };
  for (const auto& tc : cases) {
    auto a = Call("POST", "/api/v1/projects", alice, tc.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body.at("code"), 1);
    EXPECT_EQ(std::string(a.body.at("message").as_string()), tc.message);
  }
  const auto logs = OpLogs();
  // Exactly one entry per request: MustCreate called the service directly and left none, so the
  // entries come from the layer above it.
  ASSERT_EQ(logs.size(), std::size(cases));
  for (std::size_t i = 0; i < logs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(logs[i].Action, "create");
    EXPECT_EQ(logs[i].ResourceType, "project");
    EXPECT_EQ(logs[i].ResourceID, 0u);
    EXPECT_EQ(logs[i].ResourceName, cases[i].name);
    EXPECT_EQ(logs[i].Status, 0);
    EXPECT_EQ(logs[i].ErrorMessage, cases[i].message);
  }
}

TEST_F(ProjectHandlers, RefusalsAnswer400AndLogNothing) {
  const Project mine = MustCreate(alice, "mine");
  MustCreate(alice, "other");
  const std::string minePath = "/api/v1/projects/" + std::to_string(mine.ID);
  const std::string missingPath = "/api/v1/projects/" + std::to_string(mine.ID + 100);
  const struct {
    std::string method, target;
    std::optional<std::string> body;
    std::uint64_t user;
    std::string want;  // the message, or its beginning when it ends with "…"
    std::string role = "user";
  } cases[] = {
      // Binding failures never reach the service, so not even a failed creation is logged.
      {"POST", "/api/v1/projects", R"({"description":"x"})", alice, "参数错误: 字段 name 为必填项"},
      {"POST", "/api/v1/projects", R"({"name":""})", alice, "参数错误: 字段 name 为必填项"},
      {"POST", "/api/v1/projects", "[]", alice, "参数错误: 请求体必须是JSON对象"},
      {"POST", "/api/v1/projects", R"({"name":"x","storage_limit":"big"})", alice, "参数错误: 字段 storage_limit …"},
      {"GET", "/api/v1/projects/abc", std::nullopt, alice, "无效的资源ID"},
      {"GET", minePath, std::nullopt, bob, apperr::ErrForbidden.What()},
      {"GET", missingPath, std::nullopt, alice, apperr::ErrNotFound.What(), "admin"},
      {"PUT", "/api/v1/projects/0", "{}", alice, "无效的资源ID"},
      {"PUT", minePath, "{", alice, "参数错误: JSON格式错误…"},
      {"PUT", minePath, R"({"name":"other"})", alice, apperr::ErrProjectExists.What()},
      {"PUT", minePath, R"({"name":"other"})", bob, apperr::ErrProjectExists.What(), "super_admin"},
      {"PUT", minePath, R"({"description":"x"})", bob, apperr::ErrForbidden.What()},
      {"PUT", missingPath, "{}", alice, apperr::ErrNotFound.What()},
      {"DELETE", "/api/v1/projects/-1", std::nullopt, alice, "无效的资源ID"},
      {"DELETE", minePath, std::nullopt, bob, apperr::ErrForbidden.What()},
      {"DELETE", missingPath, std::nullopt, alice, apperr::ErrNotFound.What()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target + " " + tc.body.value_or("") + " as " + std::to_string(tc.user));
    auto a = Call(tc.method, tc.target, tc.user, tc.body, tc.role);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body.at("code"), 1);
    const std::string msg(a.body.at("message").as_string());
    // The ellipsis takes three bytes in UTF-8, so its length is taken from the string itself and
    // cut off before comparing the beginning.
    if (tc.want.ends_with("…"))
      EXPECT_TRUE(msg.starts_with(tc.want.substr(0, tc.want.size() - std::string("…").size()))) << msg;
    else
      EXPECT_EQ(msg, tc.want);
  }
  EXPECT_TRUE(OpLogs().empty());
  const Project s = Stored(mine.ID);
  EXPECT_EQ(s.Name, "mine");
  EXPECT_EQ(s.Description, "");
}

TEST_F(ProjectHandlers, ListShowsEveryoneOnlyToAdministratorsAskingExactly) {
  MustCreate(alice, "a-photos");
  MustCreate(alice, "a-docs");
  MustCreate(bob, "b-photos");
  // The whole list needs both an administrator role and the exact text true; TRUE and 1 fall back
  // to the caller's own projects without an error. Keywords narrow whichever selection applies.
  const struct {
    std::string query;
    std::uint64_t user;
    std::string role;
    std::vector<std::string> want;  // newest first
  } cases[] = {
      {"", alice, "user", {"a-docs", "a-photos"}},
      {"?all=true", alice, "user", {"a-docs", "a-photos"}},
      {"?all=true", alice, "admin", {"b-photos", "a-docs", "a-photos"}},
      {"?all=true", bob, "super_admin", {"b-photos", "a-docs", "a-photos"}},
      {"?all=TRUE", bob, "admin", {"b-photos"}},
      {"?all=1", bob, "admin", {"b-photos"}},
      {"?all=true&keyword=photos", alice, "admin", {"b-photos", "a-photos"}},
      {"?keyword=photos", alice, "admin", {"a-photos"}},
      {"?keyword=none", alice, "user", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query + " " + tc.role);
    auto a = Call("GET", "/api/v1/projects" + tc.query, tc.user, std::nullopt, tc.role);
    ASSERT_EQ(a.status, 200) << json::serialize(a.body);
    EXPECT_EQ(Names(a.body), tc.want);
    // No selection here exceeds the page size of 20, so the total equals the number of names
    // shown.
    EXPECT_EQ(a.body.at("data").at("total"), static_cast<std::int64_t>(tc.want.size()));
    EXPECT_EQ(a.body.at("data").at("page"), 1);
    EXPECT_EQ(a.body.at("data").at("page_size"), 20);
  }

  // Paging counts the whole selection; the page is echoed as parsed.
  auto paged = Call("GET", "/api/v1/projects?all=true&page=2&page_size=2", bob, std::nullopt, "admin");
  ASSERT_EQ(paged.status, 200);
  // Newest first, the three projects are b-photos, a-docs and a-photos; with two to a page, the
  // second holds the oldest alone.
  EXPECT_EQ(Names(paged.body), std::vector<std::string>{"a-photos"});
  EXPECT_EQ(paged.body.at("data").at("total"), 3);
  EXPECT_EQ(paged.body.at("data").at("page"), 2);
  EXPECT_EQ(paged.body.at("data").at("page_size"), 2);
  // Out-of-range values are replaced, not refused: page 0 becomes 1, and a size of 101 becomes 20,
  // the same size as when none is given.
  auto clamped = Call("GET", "/api/v1/projects?page=0&page_size=101", alice);
  EXPECT_EQ(clamped.body.at("data").at("page"), 1);
  EXPECT_EQ(clamped.body.at("data").at("page_size"), 20);
  // Reading never writes the operation log.
  EXPECT_TRUE(OpLogs().empty());
}

TEST_F(ProjectHandlers, AdministratorDeletesAnotherUsersProject) {
  const Project p = MustCreate(alice, "theirs");
  const File f = AddFile(p, "a.txt", 40, std::string(32, '9'));
  auto a = Call("DELETE", "/api/v1/projects/" + std::to_string(p.ID), bob, std::nullopt, "admin");
  ASSERT_EQ(a.status, 200) << json::serialize(a.body);
  EXPECT_EQ(a.body.at("message"), "项目已删除");
  // The 40 bytes come off the owner's counter although Bob made the call; the log below names Bob,
  // because it records who acted.
  EXPECT_EQ(UserUsed(alice), 0);
  EXPECT_FALSE(blobs->Exists(f.StoredPath));
  const auto logs = OpLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Action, "delete");
  EXPECT_EQ(logs[0].UserID, std::optional<std::uint64_t>(bob));
  EXPECT_EQ(logs[0].ResourceID, p.ID);
  EXPECT_EQ(logs[0].ResourceName, "theirs");
}
