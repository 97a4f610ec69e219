// Storage that no quota used to see: the recycle bin (bounded by its owner's limit and by age), and a
// project's deletion racing uploads into it (one write, nothing left naming the project afterwards).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "support/file_api.hpp"

using namespace corvessa;
using testutil::Headers;
using testutil::IDOf;
namespace orm = corvessa::repository::orm;

namespace {

constexpr std::string_view kForbidden = "没有操作权限";  // the upload's answer for a project that is not there

void Trash(testutil::FileApi& api, const Headers& who, std::uint64_t id) {
  const auto r = api.Call("DELETE", "/api/v1/files/" + std::to_string(id), who);
  ASSERT_EQ(r.Code(), 0) << r.raw;
}

void SetUserLimit(testutil::FileApi& api, std::uint64_t user, std::int64_t limit) {
  const auto r = api.Call("PUT", "/api/v1/admin/users/" + std::to_string(user), api.admin,
                          boost::json::serialize(boost::json::object{{"storage_limit", limit}}));
  ASSERT_EQ(r.Code(), 0) << r.raw;
}

std::vector<std::uint64_t> TrashIDs(testutil::FileApi& api, const Headers& who, std::uint64_t project) {
  const auto r = api.Call("GET", "/api/v1/files?trash=true&page_size=100&project_id=" + std::to_string(project), who);
  EXPECT_EQ(r.Code(), 0) << r.raw;
  std::vector<std::uint64_t> ids;
  if (r.Code() == 0)
    for (const auto& f : r.Data().at("list").as_array()) ids.push_back(IDOf(f));
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string LogText(const std::filesystem::path& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

}  // namespace

// Trashing (through the JSON API) past the owner's limit erases the oldest entries of the recycle bin
// first, each told in the system log, until what is left fits.
TEST(RecycleBinBound, HoldsAtMostTheOwnersLimitOldestErasedFirst) {
  testutil::FileApi api;
  const Headers alice = api.AddUser("alice");
  SetUserLimit(api, api.UserID("alice"), 100);
  const std::uint64_t project = api.AddProject(alice, "p");

  struct Step {
    std::string content;
    std::vector<int> trashAfter;  // which of the uploads so far are in the recycle bin after this one is trashed
  };
  const std::vector<Step> steps{
      {std::string(40, 'a'), {0}},
      {std::string(40, 'b'), {0, 1}},     // 80 bytes: fits
      {std::string(50, 'c'), {1, 2}},     // 130: the oldest goes
      {std::string(100, 'd'), {3}},       // 190: everything older goes
  };
  std::vector<std::uint64_t> ids;
  std::vector<std::string> blobs;
  for (const Step& step : steps) {
    ids.push_back(IDOf(api.Upload(alice, project, "f" + std::to_string(ids.size()) + ".bin", step.content)));
    blobs.push_back(api.BlobPath(ids.back()));
    Trash(api, alice, ids.back());
    std::vector<std::uint64_t> want;
    for (int i : step.trashAfter) want.push_back(ids[static_cast<std::size_t>(i)]);
    EXPECT_EQ(TrashIDs(api, alice, project), want) << "after trashing " << ids.size() << " files";
  }
  for (std::size_t i = 0; i + 1 < blobs.size(); ++i) EXPECT_FALSE(std::filesystem::exists(blobs[i])) << i;
  EXPECT_TRUE(std::filesystem::exists(blobs.back()));
  EXPECT_EQ(api.UserUsed("alice"), 0);
  ASSERT_TRUE(api.server.SystemLogIdle(std::chrono::seconds(5)));
  EXPECT_EQ(api.Scalar("SELECT count(*) FROM system_logs WHERE message LIKE '%回收站%永久删除%'"), 3);
}

// The hourly sweep erases what stayed in the recycle bin longer than storage.trash_retention_days.
TEST(RecycleBinBound, EntriesPastTheRetentionAreErasedByTheSweep) {
  struct Case {
    std::string config;  // extra configuration
    int ageDays;
    bool erased;
  };
  const std::vector<Case> cases{
      {"", 29, false},
      {"", 31, true},
      {"storage:\n  trash_retention_days: 2\n", 1, false},
      {"storage:\n  trash_retention_days: 2\n", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config + " age " + std::to_string(c.ageDays));
    testutil::FileApi api(testutil::TestServerOptions{.extraConfig = c.config});
    const Headers alice = api.AddUser("alice");
    const std::uint64_t project = api.AddProject(alice, "p");
    const std::uint64_t id = IDOf(api.Upload(alice, project, "old.txt", "kept a while"));
    const std::string blob = api.BlobPath(id);
    Trash(api, alice, id);
    Time when = Now();
    when.sec -= static_cast<std::int64_t>(c.ageDays) * 24 * 3600;
    ASSERT_TRUE(orm::Exec(api.DB(), "UPDATE files SET deleted_at = ? WHERE id = ?", {when, id}));

    app::SweepStorage(api.server.app());

    EXPECT_EQ(TrashIDs(api, alice, project).size(), c.erased ? 0u : 1u);
    EXPECT_EQ(std::filesystem::exists(blob), !c.erased);
  }
}

// Uploads racing their project's deletion: each either goes with the project or is refused as an upload
// into a missing project; no record outlives the project and the owner's counter equals their files.
TEST(ProjectDeletion, UploadsRacingItLeaveNothingBehind) {
  testutil::FileApi api;
  const Headers alice = api.AddUser("alice");
  const std::string b = "----race-boundary";
  for (int round = 0; round < 6; ++round) {
    const std::uint64_t project = api.AddProject(alice, "race" + std::to_string(round));
    constexpr int kUploads = 8;
    std::vector<testutil::ApiAnswer> answers(kUploads);
    testutil::RunTogether(kUploads + 1, [&](int i) {
      if (i == kUploads) {
        const auto r = api.Call("DELETE", "/api/v1/projects/" + std::to_string(project), alice);
        EXPECT_EQ(r.Code(), 0) << r.raw;
        return;
      }
      const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"project_id\"\r\n\r\n" +
                               std::to_string(project) + "\r\n--" + b +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f" + std::to_string(i) +
                               ".txt\"\r\nContent-Type: text/plain\r\n\r\n" + std::string(1000 + i, 'x') +
                               std::to_string(round) + "\r\n--" + b + "--\r\n";
      Headers h = alice;
      h.emplace_back("Content-Type", "multipart/form-data; boundary=" + b);
      answers[static_cast<std::size_t>(i)] = testutil::CallApi(api.server, "POST", "/api/v1/files/upload", h, body);
    });
    for (const auto& a : answers)
      if (a.Code() != 0) EXPECT_EQ(a.Message(), kForbidden) << a.raw;
    ASSERT_EQ(api.Scalar("SELECT count(*) FROM files WHERE project_id NOT IN (SELECT id FROM projects)"), 0)
        << "round " << round;
    ASSERT_EQ(api.UserUsed("alice"),
              api.Scalar("SELECT COALESCE(SUM(size), 0) FROM files WHERE status = 1 AND user_id = ?",
                         {api.UserID("alice")}))
        << "round " << round;
  }
}

// Records left naming a missing project (by a server before deletions were one write) are reported at
// start, and removed with their bytes when start-up is asked to repair.
TEST(ProjectDeletion, StartUpReportsAndRepairsRowsOfMissingProjects) {
  for (const bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "repair" : "report");
    testutil::FileApi api;
    const Headers alice = api.AddUser("alice");
    const std::uint64_t project = api.AddProject(alice, "p");
    const std::uint64_t id = IDOf(api.Upload(alice, project, "left.txt", "left behind"));
    const std::string blob = api.BlobPath(id);
    // What the old deletion left after a crash: the project row gone, its file and counter still there.
    ASSERT_TRUE(orm::Exec(api.DB(), "DELETE FROM projects WHERE id = ?", {project}));
    ASSERT_EQ(api.UserUsed("alice"), 11);

    {
      auto again = app::Start("config.yaml", {.repair = repair});
      ASSERT_TRUE(again.has_value());
      (*again)->logger->Sync();
    }
    const std::string log = LogText(api.server.Work() / "storage/logs");
    EXPECT_NE(log.find(repair ? "已删除指向不存在项目的记录" : "发现指向不存在项目的记录"), std::string::npos) << log;
    EXPECT_EQ(api.Scalar("SELECT count(*) FROM files WHERE id = ?", {id}), repair ? 0 : 1);
    EXPECT_EQ(api.UserUsed("alice"), repair ? 0 : 11);
    EXPECT_EQ(std::filesystem::exists(blob), !repair);
  }
}
