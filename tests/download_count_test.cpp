// One download counts once: the ranges a download manager fetches in parallel and the resumes of a cut
// transfer are pieces of the download their client already counted, on the file route and on share links.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/json.hpp>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "service/recent_downloads.hpp"
#include "support/file_api.hpp"
#include "support/process.hpp"

using namespace corvessa;
using testutil::Headers;
using testutil::HttpResponse;
using testutil::IDOf;

namespace {

constexpr std::string_view kExpired = "链接已过期或失效";
const std::string kContent = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes

class DownloadCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project = api.AddProject(alice, "p");
    file = IDOf(api.Upload(alice, project, "a.bin", kContent));
  }

  testutil::FileApi api;
  Headers alice = api.AddUser("alice");
  std::uint64_t project = 0;
  std::uint64_t file = 0;

  std::string FilePath() const { return "/api/v1/files/" + std::to_string(file) + "/download"; }
  std::string LinkPath(std::int64_t maxCount) {
    const auto r = api.Call("POST", "/api/v1/files/" + std::to_string(file) + "/temp-link", alice,
                            boost::json::serialize(boost::json::object{{"max_count", maxCount}}));
    EXPECT_EQ(r.Code(), 0) << r.Message();
    return "/api/v1/files/temp/" + std::string(r.Data().at("token").as_string());
  }
  // A request from the client at `ip` (the test server trusts its peer to name the client).
  HttpResponse From(const std::string& ip, const std::string& target, Headers headers = {},
                    std::string_view method = "GET") {
    headers.emplace_back("X-Real-IP", ip);
    return api.Raw(method, target, headers);
  }
  std::int64_t Downloads() { return api.DownloadCount(file); }
  std::int64_t Used(const std::string& linkPath) {
    return api.Scalar("SELECT used_count FROM temp_links WHERE token = ?", {linkPath.substr(linkPath.rfind('/') + 1)});
  }
  std::int64_t TrafficRows() { return api.Scalar("SELECT count(*) FROM traffic_logs WHERE type = 2"); }
  std::int64_t TrafficSettles(std::int64_t want) {
    return api.ScalarSettles(want, "SELECT COALESCE(SUM(size), 0) FROM traffic_logs WHERE type = 2");
  }
  std::int64_t DownloadEntries() {
    return api.Scalar("SELECT count(*) FROM operation_logs WHERE action = 'download'");
  }
};

}  // namespace

// A download manager's pieces: the first from byte 0 counts, the others from the same client ride on it,
// together making one download of the file's size.
TEST_F(DownloadCountTest, ParallelPiecesOfALinkAreOneUseEvenAtTheLimit) {
  const std::string link = LinkPath(1);
  const auto first = From("10.0.0.1", link, {{"Range", "bytes=0-11"}});
  ASSERT_EQ(first.status, 206) << first.body;
  EXPECT_EQ(Used(link), 1);

  // The link is used up, yet the rest of that download is served.
  for (const char* range : {"bytes=12-23", "bytes=24-"}) {
    const auto piece = From("10.0.0.1", link, {{"Range", range}});
    EXPECT_EQ(piece.status, 206) << range << ": " << piece.body;
  }
  EXPECT_EQ(Used(link), 1);
  EXPECT_EQ(Downloads(), 1);
  EXPECT_EQ(TrafficRows(), 1);
  EXPECT_EQ(TrafficSettles(36), 36);

  // A stranger's piece, and the same client starting over from byte 0, meet the used-up link.
  EXPECT_EQ(testutil::FileApi::MessageOf(From("10.0.0.2", link, {{"Range", "bytes=12-"}})), kExpired);
  EXPECT_EQ(testutil::FileApi::MessageOf(From("10.0.0.1", link)), kExpired);
  EXPECT_EQ(Used(link), 1);
  EXPECT_EQ(Downloads(), 1);
}

