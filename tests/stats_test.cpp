// Usage and traffic statistics through the assembled server: what counts as stored (active files only),
// where the recycle bin shows, who may read a project's figures, and the day window of the traffic report.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "model/records.hpp"
#include "support/api_client.hpp"
#include "support/file_api.hpp"
#include "utils/time.hpp"
#include "support/services_access.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::app;
namespace json = boost::json;
using testutil::ApiAnswer;
using testutil::Headers;

namespace {

constexpr std::int64_t kDay = 24 * 60 * 60;
constexpr std::int8_t kUpload = 1;
constexpr std::int8_t kDownload = 2;

std::int64_t Int(const json::value& v, std::string_view key) { return v.at(key).to_number<std::int64_t>(); }

class StatsApi : public ::testing::Test {
 protected:
  ApiAnswer Get(const Headers& who, const std::string& target) {
    return api.Call("GET", "/api/v1/stats" + target, who);
  }

  // A traffic entry dated `daysAgo` days before now; gives the time it was stored with.
  Time AddTraffic(std::uint64_t userID, std::int8_t type, std::int64_t size, std::int64_t daysAgo = 0) {
    TrafficLog entry;
    entry.UserID = userID;
    entry.Type = type;
    entry.Size = size;
    entry.CreatedAt = InLocalZone(Now().sec - daysAgo * kDay);
    EXPECT_TRUE(testutil::Stores(*api.server.app().services).trafficRepo->Create(entry));
    return entry.CreatedAt;
  }

  testutil::FileApi api;
};

}  // namespace

TEST_F(StatsApi, EmptyAccountReportsZeros) {
  const auto carol = api.AddUser("carol");

  auto user = Get(carol, "/user");
  ASSERT_EQ(user.status, 200) << user.raw;
  const auto& r = user.Data();
  EXPECT_EQ(Int(r, "storage_used"), 0);
  EXPECT_EQ(Int(r, "storage_limit"), 10737418240);
  EXPECT_EQ(Int(r, "file_count"), 0);
  EXPECT_EQ(Int(r, "total_size"), 0);
  EXPECT_EQ(Int(r, "project_count"), 0);
  ASSERT_TRUE(r.at("projects").is_array());
  EXPECT_TRUE(r.at("projects").as_array().empty());
  EXPECT_EQ(r.at("traffic"), json::parse(R"({"upload_30d":0,"download_30d":0,"upload_total":0,"download_total":0})"));

  auto traffic = Get(carol, "/traffic");
  ASSERT_EQ(traffic.status, 200) << traffic.raw;
  EXPECT_EQ(traffic.Data(), json::parse(R"({"days":30,"daily":[],"upload":0,"download":0})"));
}

TEST_F(StatsApi, ActiveFilesCountAndTheRecycleBinShowsOnlyInTheProjectReport) {
  const auto alice = api.AddUser("alice");
  const auto bob = api.AddUser("bob");
  const auto aliceID = api.UserID("alice");
  const auto docs = api.AddProject(alice, "docs", 4096);
  const auto pics = api.AddProject(alice, "pics");
  const auto bobs = api.AddProject(bob, "bobs");
  const auto a = testutil::IDOf(api.Upload(alice, docs, "a.txt", std::string(10, 'a')));
  const auto b = testutil::IDOf(api.Upload(alice, docs, "b.txt", std::string(20, 'b')));
  const auto c = testutil::IDOf(api.Upload(alice, pics, "c.txt", std::string(5, 'c')));
  api.Upload(bob, bobs, "d.txt", std::string(7, 'd'));
  auto trashed = api.Call("DELETE", "/api/v1/files/" + std::to_string(b), alice);
  ASSERT_EQ(trashed.Code(), 0) << trashed.raw;

  // Downloads count for the owner of the file, whoever takes it: the administrator, or anyone with a link.
  EXPECT_EQ(api.Raw("GET", "/api/v1/files/" + std::to_string(a) + "/download", api.admin).status, 200);
  auto link = api.Call("POST", "/api/v1/files/" + std::to_string(c) + "/temp-link", alice, "{}");
  ASSERT_EQ(link.Code(), 0) << link.raw;
  EXPECT_EQ(api.Raw("GET", "/api/v1/files/temp/" + std::string(link.Data().at("token").as_string()), {}).status, 200);
  // An upload older than the 30-day window counts only in the all-time figure.
  AddTraffic(aliceID, kUpload, 1000, 40);

  auto user = Get(alice, "/user");
  ASSERT_EQ(user.status, 200) << user.raw;
  const auto& r = user.Data();
  EXPECT_EQ(Int(r, "storage_used"), api.UserUsed("alice"));  // the account's counter, as stored
  EXPECT_EQ(Int(r, "file_count"), 2);
  EXPECT_EQ(Int(r, "total_size"), 15);
  EXPECT_EQ(Int(r, "project_count"), 2);
  EXPECT_EQ(r.at("traffic"),
            json::parse(R"({"upload_30d":35,"download_30d":15,"upload_total":1035,"download_total":15})"));
  // Each project's own active files, not its stored counter; the order is the database's.
  std::map<std::uint64_t, std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>> projects;
  for (const auto& p : r.at("projects").as_array())
    projects[p.at("project_id").to_number<std::uint64_t>()] = {
        std::string(p.at("name").as_string()), Int(p, "file_count"), Int(p, "storage_used"), Int(p, "storage_limit")};
  EXPECT_EQ(projects, (decltype(projects){{docs, {"docs", 1, 10, 4096}}, {pics, {"pics", 1, 5, 5368709120}}}));

  const json::value docsReport = json::parse(
      R"({"project_id":)" + std::to_string(docs) +
      R"(,"name":"docs","file_count":1,"storage_used":10,"storage_limit":4096,"trash_count":1})");
  auto own = Get(alice, "/project/" + std::to_string(docs));
  ASSERT_EQ(own.status, 200) << own.raw;
  EXPECT_EQ(own.Data(), docsReport);
  // An administrator reads anyone's project; another user is refused with a change's failure answer.
  auto byAdmin = Get(api.admin, "/project/" + std::to_string(docs));
  EXPECT_EQ(byAdmin.status, 200) << byAdmin.raw;
  EXPECT_EQ(byAdmin.Data(), docsReport);

  struct Case {
    std::string target;
    std::string message;
  };
  const std::vector<Case> refused{
      {"/project/" + std::to_string(docs), "没有操作权限"},
      {"/project/99999", "record not found"},
      {"/project/abc", "无效的资源ID"},
      {"/project/0", "无效的资源ID"},
  };
  for (const Case& tc : refused) {
    auto answer = Get(bob, tc.target);
    EXPECT_EQ(answer.status, 400) << tc.target;
    EXPECT_EQ(answer.Code(), 1) << tc.target;
    EXPECT_EQ(answer.Message(), tc.message) << tc.target;
  }
  auto bobsOwn = Get(bob, "/project/" + std::to_string(bobs));
  ASSERT_EQ(bobsOwn.status, 200) << bobsOwn.raw;
  EXPECT_EQ(Int(bobsOwn.Data(), "trash_count"), 0);
  EXPECT_EQ(Int(bobsOwn.Data(), "storage_used"), 7);
  // Bob has only his own upload; the administrator's download went to alice's figures, not to his own.
  EXPECT_EQ(Get(bob, "/user").Data().at("traffic"),
            json::parse(R"({"upload_30d":7,"download_30d":0,"upload_total":7,"download_total":0})"));
  EXPECT_EQ(Get(api.admin, "/user").Data().at("traffic"),
            json::parse(R"({"upload_30d":0,"download_30d":0,"upload_total":0,"download_total":0})"));
}

