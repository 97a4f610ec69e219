// One user's webhooks cannot starve another's, through the assembled server: the number of subscriptions
// a user holds is capped (webhook.max_per_user), deliveries queue per user and take turns, and a delivery
// that finds no room is logged with its subscription.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "model/records.hpp"
#include "repository/orm.hpp"
#include "support/file_api.hpp"
#include "support/webhook_receiver.hpp"

using namespace corvessa;
using namespace corvessa::repository;
using namespace std::chrono_literals;
namespace json = boost::json;
using testutil::ApiAnswer;
using testutil::Headers;

namespace {

constexpr const char* kLocalTargets = "webhook:\n  allow_local_targets: true\n";

// A receiver that never answers: a listening socket nobody accepts from, so connections are completed
// by the kernel and then hear nothing until the sender gives up.
class Silent {
 public:
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 512), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~Silent() { ::close(fd_); }
  std::string URL(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

ApiAnswer Subscribe(testutil::FileApi& api, const Headers& who, const std::string& url) {
  return api.Call("POST", "/api/v1/webhooks", who, json::serialize(json::object{{"url", url}, {"events", "file.upload"}}));
}

}  // namespace

TEST(WebhookLimits, SubscriptionsPerUserAreCapped) {
  struct Case {
    const char* name;
    std::string config;
    int cap;
  };
  for (const Case& tc : {Case{"default", "", 50}, Case{"configured", "webhook:\n  max_per_user: 3\n", 3}}) {
    SCOPED_TRACE(tc.name);
    testutil::FileApi api({.extraConfig = tc.config});
    const Headers ann = api.AddUser("ann");
    const Headers bob = api.AddUser("bob");
    std::uint64_t first = 0;
    for (int i = 0; i < tc.cap; ++i) {
      const ApiAnswer a = Subscribe(api, ann, fmt::format("https://hooks.example/{}", i));
      ASSERT_EQ(a.Code(), 0) << i << ": " << a.raw;
      if (i == 0) first = testutil::IDOf(a.Data());
    }
    const ApiAnswer refused = Subscribe(api, ann, "https://hooks.example/over");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.Code(), 1);
    EXPECT_EQ(refused.Message(), fmt::format("webhook数量已达上限({})", tc.cap));
    EXPECT_EQ(api.Scalar("SELECT count(*) FROM webhooks WHERE user_id = ?", {api.UserID("ann")}), tc.cap);
    // Another user is not affected, and a deletion makes room again.
    EXPECT_EQ(Subscribe(api, bob, "https://hooks.example/bob").Code(), 0);
    ASSERT_EQ(api.Call("DELETE", fmt::format("/api/v1/webhooks/{}", first), ann).Code(), 0);
    EXPECT_EQ(Subscribe(api, ann, "https://hooks.example/again").Code(), 0);
  }
}

TEST(WebhookLimits, AUserWhoseReceiverNeverAnswersStarvesNobody) {
  testutil::FileApi api({.extraConfig = kLocalTargets});
  Silent silent;
  testutil::WebhookReceiver receiver;
  const Headers ann = api.AddUser("ann");
  const Headers bob = api.AddUser("bob");
  const std::uint64_t annProject = api.AddProject(ann, "flood");
  const std::uint64_t bobProject = api.AddProject(bob, "work");

  std::set<std::uint64_t> annHooks;
  for (int i = 0; i < 50; ++i) {
    const ApiAnswer a = Subscribe(api, ann, silent.URL(fmt::format("/never/{}", i)));
    ASSERT_EQ(a.Code(), 0) << a.raw;
    annHooks.insert(testutil::IDOf(a.Data()));
  }
  ASSERT_EQ(Subscribe(api, bob, receiver.URL("/hook/bob")).Code(), 0);

  // 300 deliveries to a receiver that holds each for the whole time limit: more than every worker and
  // every place in a shared queue.
  for (int i = 0; i < 6; ++i) api.Upload(ann, annProject, fmt::format("f{}.txt", i), fmt::format("flood {}", i));
  api.Upload(bob, bobProject, "mine.txt", "bob's own");
  ASSERT_TRUE(receiver.WaitForCount(1, 5s)) << "bob's delivery never came";
  EXPECT_EQ(receiver.Received()[0].path, "/hook/bob");

  // What found no room is in the log with its subscription and owner.
  ASSERT_TRUE(api.server.SystemLogIdle(5s));
  auto logs = orm::Find<SystemLog>(api.DB(), orm::Query{"module = 'webhook' AND message LIKE ?", {"%已丢弃%"}, "id ASC"});
  ASSERT_TRUE(logs.has_value());
  ASSERT_FALSE(logs->empty());
  for (const SystemLog& entry : *logs) {
    SCOPED_TRACE(entry.Message);
    EXPECT_TRUE(entry.Message.starts_with("回调发送失败 url=" + silent.URL("/never/")));
    const auto at = entry.Message.find("webhook_id=");
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(annHooks.contains(std::stoull(entry.Message.substr(at + 11))));
    EXPECT_NE(entry.Message.find(fmt::format("user_id={}", api.UserID("ann"))), std::string::npos);
  }
}