// Pieces ride on a counted download for at most one more copy of the file: past that, a fetch is a
// download of its own, which meets the link's limit (and counts on the file route).
TEST_F(DownloadCountTest, PiecesRideOnADownloadForOneCopyAtMost) {
  struct Fetch {
    std::string range;  // empty: the whole file
    bool served;
    std::int64_t downloads;  // the file's count after it
  };
  // 36 bytes: the pieces after the first download may add up to 36 more.
  const std::vector<Fetch> onALink{
      {"", true, 1},
      {"bytes=1-", true, 1},    // 35 of 36
      {"bytes=35-", true, 1},   // 36 of 36
      {"bytes=35-", false, 1},  // a 37th byte is a new download, and the one use is spent
      {"bytes=1-", false, 1},
  };
  const std::string link = LinkPath(1);
  for (const Fetch& f : onALink) {
    Headers h;
    if (!f.range.empty()) h.emplace_back("Range", f.range);
    const auto r = From("10.0.0.7", link, h);
    if (f.served) EXPECT_EQ(r.status, f.range.empty() ? 200 : 206) << f.range << ": " << r.body;
    else EXPECT_EQ(testutil::FileApi::MessageOf(r), kExpired) << f.range;
    EXPECT_EQ(Downloads(), f.downloads) << f.range;
  }
  EXPECT_EQ(Used(link), 1);

  const std::vector<Fetch> onTheFile{
      {"", true, 2},
      {"bytes=1-", true, 2},
      {"bytes=1-", true, 3},  // past one copy: counted again
      {"bytes=1-", true, 3},  // riding on that one
  };
  for (const Fetch& f : onTheFile) {
    Headers h = alice;
    if (!f.range.empty()) h.emplace_back("Range", f.range);
    const auto r = From("10.0.0.7", FilePath(), h);
    EXPECT_EQ(r.status, f.range.empty() ? 200 : 206) << f.range << ": " << r.body;
    EXPECT_EQ(Downloads(), f.downloads) << f.range;
  }
}

TEST_F(DownloadCountTest, APieceWithoutACountedDownloadCountsAsOne) {
  const std::string link = LinkPath(0);
  // A resume by a client the server has not seen counts like a first request; the next piece rides on it.
  EXPECT_EQ(From("10.0.0.3", link, {{"Range", "bytes=30-"}}).status, 206);
  EXPECT_EQ(From("10.0.0.3", link, {{"Range", "bytes=20-29"}}).status, 206);
  EXPECT_EQ(Used(link), 1);
  EXPECT_EQ(Downloads(), 1);
  // What a link counted does not cover the file route, nor the other way round.
  Headers signedIn = alice;
  signedIn.emplace_back("Range", "bytes=20-");
  EXPECT_EQ(From("10.0.0.3", FilePath(), signedIn).status, 206);
  EXPECT_EQ(Downloads(), 2);
  EXPECT_EQ(TrafficRows(), 2);
  // Each counted download is the whole file, whichever byte it started from.
  EXPECT_EQ(TrafficSettles(2 * 36), 2 * 36);
}

// Answers that carry no content, and HEAD, count nothing anywhere.
TEST_F(DownloadCountTest, AnswersWithoutContentCountNothing) {
  const std::string link = LinkPath(1);
  const auto etag = *api.Raw("HEAD", link, {}).Header("ETag");
  struct Case {
    Headers headers;
    std::string_view method;
    int status;
  };
  const std::vector<Case> cases{
      {{{"If-None-Match", etag}}, "GET", 304},
      {{{"If-Match", "\"other\""}}, "GET", 412},
      {{{"Range", "bytes=100-"}}, "GET", 416},
      {{}, "HEAD", 200},
  };
  for (const auto& target : {link, FilePath()}) {
    for (const auto& c : cases) {
      Headers headers = c.headers;
      if (target == FilePath()) headers.insert(headers.end(), alice.begin(), alice.end());
      EXPECT_EQ(From("10.0.0.4", target, headers, c.method).status, c.status) << target << " " << c.method;
    }
  }
  EXPECT_EQ(Used(link), 0);
  EXPECT_EQ(Downloads(), 0);
  EXPECT_EQ(TrafficRows(), 0);
  EXPECT_EQ(DownloadEntries(), 0);
}

