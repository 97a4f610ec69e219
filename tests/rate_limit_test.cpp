#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/answer.hpp"
#include "api/caller.hpp"
#include "api/request.hpp"
#include "http/engine.hpp"
#include "middleware/auth.hpp"
#include "middleware/rate_limit.hpp"
#include "repository/orm.hpp"
#include "repository/system.hpp"
#include "support/request_context.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::api;
using namespace corvessa::middleware;
using namespace std::chrono_literals;
using testutil::BodyObject;
using testutil::Keys;
using testutil::MakeContext;
using testutil::Serve;

namespace {

// A protected route behind a stand-in for the authentication guard (which takes the caller from two
// test headers) and the limiter, on a clock the test moves by hand.
class RateLimitTest : public ::testing::Test {
 protected:
  RateLimitTest()
      : db(testutil::OpenMigrated(dir, true)),
        settings(std::make_shared<SettingRepo>(db)),
        now(TokenBucket::TimePoint{} + 1h),
        limiter(std::make_shared<RateLimiter>([this](const std::string& key) { return settings->GetValue(key); },
                                              [this] { return now; })) {
    engine.Handle("GET", "/api/v1/projects",
                  {FakeAuth, RateLimit(limiter), [this](http::Context& c) {
                     ++handled;
                     OKMsg(c, "ok");
                   }});
  }

  static void FakeAuth(http::Context& c) {
    if (const auto id = ParseUint64(c.Header("X-Test-User"))) c.Set(std::string(kAuthUserID), *id);
    c.Set(std::string(kAuthRoleCode), std::string(c.Header("X-Test-Role")));
  }

  void SetLimit(const std::optional<std::string>& value) {
    auto r = value ? orm::Exec(*db, "UPDATE system_settings SET value = ? WHERE `key` = 'api_rate_limit'", {*value})
                   : orm::Exec(*db, "DELETE FROM system_settings WHERE `key` = 'api_rate_limit'");
    ASSERT_TRUE(r.has_value()) << r.error().What();
  }

  std::unique_ptr<http::Context> Get(std::uint64_t user, const std::string& role = "user") {
    auto c = MakeContext("GET", "/api/v1/projects",
                         {{"X-Test-User", std::to_string(user)}, {"X-Test-Role", role}});
    Serve(engine, *c);
    return c;
  }

  int Status(std::uint64_t user, const std::string& role = "user") { return Get(user, role)->Status(); }

  // How many requests in a row pass before the first refusal (stops counting at `max`).
  int Burst(std::uint64_t user, int max = 1000) {
    int passed = 0;
    while (passed < max && Status(user) == 200) ++passed;
    return passed;
  }

  testutil::TempDir dir;
  std::shared_ptr<Database> db;
  std::shared_ptr<SettingRepo> settings;
  TokenBucket::TimePoint now;
  std::shared_ptr<RateLimiter> limiter;
  http::Engine engine;
  int handled = 0;
};

}  // namespace

using RateLimitGuard = RateLimitTest;

TEST_F(RateLimitGuard, LetsTheLimitThroughThenRefusesWithRetryAfter) {
  SetLimit("3");
  for (int i = 0; i < 3; ++i) {
    auto c = Get(1);
    EXPECT_EQ(c->Status(), 200) << "request " << i;
    EXPECT_TRUE(c->ResponseHeader("Retry-After").empty());
  }
  auto refused = Get(1);
  EXPECT_EQ(refused->Status(), 429);
  EXPECT_EQ(refused->ResponseHeader("Retry-After"), "60");
  EXPECT_TRUE(refused->IsAborted());
  const auto body = BodyObject(*refused);
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"code", "message"}));
  EXPECT_EQ(body.at("code"), 429);
  EXPECT_EQ(body.at("message"), "请求过于频繁，请稍后再试");
  EXPECT_EQ(handled, 3);
}

TEST_F(RateLimitGuard, RefillsAtTheLimitPerMinuteUpToTheCapacity) {
  struct Case {
    std::string limit;
    std::uint64_t user;
    std::chrono::milliseconds perToken;  // 60 s / limit
  };
  for (const Case& tc : {Case{"3", 10, 20s}, Case{"60", 11, 1s}}) {
    SCOPED_TRACE(tc.limit);
    SetLimit(tc.limit);
    const int limit = std::stoi(tc.limit);
    EXPECT_EQ(Burst(tc.user), limit);

    now += tc.perToken - 100ms;
    EXPECT_EQ(Status(tc.user), 429) << "a token is not earned early";
    now += 100ms;
    EXPECT_EQ(Status(tc.user), 200) << "one token per 60/limit seconds";
    EXPECT_EQ(Status(tc.user), 429);

    // A long pause fills the bucket to its capacity and no further (well inside the reset interval).
    now += tc.perToken * limit * 3;
    EXPECT_EQ(Burst(tc.user), limit);
  }
}

