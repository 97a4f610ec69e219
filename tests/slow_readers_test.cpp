// Clients that take an answer slowly or not at all, through the real server: a file leaves from the file
// itself (no buffer of the server's per connection), answers that do go through a buffer share a bounded
// budget, and a client that takes nothing for the send timeout is cut.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/file_api.hpp"
#include "support/http_client.hpp"
#include "support/resident.hpp"

namespace corvessa::testutil {
namespace {

using namespace std::chrono_literals;

// Larger than what the kernel buffers of a connection that reads nothing take in, so that the server is
// left holding the rest of every answer.
constexpr std::size_t kFileSize = 8 * 1024 * 1024;
// Set before connecting: the client's kernel then takes in only a few KiB of an answer it does not read.
constexpr int kSmallWindow = 4096;
// Several ranges: one multipart body, which goes out through a buffer.
constexpr const char* kSeveralRanges = "bytes=0-99,1000000-";

// Bytes that differ from place to place, so that a piece sent from the wrong offset shows.
std::string Pattern(std::size_t size) {
  std::mt19937 gen(24);
  std::string s(size, '\0');
  for (auto& ch : s) ch = static_cast<char>(gen() & 0xff);
  return s;
}

// A user's file of kFileSize bytes behind a share link without a use limit, on a server with `config`.
struct SharedFile {
  explicit SharedFile(std::string config, bool frontEnd = false)
      : api({.extraConfig = std::move(config), .frontEnd = frontEnd}) {
    owner = api.AddUser("owner");
    const std::uint64_t project = api.AddProject(owner, "p");
    file = IDOf(api.Upload(owner, project, "big.bin", content, "", "application/octet-stream"));
    const auto r = api.Call("POST", "/api/v1/files/" + std::to_string(file) + "/temp-link", owner,
                            boost::json::serialize(boost::json::object{{"max_count", 0}}));
    EXPECT_EQ(r.Code(), 0) << r.Message();
    if (r.Code() == 0) link = "/api/v1/files/temp/" + std::string(r.Data().at("token").as_string());
  }

  int Port() { return api.server.Port(); }

  std::string content = Pattern(kFileSize);
  FileApi api;
  Headers owner;
  std::uint64_t file = 0;
  std::string link;
};

// `n` clients that ask for `target` and read nothing of the answer, returned once each has had its first
// bytes (the server is then sending to all of them).
std::vector<std::unique_ptr<HttpConnection>> NonReaders(int port, const std::string& target, const Headers& headers,
                                                        int n) {
  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<HttpConnection>(port, "127.0.0.1", nullptr, kSmallWindow);
    if (!c->Connected() || !c->Send("GET", target, headers)) {
      ADD_FAILURE() << "client " << i << " could not ask";
      return clients;
    }
    clients.push_back(std::move(c));
  }
  for (auto& c : clients) {
    pollfd p{c->Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, static_cast<int>(kAnswerWait.count())), 1) << "a client got no answer";
  }
  return clients;
}

// What the server's memory grows by while `n` clients read nothing of `target`.
long HeldKiB(int port, const std::string& target, const Headers& headers, int n) {
  const long before = ResidentKiB();
  auto clients = NonReaders(port, target, headers, n);
  std::this_thread::sleep_for(300ms);  // let every session reach the point where it waits for its client
  return ResidentKiB() - before;
}

// Reads what the connection still brings: the number of bytes, and whether it ended (end of stream or
// reset) rather than going quiet with the connection open.
std::pair<std::size_t, bool> ReadToTheEnd(int fd) {
  std::size_t total = 0;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return {total, false};
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {total, true};
    total += static_cast<std::size_t>(n);
  }
}

constexpr int kClients = 300;
// Far below the 256 KiB piece each such client used to pin (75 MiB for 300 of them), with room for what a
// connection costs anyway and for a noisy machine.
constexpr long kBoundKiB = kClients * 64L;

