// One download counts once: the ranges a download manager fetches in parallel and the resumes of a cut
// transfer are pieces of the download their client already counted, on the file route and on share links.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "service/recent_downloads.hpp"
#include "support/file_api.hpp"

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
  EXPECT_EQ(TrafficSettles(6 + 10 + 16), 6 + 10 + 16);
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
  // The resume's bytes join its download's entry, which never exceeds the file's 36 bytes.
  EXPECT_EQ(TrafficSettles(36 + 5), 36 + 5);
}

// Traffic is what left, not what the answer announced: a client that hangs up early is charged less.
TEST_F(DownloadCountTest, ACutTransferRecordsTheBytesThatLeft) {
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
  const std::string sum = "SELECT size FROM traffic_logs WHERE type = 2 AND file_id = ?";
  std::int64_t size = api.Scalar(sum, {bigID});
  for (int i = 0; i < 250 && size == static_cast<std::int64_t>(big.size()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    size = api.Scalar(sum, {bigID});
  }
  EXPECT_LT(size, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(api.DownloadCount(bigID), 1);
}

TEST(RecentDownloads, MarksLastAnHourAndStayBounded) {
  using namespace std::chrono;
  steady_clock::time_point now{};
  service::RecentDownloads recent(hours(1), 3, [&] { return now; });
  auto tally = [](std::uint64_t id) { return std::make_shared<service::DownloadTally>(id, 10, 10); };
  auto idOf = [&](const service::RecentDownloads::Key& k) -> std::uint64_t {
    auto t = recent.Find(k);
    return t ? t->TrafficID() : 0;
  };
  const service::RecentDownloads::Key a{false, 1, "10.0.0.1"}, aLink{true, 1, "10.0.0.1"}, b{false, 1, "10.0.0.2"};
  recent.Remember(a, tally(7));
  EXPECT_EQ(idOf(a), 7u);
  EXPECT_EQ(idOf(aLink), 0u);
  EXPECT_EQ(idOf(b), 0u);
  now += minutes(59);
  EXPECT_EQ(idOf(a), 7u);
  recent.Remember(a, tally(8));  // counted again: the hour starts over
  now += minutes(59);
  EXPECT_EQ(idOf(a), 8u);
  now += minutes(1);
  EXPECT_EQ(idOf(a), 0u);

  // Past its capacity the oldest marks go first.
  for (std::uint64_t i = 1; i <= 4; ++i) recent.Remember({false, i, "10.0.0.9"}, tally(i));
  EXPECT_EQ(idOf({false, 1, "10.0.0.9"}), 0u);
  for (std::uint64_t i = 2; i <= 4; ++i) EXPECT_EQ(idOf({false, i, "10.0.0.9"}), i);
}

// The traffic of one download whatever order its pieces end in: what left, at most the file once.
TEST(RecentDownloads, ATallyChargesWhatLeftAtMostTheFileOnce) {
  struct Piece {
    std::int64_t planned, sent;
  };
  struct Case {
    const char* name;
    std::int64_t size;
    Piece first;                // the counted request
    std::vector<Piece> others;  // started after it, finished before it, in this order
    std::int64_t want;
  } cases[] = {
      {"whole file", 100, {100, 100}, {}, 100},
      {"cut off", 100, {100, 30}, {}, 30},
      {"parallel pieces, first dropped early", 100, {100, 40}, {{30, 30}, {30, 30}, {40, 40}}, 100},
      {"resumes after a cut", 100, {100, 25}, {{75, 10}, {65, 65}}, 100},
      {"two cut pieces", 100, {100, 20}, {{80, 30}}, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service::DownloadTally tally(1, c.size, c.first.planned);
    std::int64_t stored = std::min(c.first.planned, c.size);
    auto write = [&](std::int64_t v) { stored = v; };
    for (const auto& p : c.others) tally.AddPiece(p.planned);
    for (const auto& p : c.others) tally.FinishPiece(p.planned, p.sent, write);
    tally.FinishPiece(c.first.planned, c.first.sent, write);
    EXPECT_EQ(stored, c.want);
  }
}
