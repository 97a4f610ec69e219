// Connection floods and held bodies through the real server: caps on connections per address and in all,
// deadlines for silent clients and trickled bodies, caps on bodies by route, and the memory they pin.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/api_client.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/resident.hpp"
#include "support/test_server.hpp"

namespace corvessa::testutil {
namespace {

using namespace std::chrono_literals;

// A held body younger than this is never cut for being slow.
constexpr auto kHeldBodiesGrace = 2s;

bool HealthOver(HttpConnection& c) {
  if (!c.Send("GET", "/health")) return false;
  auto r = c.Read();
  return r && r->status == 200;
}

// A fresh connection that asks for /health; a few tries, since a connection the server closed to make
// room is counted out a moment after it is closed.
bool HealthFrom(int port, const char* from = nullptr) {
  for (int i = 0; i < 20; ++i) {
    HttpConnection c(port, "127.0.0.1", from);
    if (c.Connected() && HealthOver(c)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(HardeningConnections, SilentClientsAndUnfinishedHeadsAreCutAtTheHeadTimeout) {
  TestServer s({.extraConfig = "server:\n  head_timeout: 1\n"});
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing sent", ""},
      {"head begun", "GET /health HTTP/1.1\r\nHost: x\r\n"},
      {"request line only, no end", "GET /health HTTP/1.1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpConnection c(s.Port());
    ASSERT_TRUE(c.Connected());
    if (!tc.sent.empty()) ASSERT_TRUE(c.SendRaw(tc.sent));
    // Well past the 1 s deadline (and the 2 s it may take a head that began late), far below the
    // built-in idle and head timeouts.
    EXPECT_TRUE(c.ClosedByPeer(8s));
  }
  HttpConnection normal(s.Port());
  EXPECT_TRUE(HealthOver(normal));
}

TEST(HardeningConnections, OneAddressGetsItsShareAndNoMore) {
  // Loopback is not a proxy here, so its connections count by address.
  TestServer s({.extraConfig = "server:\n  max_connections_per_ip: 4\n  head_timeout: 60\n"
                               "  trusted_proxies: ['10.9.9.9']\n"});
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<HttpConnection>(s.Port(), "127.0.0.1"));
    ASSERT_TRUE(held.back()->Connected());
  }
  // The first four are served as usual.
  EXPECT_TRUE(HealthOver(*held[0]));
  HttpConnection fifth(s.Port(), "127.0.0.1");
  ASSERT_TRUE(fifth.Connected());
  EXPECT_TRUE(fifth.ClosedByPeer(5s)) << "a fifth connection from the same address was kept";
  // Another address is not held back by the first one's share.
  EXPECT_TRUE(HealthFrom(s.Port(), "127.0.0.2"));
  // Once one of the four leaves, the address may connect again.
  held.pop_back();
  EXPECT_TRUE(HealthFrom(s.Port(), "127.0.0.1"));
}

TEST(HardeningConnections, AtTheTotalTheIdlestConnectionMakesRoom) {
  TestServer s({.extraConfig = "server:\n  max_connections: 8\n  head_timeout: 60\n"});
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(s.Port()));
    ASSERT_TRUE(idle.back()->Connected());
    // A little apart, so that the first is clearly the one that has waited longest.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(HealthFrom(s.Port())) << "a newcomer was kept out by idle connections";
  EXPECT_TRUE(idle.front()->ClosedByPeer(5s)) << "the idlest connection was not closed";
  // The most recent idle connection was left alone and still serves.
  EXPECT_TRUE(HealthOver(*idle.back()));
}

TEST(HardeningConnections, DescriptorLimitIsRaisedToTheHardLimitAtStart) {
  TestServer s;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
}

// A head with a Content-Length and no body yet.
std::string HeadOnly(std::string_view method, std::string_view target, std::size_t length, const Headers& extra = {}) {
  std::string head = std::string(method) + " " + std::string(target) +
                     " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(length) + "\r\n";
  for (const auto& [k, v] : extra) head += k + ": " + v + "\r\n";
  return head + "\r\n";
}

TEST(HardeningBodies, RoutesRefuseBodiesOverTheirClassBeforeReadingThem) {
  TestServer s;
  RegisterUser(s, "capped");
  const Headers owner = BearerOf(s, "capped");
  ASSERT_FALSE(owner.empty());
  // The answer to a body over every cap, announced and never sent: the answer all the others must give.
  HttpConnection ref(s.Port());
  ASSERT_TRUE(ref.SendRaw(HeadOnly("POST", "/api/v1/auth/login", 11 * 1024 * 1024)));
  const auto tooLarge = ref.Read();
  ASSERT_TRUE(tooLarge);
  ASSERT_EQ(tooLarge->status, 413);

  const struct {
    const char* name;
    std::string method, target;
    std::size_t length;
    Headers headers;
  } cases[] = {
      {"login over 64 KiB", "POST", "/api/v1/auth/login", 64 * 1024 + 1, {}},
      {"registration over 64 KiB", "POST", "/api/v1/auth/register", 100 * 1024, {}},
      {"signed-in JSON over 1 MiB", "PUT", "/api/v1/user/profile", 1024 * 1024 + 1, owner},
      {"new project over 1 MiB", "POST", "/api/v1/projects", 2 * 1024 * 1024, owner},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpConnection c(s.Port());
    ASSERT_TRUE(c.SendRaw(HeadOnly(tc.method, tc.target, tc.length, tc.headers)));
    const auto r = c.Read();
    ASSERT_TRUE(r) << "no answer before the body came";
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, tooLarge->body);
  }