TEST_F(RateLimitGuard, UsersHaveBucketsOfTheirOwn) {
  SetLimit("3");
  EXPECT_EQ(Burst(1), 3);
  EXPECT_EQ(Burst(2), 3);
  EXPECT_EQ(Status(1), 429);
  EXPECT_EQ(Status(2), 429);
  EXPECT_EQ(Burst(3), 3);
}

TEST_F(RateLimitGuard, AdministratorsAreNeverLimitedNorDrawTokens) {
  SetLimit("3");
  for (const std::string role : {"super_admin", "admin"}) {
    SCOPED_TRACE(role);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Status(7, role), 200) << "request " << i;
  }
  EXPECT_EQ(handled, 40);
  // The same account as an ordinary user still starts with a full bucket.
  EXPECT_EQ(Burst(7), 3);
  // Other role codes are limited like ordinary users.
  for (const std::string role : {"", "Admin", "auditor"}) EXPECT_EQ(Status(7, role), 429) << role;
}

TEST_F(RateLimitGuard, UnusableSettingsFallBackToOneHundred) {
  struct Case {
    std::optional<std::string> stored;  // nullopt = row deleted
    std::int64_t limit;
  };
  const std::vector<Case> cases = {
      {"0", 100},          {"-5", 100},       {"abc", 100},   {"", 100},
      {"   ", 100},        {"+", 100},        {"- 5", 100},   {"99999999999999999999", 100},
      {std::nullopt, 100}, {"120abc", 120},   {"  +7", 7},    {"\t12 per minute", 12},
      {"3.9", 3},          {"007", 7},
  };
  std::uint64_t user = 100;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.stored.value_or("<deleted>"));
    SetLimit(tc.stored);
    EXPECT_EQ(limiter->Limit(), tc.limit);
    // A new user's bucket holds exactly that many tokens.
    int passed = 0;
    while (passed <= tc.limit && limiter->Allow(user)) ++passed;
    EXPECT_EQ(passed, tc.limit);
    ++user;
    if (!tc.stored) {
      ASSERT_TRUE(orm::Exec(*db, "INSERT INTO system_settings (`key`, value) VALUES ('api_rate_limit', '100')"));
    }
  }
}

TEST_F(RateLimitGuard, AnUnreadableSettingsTableMeansOneHundred) {
  ASSERT_TRUE(orm::Exec(*db, "DROP TABLE system_settings"));
  EXPECT_EQ(limiter->Limit(), 100);
  EXPECT_EQ(Burst(5), 100);
}

TEST(RateLimitValue, ReadsALeadingDecimalInteger) {
  struct Case {
    std::string text;
    std::int64_t limit;
  };
  const std::vector<Case> cases = {
      {"1", 1},     {"+1", 1},    {"-1", 100},  {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 100}, {"-9223372036854775808", 100}, {"1e3", 1}, {"0x10", 100 /* reads 0 */},
      {"--5", 100}, {"+-5", 100}, {"５", 100},
  };
  for (const auto& tc : cases) EXPECT_EQ(RateLimitFromSetting(tc.text), tc.limit) << tc.text;
}

TEST_F(RateLimitGuard, ChangedSettingReachesNewBucketsAtOnceAndOldOnesAfterTheReset) {
  SetLimit("3");
  EXPECT_EQ(Burst(1), 3);

  SetLimit("5");
  // Read afresh at every request: a user without a bucket gets the new size at once.
  EXPECT_EQ(Burst(2), 5);
  // A bucket keeps the size it was made with.
  EXPECT_EQ(Status(1), 429);

  // Exactly ten minutes after the guard was built the map is not yet emptied: user 1 has refilled to
  // its old capacity only.
  now += 600s;
  EXPECT_EQ(Burst(1), 3);

  // The first request after that empties it: everyone starts again with a full bucket of the new size.
  now += 1ms;
  EXPECT_EQ(Burst(1), 5);
  EXPECT_EQ(Burst(2), 5);

  // The next emptying is counted from this one, not from the start.
  SetLimit("2");
  now += 599s;
  EXPECT_EQ(Burst(1), 5);
  now += 2s;
  EXPECT_EQ(Burst(1), 2);
}

TEST_F(RateLimitGuard, ConcurrentRequestsOfOneUserNeverShareAToken) {
  SetLimit("100");
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i)
        if (limiter->Allow(9)) ++passed;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(passed.load(), 100);
}