// On the file route the operation log follows the download count: once per download.
TEST_F(DownloadCountTest, TheFileRouteLogsEachDownloadOnce) {
  auto get = [&](const std::string& range) {
    Headers headers = alice;
    if (!range.empty()) headers.emplace_back("Range", range);
    return From("10.0.0.5", FilePath(), headers).status;
  };
  EXPECT_EQ(get(""), 200);
  EXPECT_EQ(get("bytes=10-"), 206);  // a resume of it
  EXPECT_EQ(get("bytes=0-4"), 206);  // from the first byte: a download of its own
  EXPECT_EQ(Downloads(), 2);
  EXPECT_EQ(DownloadEntries(), 2);
  // One entry of the file's size per counted download; the resume adds none.
  EXPECT_EQ(TrafficRows(), 2);
  EXPECT_EQ(TrafficSettles(2 * 36), 2 * 36);
}

// A counted download is the file's full size in the traffic log, however little of it a range asked for or
// the client took before hanging up.
TEST_F(DownloadCountTest, ACountedDownloadRecordsTheFilesFullSize) {
  const std::string page(4096, 'p');
  const auto pageID = IDOf(api.Upload(alice, project, "page.bin", page));
  Headers ranged = alice;
  ranged.emplace_back("Range", "bytes=0-9");
  const auto piece = api.Raw("GET", "/api/v1/files/" + std::to_string(pageID) + "/download", ranged);
  ASSERT_EQ(piece.status, 206);
  EXPECT_EQ(piece.body.size(), 10u);
  const std::string sizes = "SELECT COALESCE(SUM(size), 0) FROM traffic_logs WHERE type = 2 AND file_id = ?";
  EXPECT_EQ(api.Scalar("SELECT count(*) FROM traffic_logs WHERE type = 2 AND file_id = ?", {pageID}), 1);
  EXPECT_EQ(api.Scalar(sizes, {pageID}), 4096);

  const std::string big(32 * 1024 * 1024, 'x');
  const auto bigID = IDOf(api.Upload(alice, project, "big.bin", big));
  {
    testutil::HttpConnection conn(api.server.Port());
    int small = 4096;
    ASSERT_EQ(setsockopt(conn.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    Headers headers = alice;
    ASSERT_TRUE(conn.Send("GET", "/api/v1/files/" + std::to_string(bigID) + "/download", headers));
    ASSERT_TRUE(conn.ReadSome(1));
  }  // hangs up
  // The access entry is written once the answer has ended, by the same step that would have to correct the
  // traffic entry; past it, nothing may.
  const std::string cutPath = "/api/v1/files/" + std::to_string(bigID) + "/download";
  const auto deadline = std::chrono::steady_clock::now() + testutil::kAnswerWait;
  while (testutil::ReadDailyLogs(api.server.Work() / "storage/logs").find(cutPath) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(api.Scalar(sizes, {bigID}), static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(api.DownloadCount(bigID), 1);
}

TEST(RecentDownloads, MarksLastAnHourAndStayBounded) {
  using namespace std::chrono;
  steady_clock::time_point now{};
  service::RecentDownloads recent(hours(1), 3, [&] { return now; });
  const service::RecentDownloads::Key a{false, 1, "10.0.0.1"}, aLink{true, 1, "10.0.0.1"}, b{false, 1, "10.0.0.2"};
  recent.Remember(a);
  EXPECT_TRUE(recent.Find(a));
  EXPECT_FALSE(recent.Find(aLink));
  EXPECT_FALSE(recent.Find(b));
  now += minutes(59);
  EXPECT_TRUE(recent.Find(a));
  recent.Remember(a);  // counted again: the hour starts over
  now += minutes(59);
  EXPECT_TRUE(recent.Find(a));
  now += minutes(1);
  EXPECT_FALSE(recent.Find(a));

  // Past its capacity the oldest marks go first.
  for (std::uint64_t i = 1; i <= 4; ++i) recent.Remember({false, i, "10.0.0.9"});
  EXPECT_FALSE(recent.Find({false, 1, "10.0.0.9"}));
  for (std::uint64_t i = 2; i <= 4; ++i) EXPECT_TRUE(recent.Find({false, i, "10.0.0.9"})) << i;
}