  // Under its cap a body is read as before: a registration padded to 60 KiB.
  std::string padded =
      fmt::format(R"({{"username":"padded","email":"padded@example.com","password":"{}"}})", kUserPassword);
  padded.resize(60 * 1024, ' ');
  EXPECT_EQ(CallJSON(s, "POST", "/api/v1/auth/register", {}, padded).status, 200);
  // A chunked body, whose size nobody announced, is cut at the cap as it comes.
  HttpConnection chunked(s.Port());
  const std::string piece(32 * 1024, ' ');
  std::string req = "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) req += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  req += "0\r\n\r\n";
  ASSERT_TRUE(chunked.SendRaw(req));
  const auto cut = chunked.Read();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 413);
  EXPECT_EQ(cut->body, tooLarge->body);
}

TEST(HardeningBodies, PublicBodiesMustArriveWholeWithinTheDeadline) {
  TestServer s({.extraConfig = "server:\n  body_deadline: 1\n"});
  HttpConnection c(s.Port());
  ASSERT_TRUE(c.SendRaw(HeadOnly("POST", "/api/v1/auth/login", 1000)));
  // One byte every 200 ms keeps making progress, but the whole body is far from in after 1 s.
  bool ended = false;
  for (int i = 0; i < 40 && !ended; ++i) {
    if (!c.SendRaw(" ")) {
      ended = true;
      break;
    }
    pollfd p{c.Fd(), POLLIN, 0};
    ended = poll(&p, 1, 200) > 0;
  }
  EXPECT_TRUE(ended) << "a trickled body was still being read after 8 s";
}

TEST(HardeningBodies, HeldOversizedBodiesPinNoMemoryAndItIsReturnedAfterwards) {
  TestServer s;
  ASSERT_TRUE(HealthFrom(s.Port()));
  const long before = ResidentKiB();
  ASSERT_GT(before, 0);
  // 20 clients announce 4 MiB logins, send 3 MiB of them and hold the rest back.
  constexpr int kClients = 20;
  constexpr std::size_t kAnnounced = 4 * 1024 * 1024;
  const std::string sent(3 * 1024 * 1024, ' ');
  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<HttpConnection>(s.Port()));
  std::vector<std::thread> senders;
  for (auto& c : clients) {
    senders.emplace_back([&c, &sent] {
      // Refused early, the send ends with the connection; which of the two happens first does not matter.
      if (c->SendRaw(HeadOnly("POST", "/api/v1/auth/login", kAnnounced))) (void)c->SendRaw(sent);
    });
  }
  for (auto& t : senders) t.join();
  std::this_thread::sleep_for(300ms);  // let the server take in what was sent
  const long held = ResidentKiB();
  if (kResidentMeaningful) EXPECT_LT(held - before, 24 * 1024) << "held bodies pinned " << (held - before) / 1024 << " MiB";
  clients.clear();
  // Once the clients are gone, so is what they cost.
  long after = 0;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    after = ResidentKiB();
    if (after - before < 16 * 1024) break;
  }
  if (kResidentMeaningful) EXPECT_LT(after - before, 16 * 1024) << "after the flood " << (after - before) / 1024 << " MiB stayed";
  EXPECT_TRUE(HealthFrom(s.Port()));
}

// `n` clients from `from` (empty: the default), each sending all but the last byte of a login under its
// cap and holding that byte back, as if on a slow line.
std::vector<std::unique_ptr<HttpConnection>> HoldLogins(int port, const char* from, int n) {
  constexpr std::size_t kLength = 60 * 1024;
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<HttpConnection>(port, "127.0.0.1", from);
    if (!c->Connected() || !c->SendRaw(HeadOnly("POST", "/api/v1/auth/login", kLength)) ||
        !c->SendRaw(std::string(kLength - 1, ' ')))
      return {};
    held.push_back(std::move(c));
  }
  return held;
}