TEST_F(StatsApi, TrafficWindowAndTheDaysParameter) {
  const auto alice = api.AddUser("alice");
  api.AddUser("bob");
  const auto aliceID = api.UserID("alice");
  const auto bobID = api.UserID("bob");
  const Time today = AddTraffic(aliceID, kUpload, 70);
  AddTraffic(aliceID, kUpload, 50);
  AddTraffic(aliceID, kDownload, 50);
  const Time tenDaysAgo = AddTraffic(aliceID, kUpload, 7, 10);
  AddTraffic(aliceID, kDownload, 1000, 40);
  AddTraffic(bobID, kUpload, 999);

  // Rows fall on calendar days in UTC, whatever zone the entries were stored in.
  auto utcDate = [](const Time& t) { return FormatDate(Time{t.sec, t.nsec, 0}); };
  auto traffic = Get(alice, "/traffic");
  ASSERT_EQ(traffic.status, 200) << traffic.raw;
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>> rows;
  for (const auto& d : traffic.Data().at("daily").as_array())
    rows.emplace_back(std::string(d.at("date").as_string()), Int(d, "type"), Int(d, "size"), Int(d, "count"));
  // Latest date first; the two types of one date may come in either order.
  ASSERT_EQ(rows.size(), 3u);
  if (std::get<1>(rows[0]) == kDownload) std::swap(rows[0], rows[1]);
  EXPECT_EQ(rows, (decltype(rows){{utcDate(today), kUpload, 120, 2},
                                  {utcDate(today), kDownload, 50, 1},
                                  {utcDate(tenDaysAgo), kUpload, 7, 1}}));

  struct Case {
    std::string query;
    std::int64_t days, upload, download;
    std::size_t rows;
  };
  const std::vector<Case> cases{
      {"", 30, 127, 50, 3},
      {"?days=0", 30, 127, 50, 3},
      {"?days=-5", 30, 127, 50, 3},
      {"?days=abc", 30, 127, 50, 3},
      {"?days=1.5", 30, 127, 50, 3},
      {"?days=", 30, 127, 50, 3},
      {"?days=99999999999999999999", 30, 127, 50, 3},  // beyond 64 bits: unreadable
      {"?days=5", 5, 120, 50, 2},
      {"?days=%2B45", 45, 127, 1050, 4},
      {"?days=+45", 30, 127, 50, 3},  // a bare "+" in a query is a blank
      // Longer windows than any stored date are cut to the longest the database can express.
      {"?days=9999999999999", 700000, 127, 1050, 4},
      {"?days=9223372036854775807", 700000, 127, 1050, 4},
  };
  for (const Case& tc : cases) {
    auto a = Get(alice, "/traffic" + tc.query);
    ASSERT_EQ(a.status, 200) << tc.query << " " << a.raw;
    EXPECT_EQ(Int(a.Data(), "days"), tc.days) << tc.query;
    EXPECT_EQ(Int(a.Data(), "upload"), tc.upload) << tc.query;
    EXPECT_EQ(Int(a.Data(), "download"), tc.download) << tc.query;
    EXPECT_EQ(a.Data().at("daily").as_array().size(), tc.rows) << tc.query;
  }
}