TEST(SlowReaders, ClientsThatReadNothingOfAFileHoldNoBufferEach) {
  SharedFile f("");
  // Once read whole, so that what the first download sets up is not counted against the clients.
  const auto whole = f.api.Raw("GET", f.link, {});
  ASSERT_EQ(whole.status, 200);
  ASSERT_EQ(whole.body.size(), kFileSize);
  const struct {
    const char* name;
    Headers headers;
  } cases[] = {
      {"the whole file", {}},
      {"one range", {{"Range", "bytes=1000-"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const long held = HeldKiB(f.Port(), f.link, tc.headers, kClients);
    if (kResidentMeaningful) EXPECT_LT(held, kBoundKiB) << kClients << " clients that read nothing held " << held / 1024 << " MiB";
  }
  EXPECT_EQ(f.api.Raw("GET", "/health", {}).status, 200);
}

TEST(SlowReaders, AnswersSentThroughABufferShareABoundedBudget) {
  SharedFile f("server:\n  send_buffers_mib: 2\n");
  const Headers ranges = {{"Range", kSeveralRanges}};
  const auto first = f.api.Raw("GET", f.link, {}, ranges);
  ASSERT_EQ(first.status, 206);
  ASSERT_TRUE(first.Header("Content-Type").value_or("").starts_with("multipart/byteranges"));
  // Past the budget an answer still goes out, in smaller pieces, and whole.
  auto clients = NonReaders(f.Port(), f.link, ranges, 40);
  const auto later = f.api.Raw("GET", f.link, {}, ranges);
  EXPECT_EQ(later.status, 206);
  EXPECT_NE(later.body.find(f.content.substr(1000000, 4096)), std::string::npos);
  const std::string beforeClosing = later.body.substr(0, later.body.rfind("\r\n--"));
  EXPECT_TRUE(beforeClosing.ends_with(f.content.substr(kFileSize - 4096))) << "the last range came short";
  clients.clear();

  const long held = HeldKiB(f.Port(), f.link, ranges, kClients);
  if (kResidentMeaningful) EXPECT_LT(held, kBoundKiB) << kClients << " clients that read nothing held " << held / 1024 << " MiB";
}

TEST(SlowReaders, AClientThatTakesNothingForTheSendTimeoutIsCut) {
  SharedFile f("server:\n  send_timeout: 2\n");
  const struct {
    const char* name;
    Headers headers;
  } cases[] = {
      {"the whole file, sent from the file", {}},
      {"several ranges, sent through a buffer", {{"Range", kSeveralRanges}}},
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::vector<std::unique_ptr<HttpConnection>>> idle;
  for (const auto& tc : cases) idle.push_back(NonReaders(f.Port(), f.link, tc.headers, 1));

  // Meanwhile a client that takes the first half of the file 512 KiB at a time, for twice as long as the
  // timeout (the kernel buffers take in a few MiB, the server waits to send the rest), then all the rest:
  // it keeps taking, so it is not cut.
  HttpConnection slow(f.Port(), "127.0.0.1", nullptr, 256 * 1024);
  ASSERT_TRUE(slow.Send("GET", f.link));
  for (std::size_t taken = 512 * 1024; taken <= kFileSize / 2; taken += 512 * 1024) {
    ASSERT_TRUE(slow.ReadSome(taken)) << "the slow client was cut after " << taken << " bytes";
    std::this_thread::sleep_for(500ms);
  }
  const auto slowAnswer = slow.Read();
  ASSERT_TRUE(slowAnswer);
  EXPECT_EQ(slowAnswer->status, 200);
  EXPECT_TRUE(slowAnswer->body == f.content);

  // Well past the 2 s timeout for those that take nothing, far below the built-in 60 s.
  std::this_thread::sleep_until(start + 5s);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(idle[i].size(), 1u);
    const auto [received, ended] = ReadToTheEnd(idle[i].front()->Fd());
    EXPECT_TRUE(ended) << "the connection was kept open";
    EXPECT_LT(received, kFileSize - 1000000) << "the whole answer was kept for a client that took none of it";
  }
}

TEST(SlowReaders, FilesSentFromTheFileArriveExactly) {
  SharedFile f("", /*frontEnd=*/true);
  // A console asset too large to be read whole before it is sent.
  const std::string asset = Pattern(300 * 1024);
  std::ofstream(f.api.server.Dir().Path() / "backend/dist/assets/big.js", std::ios::binary) << asset;
  const std::string download = "/api/v1/files/" + std::to_string(f.file) + "/download";
  const auto with = [](Headers h, std::string name, std::string value) {
    h.emplace_back(std::move(name), std::move(value));
    return h;
  };
  const std::string& c = f.content;
  const struct {
    const char* name;
    std::string target;
    Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"share link, whole", f.link, {}, 200, c},
      {"share link, one range", f.link, {{"Range", "bytes=100000-2999999"}}, 206, c.substr(100000, 2900000)},
      {"share link, the last bytes", f.link, {{"Range", "bytes=-70000"}}, 206, c.substr(kFileSize - 70000)},
      {"download, whole", download, f.owner, 200, c},
      {"download, from an odd offset", download, with(f.owner, "Range", "bytes=4097-"), 206, c.substr(4097)},
      {"console asset", "/assets/big.js", {}, 200, asset},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto r = f.api.Raw("GET", tc.target, tc.headers);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body.size(), tc.body.size());
    EXPECT_TRUE(r.body == tc.body) << "the body differs from the content";
  }
}

}  // namespace
}  // namespace corvessa::testutil