// How many of the first `n` of `clients` were answered (and so cut), waiting until `want` of them were or
// `wait` has passed; on a loaded machine the server takes its time to count bodies in. The others stay open:
// a client that leaves would give back its share and spare someone a cut.
int Cut(std::vector<std::unique_ptr<HttpConnection>>& clients, std::size_t n, std::size_t want,
        std::chrono::milliseconds wait) {
  n = std::min(n, clients.size());
  std::vector<bool> cut(n, false);
  std::size_t count = 0;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  do {
    for (std::size_t i = 0; i < n; ++i) {
      if (cut[i]) continue;
      pollfd p{clients[i]->Fd(), POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) continue;
      const auto r = clients[i]->Read(false, 1s);
      cut[i] = true;  // answered, or closed without one: either way no longer held
      if (r && r->status != 200) ++count;
    }
    if (count >= want) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return static_cast<int>(count);
}

// Lets go of every held client and waits until the server has answered them all (each answer leaves an
// access entry), so that no handler is still parked on a body when the server stops.
void ReleaseAll(TestServer& s, std::vector<std::vector<std::unique_ptr<HttpConnection>>*> groups, std::size_t logins) {
  for (auto* g : groups) g->clear();
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  for (;;) {
    const std::string log = ReadDailyLogs(s.Work() / "storage/logs");
    std::size_t count = 0;
    for (std::size_t at = 0; (at = log.find("/api/v1/auth/login", at)) != std::string::npos; ++at) ++count;
    if (count >= logins || std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(100ms);
  }
}

TEST(HardeningBodies, HeldBodiesStayWithinTheirBudgetTheSlowestCutFirst) {
  // Each held login is counted as some 92 KiB; 4 MiB hold about 44 of them.
  TestServer s({.extraConfig = "server:\n  held_bodies_mib: 4\n"});
  ASSERT_TRUE(HealthFrom(s.Port()));
  const long before = ResidentKiB();
  auto early = HoldLogins(s.Port(), nullptr, 300);
  ASSERT_EQ(early.size(), 300u);
  // Past the time a body has to show its pace; the next body to arrive makes the server count again.
  std::this_thread::sleep_for(kHeldBodiesGrace + 500ms);
  auto late = HoldLogins(s.Port(), nullptr, 1);
  ASSERT_EQ(late.size(), 1u);
  // The oldest, slowest bodies went first: the first 200 were all cut, with an answer.
  EXPECT_EQ(Cut(early, 200, 200, kAnswerWait), 200);
  EXPECT_EQ(Cut(late, 1, 1, 1s), 0) << "the newest body was cut before it could arrive";
  // What the cut ones held was returned: before the cut the held logins took over 20 MiB.
  long after = 0;
  for (int i = 0; i < 20; ++i) {
    after = ResidentKiB();
    if (after - before < 12 * 1024) break;
    std::this_thread::sleep_for(100ms);
  }
  if (kResidentMeaningful) EXPECT_LT(after - before, 12 * 1024) << "held bodies still pin " << (after - before) / 1024 << " MiB";
  // Someone who sends a login at once gets in.
  RegisterUser(s, "prompt");
  EXPECT_FALSE(BearerOf(s, "prompt").empty());
  ReleaseAll(s, {&early, &late}, 302);
}

TEST(HardeningBodies, OneAddressPastItsShareOfHeldBodiesLosesItsOwn) {
  // Loopback is not a proxy here, so held bodies count by address as well.
  TestServer s({.extraConfig = "server:\n  trusted_proxies: ['10.9.9.9']\n  held_bodies_per_ip_mib: 2\n"});
  auto greedy = HoldLogins(s.Port(), "127.0.0.2", 60);
  auto modest = HoldLogins(s.Port(), "127.0.0.3", 8);
  ASSERT_EQ(greedy.size(), 60u);
  ASSERT_EQ(modest.size(), 8u);
  std::this_thread::sleep_for(kHeldBodiesGrace + 500ms);
  auto more = HoldLogins(s.Port(), "127.0.0.2", 1);
  ASSERT_EQ(more.size(), 1u);
  // About 22 fit in 2 MiB: some 39 of the greedy address were cut (which ones depends on when the server
  // counted each in), none of the other's.
  EXPECT_GE(Cut(greedy, greedy.size(), 35, kAnswerWait), 35);
  EXPECT_EQ(Cut(modest, modest.size(), 1, 1s), 0) << "another address's bodies were cut for the greedy one";
  ReleaseAll(s, {&greedy, &modest, &more}, 69);
}

}  // namespace
}  // namespace corvessa::testutil
