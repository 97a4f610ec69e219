// The doors a hostile client leans on: texts sized to fill memory at login, nonces burnt or hoarded by
// whoever has no key, administrators who would make themselves super administrators, guessing passwords
// from one address, the timing of logins for names that do not exist, and the share links of a disabled
// user. Mostly through the in-process server, where a client meets them.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "middleware/attempt_limit.hpp"
#include "repository/orm.hpp"
#include "service/auth.hpp"
#include "service/services.hpp"
#include "support/api_client.hpp"
#include "support/app_parts.hpp"
#include "support/clocked_auth.hpp"
#include "support/file_api.hpp"
#include "support/run_together.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "utils/security.hpp"
#include "utils/time.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::middleware;
using namespace std::chrono_literals;
namespace json = boost::json;
using testutil::ApiAnswer;
using testutil::Headers;
using testutil::HttpResponse;
using testutil::IDOf;

namespace {

constexpr const char* kPassword = testutil::kUserPassword;
constexpr std::string_view kWrongLogin = "用户名或密码错误";
constexpr std::string_view kLocked = "失败次数过多，账户已临时锁定";
constexpr std::string_view kTooMany = "请求过于频繁，请稍后再试";
constexpr std::string_view kBadSignature = "API签名校验失败";
constexpr std::string_view kForbidden = "没有操作权限";
constexpr std::string_view kExpired = "链接已过期或失效";
constexpr std::string_view kWrongLinkPassword = "访问密码错误";

// The server of FileApi with a few shortcuts for logins from a chosen client address.
class Hardening : public ::testing::Test {
 protected:
  testutil::FileApi api;

  ApiAnswer LoginFrom(const std::string& address, const std::string& account, const std::string& password) {
    const json::object body{{"account", account}, {"password", password}};
    return testutil::CallJSON(api.server, "POST", "/api/v1/auth/login", {{"X-Real-IP", address}},
                              json::serialize(body));
  }
  ApiAnswer Post(const std::string& target, const Headers& bearer, const json::object& body) {
    return api.Call("POST", target, bearer, json::serialize(body));
  }
  // Adds a settings row the seed does not write.
  void AddSetting(const std::string& key, const std::string& value) {
    ASSERT_TRUE(orm::Exec(api.DB(),
                          "INSERT INTO system_settings (key, value, description, group_name, updated_at) "
                          "VALUES (?, ?, '', 'security', CURRENT_TIMESTAMP)",
                          {key, value}));
  }
  std::int64_t RoleID(const std::string& code) { return api.Scalar("SELECT id FROM roles WHERE code = ?", {code}); }
};

// ======================================================================================================
// Account texts of any size at login
// ======================================================================================================

TEST_F(Hardening, AccountTextsNoAccountCanHaveNeverEnterTheLockOutTable) {
  struct Case {
    std::size_t bytes;
    bool locks;
  };
  // 254 bytes is the longest address an account may have; one more byte names nobody.
  for (const Case& tc : {Case{254, true}, Case{255, false}, Case{60 << 10, false}}) {
    SCOPED_TRACE(tc.bytes);
    const std::string account(tc.bytes, 'a');
    for (int i = 0; i < 5; ++i) EXPECT_EQ(LoginFrom("198.51.100.1", account, "Wrong0pass").Message(), kWrongLogin);
    EXPECT_EQ(LoginFrom("198.51.100.1", account, "Wrong0pass").Message(), tc.locks ? kLocked : kWrongLogin);
  }
}

TEST_F(Hardening, FailedLoginsLockAnAccountOnlyForTheAddressesTheyCameFrom) {
  const std::string admin = testutil::kAdminName, password = testutil::kAdminPassword;
  const std::string attacker = "203.0.113.7", other = "2001:db8::66", owner = "198.51.100.20";
  for (int i = 0; i < 5; ++i) ASSERT_EQ(LoginFrom(attacker, admin, "Wrong0pass").Message(), kWrongLogin) << i;
  // Locked for the address that failed, the right password included...
  EXPECT_EQ(LoginFrom(attacker, admin, password).Message(), kLocked);
  // ...while the administrator, anywhere else, logs in.
  EXPECT_EQ(LoginFrom(owner, admin, password).status, 200);

  // Each address counts its own failures: four from another address lock nothing, the fifth locks it.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(LoginFrom(other, admin, "Wrong0pass").Message(), kWrongLogin) << i;
  EXPECT_EQ(LoginFrom(owner, admin, password).status, 200);
  EXPECT_EQ(LoginFrom(other, admin, "Wrong0pass").Message(), kWrongLogin);
  EXPECT_EQ(LoginFrom(other, admin, password).Message(), kLocked);
  // A success elsewhere lifts no lock.
  EXPECT_EQ(LoginFrom(attacker, admin, password).Message(), kLocked);
  EXPECT_EQ(LoginFrom(owner, admin, password).status, 200);

  // Each lock is told once, in the words it always had.
  ASSERT_TRUE(api.server.SystemLogIdle(5s));
  auto warnings = orm::Find<SystemLog>(api.DB(), {"module = 'auth' AND level = 'warn'", {}, "id ASC"});
  ASSERT_TRUE(warnings.has_value());
  ASSERT_EQ(warnings->size(), 2u);
  for (const SystemLog& w : *warnings) EXPECT_EQ(w.Message, "账户 admin 因连续登录失败被锁定15分钟");
}

TEST_F(Hardening, TheOperationLogKeepsACutOfHugeTextsAsSent) {
  std::string huge;
  // As large as a login body may be; three bytes each: a cut must not split one.
  while (huge.size() < (60u << 10)) huge += "张";
  EXPECT_EQ(LoginFrom("198.51.100.1", huge, "Wrong0pass").status, 401);
  EXPECT_EQ(Post("/api/v1/auth/register", {}, {{"username", huge}, {"email", "h@x.io"}, {"password", kPassword}})
                .status,
            400);

  for (const char* action : {"login", "create"}) {
    SCOPED_TRACE(action);
    auto logs = orm::Find<OperationLog>(api.DB(), {"action = ? AND status = 0", {action}, "id DESC"});
    ASSERT_TRUE(logs.has_value());
    ASSERT_FALSE(logs->empty());
    const std::string& kept = logs->front().ResourceName;
    EXPECT_GT(kept.size(), 0u);
    EXPECT_LE(kept.size(), 1024u);
    EXPECT_EQ(kept.size() % 3, 0u) << "a character was cut in two";
    EXPECT_TRUE(huge.starts_with(kept));
  }
}

TEST_F(Hardening, NamesAndAddressesStayWithinWhatALoginAccepts) {
  const std::string longAddress = std::string(250, 'm') + "@x.io";  // 255 bytes
  auto reg =
      Post("/api/v1/auth/register", {}, {{"username", "longmail"}, {"email", longAddress}, {"password", kPassword}});
  EXPECT_EQ(reg.Message(), "邮箱格式不正确");

  auto made = Post(
      "/api/v1/admin/users", api.admin,
      {{"username", std::string(255, 'u')}, {"email", "u@x.io"}, {"password", kPassword}, {"role_id", RoleID("user")}});
  EXPECT_EQ(made.status, 400);
  EXPECT_EQ(made.Message(), "用户名过长");
  made = Post("/api/v1/admin/users", api.admin,
              {{"username", "longmail"}, {"email", longAddress}, {"password", kPassword}, {"role_id", RoleID("user")}});
  EXPECT_EQ(made.Message(), "邮箱格式不正确");

  const Headers bob = api.AddUser("bob");
  auto profile = api.Call("PUT", "/api/v1/user/profile", bob, json::serialize(json::object{{"email", longAddress}}));
  EXPECT_EQ(profile.Message(), "邮箱格式不正确");
  EXPECT_EQ(api.Scalar("SELECT COUNT(*) FROM users WHERE length(email) > 254 OR length(username) > 254"), 0);
}

class LockOutBound : public testutil::ClockedAuthTest {
 protected:
  std::string TryLogin(const std::string& account) {
    auto r = auth.Login(account, "Wrong0pass", "192.0.2.1");
    return r ? std::string("ok") : r.error().What();
  }
};

TEST_F(LockOutBound, PastTheByteBoundTheOldestUnlockedEntriesGoFirst) {
  for (int i = 0; i < 4; ++i) TryLogin("partial");
  for (int i = 0; i < 5; ++i) TryLogin("locked");
  now.sec += 1;  // the flood comes later than both

  // Long texts, few enough to stay below the entry bound and many enough to pass the byte bound.
  const std::string filler(240, 'f');
  const std::size_t flood = AuthService::kLockoutMaxBytes / filler.size() / 4 * 3;
  ASSERT_LT(flood, AuthService::kLockoutMaxEntries);
  for (std::size_t i = 0; i < flood; ++i) TryLogin(filler + std::to_string(i));

  // "partial" lost its four failures: had they stayed, this fifth one would lock it.
  EXPECT_EQ(TryLogin("partial"), kWrongLogin);
  EXPECT_EQ(TryLogin("partial"), kWrongLogin);
  EXPECT_EQ(TryLogin("locked"), kLocked);
}

// ======================================================================================================
// Nonces of signed requests
// ======================================================================================================

struct KeyPair {
  std::string access, secret;
};

Headers Signed(const KeyPair& k, const std::string& nonce, bool goodSignature = true) {
  const std::string ts = std::to_string(Now().sec);
  const std::string path = "/api/v1/user/profile";
  std::string signature = HMACSHA256(k.secret, k.access + "\n" + ts + "\n" + nonce + "\nGET\n" + path);
  if (!goodSignature) signature[0] = signature[0] == '0' ? '1' : '0';
  return {{"X-Access-Key", k.access}, {"X-Timestamp", ts}, {"X-Nonce", nonce}, {"X-Signature", signature}};
}

class SignedNonces : public Hardening {
 protected:
  KeyPair NewKey(const Headers& owner) {
    auto r = Post("/api/v1/auth/apikeys", owner, {{"name", "k"}});
    EXPECT_EQ(r.Code(), 0) << r.raw;
    if (r.Code() != 0) return {};
    return {std::string(r.Data().at("access_key").as_string()), std::string(r.Data().at("secret_key").as_string())};
  }
  ApiAnswer Profile(const Headers& headers) { return api.Call("GET", "/api/v1/user/profile", headers); }

  KeyPair alice = NewKey(api.AddUser("alice"));
  KeyPair bob = NewKey(api.AddUser("bob"));
};

TEST_F(SignedNonces, OnlyARequestThatVerifiesUsesUpItsNonce) {
  // Attempts that must leave the nonce to its owner: an unknown key, a wrong signature.
  const KeyPair stranger{"no-such-access-key", alice.secret};
  EXPECT_EQ(Profile(Signed(stranger, "n-1")).Message(), kBadSignature);
  EXPECT_EQ(Profile(Signed(alice, "n-1", false)).Message(), kBadSignature);
  EXPECT_EQ(Profile(Signed(alice, "n-1")).status, 200);

  // Used once it verified: a replay is refused, while another key has nonces of its own.
  EXPECT_EQ(Profile(Signed(alice, "n-1")).Message(), kBadSignature);
  EXPECT_EQ(Profile(Signed(bob, "n-1")).status, 200);
}

TEST_F(SignedNonces, NoncesLongerThan128BytesAreABadSignature) {
  EXPECT_EQ(Profile(Signed(alice, std::string(128, 'x'))).status, 200);
  const auto tooLong = Profile(Signed(alice, std::string(129, 'y')));
  EXPECT_EQ(tooLong.status, 401);
  EXPECT_EQ(tooLong.Message(), kBadSignature);
  // Nor one nearly as large as a request head may be.
  EXPECT_EQ(Profile(Signed(alice, std::string(60 * 1024, 'z'))).Message(), kBadSignature);
}

// ======================================================================================================
// Only a super administrator touches super administrators
// ======================================================================================================

TEST_F(Hardening, AnAdministratorCannotMakeOrTouchASuperAdministrator) {
  // A deputy whose role holds every permission code, short of being the super administrator.
  ASSERT_TRUE(orm::Exec(api.DB(),
                        "INSERT OR IGNORE INTO role_permissions (role_id, permission_id) SELECT ?, id FROM permissions",
                        {RoleID("admin")}));
  ASSERT_EQ(
      Post("/api/v1/admin/users", api.admin,
           {{"username", "deputy"}, {"email", "deputy@x.io"}, {"password", kPassword}, {"role_id", RoleID("admin")}})
          .Code(),
      0);
  const Headers deputy = testutil::BearerOf(api.server, "deputy");
  testutil::RegisterUser(api.server, "bob");
  const std::string root = "/api/v1/admin/users/" + std::to_string(api.UserID("admin"));
  const std::string bob = "/api/v1/admin/users/" + std::to_string(api.UserID("bob"));
  const auto super = RoleID("super_admin");

  struct Attempt {
    const char* what;
    std::string method, target;
    json::object body;
  };
  const std::vector<Attempt> attempts = {
      {"create a super administrator",
       "POST",
       "/api/v1/admin/users",
       {{"username", "mallory"}, {"email", "m@x.io"}, {"password", kPassword}, {"role_id", super}}},
      {"change its e-mail", "PUT", root, {{"email", "evil@x.io"}}},
      {"change its quota", "PUT", root, {{"storage_limit", 1}}},
      {"demote it by an edit", "PUT", root, {{"role_id", RoleID("user")}}},
      {"demote it", "PUT", root + "/role", {{"role_id", RoleID("user")}}},
      {"disable it", "PUT", root + "/status", {{"status", 0}}},
      {"reset its password", "POST", root + "/reset-password", {{"password", "Hijack123"}}},
      {"delete it", "DELETE", root, {}},
      {"promote a user", "PUT", bob + "/role", {{"role_id", super}}},
      {"promote a user by an edit", "PUT", bob, {{"role_id", super}}},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.what);
    const auto r = api.Call(a.method, a.target, deputy, a.body.empty() ? "" : json::serialize(a.body));
    EXPECT_EQ(r.status, 403) << r.raw;
    EXPECT_EQ(r.Message(), kForbidden);
  }
  // Nothing changed: the super administrator logs in as before, with its e-mail, quota and role.
  const auto login = testutil::Login(api.server, "admin", testutil::kAdminPassword);
  ASSERT_EQ(login.status, 200);
  EXPECT_EQ(login.Data().at("user").at("email").as_string(), "admin@localhost");
  EXPECT_NE(login.Data().at("user").at("storage_limit").as_int64(), 1);
  EXPECT_EQ(login.Data().at("user").at("role").at("code").as_string(), "super_admin");
  EXPECT_EQ(api.Scalar("SELECT COUNT(*) FROM users WHERE username = 'mallory' OR role_id = ?", {super}), 1);

  // The deputy keeps its rights over everybody else.
  EXPECT_EQ(Post(bob + "/reset-password", deputy, {{"password", "Renewed123"}}).Code(), 0);
  EXPECT_EQ(api.Call("PUT", bob + "/status", deputy, R"({"status":0})").Code(), 0);
  EXPECT_EQ(api.Call("PUT", bob + "/role", deputy, json::serialize(json::object{{"role_id", RoleID("admin")}})).Code(),
            0);
  EXPECT_EQ(api.Call("DELETE", bob, deputy).Code(), 0);

  // A super administrator may make, change and remove another.
  auto second = Post("/api/v1/admin/users", api.admin,
                     {{"username", "root2"}, {"email", "root2@x.io"}, {"password", kPassword}, {"role_id", super}});
  ASSERT_EQ(second.Code(), 0) << second.raw;
  const std::string root2 = "/api/v1/admin/users/" + std::to_string(IDOf(second.Data()));
  EXPECT_EQ(Post(root2 + "/reset-password", api.admin, {{"password", "Renewed123"}}).Code(), 0);
  EXPECT_EQ(api.Call("PUT", root2 + "/status", api.admin, R"({"status":0})").Code(), 0);
  EXPECT_EQ(api.Call("DELETE", root2, api.admin).Code(), 0);
}

// ======================================================================================================
// Failures per client address on the public routes
// ======================================================================================================

TEST_F(Hardening, FailedLoginsFromOneAddressAreLimited) {
  // The limits are read with their defaults: the settings list shows no row of theirs.
  const auto settings = api.Call("GET", "/api/v1/admin/settings", api.admin);
  ASSERT_EQ(settings.Code(), 0);
  for (const char* key : {"login_fail_limit", "register_fail_limit", "link_password_fail_limit", "fail_limit_window"})
    EXPECT_FALSE(settings.raw.contains(key)) << key;

  testutil::RegisterUser(api.server, "bob");
  const std::string attacker = "203.0.113.7";
  // Distinct names, so no account text locks before the address does.
  for (int i = 0; i < AttemptLimiter::kDefaultLoginFailures; ++i)
    ASSERT_EQ(LoginFrom(attacker, "ghost" + std::to_string(i), "Wrong0pass").Message(), kWrongLogin) << i;

  const auto refused = LoginFrom(attacker, "bob", kPassword);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Code(), 429);
  EXPECT_EQ(refused.Message(), kTooMany);
  const auto wait = std::stoll(refused.Header("Retry-After").value_or("0"));
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, AttemptLimiter::kDefaultWindowSeconds);
  // The refusal is no failed login of its own: the operation log holds only the twenty.
  EXPECT_EQ(api.Scalar("SELECT COUNT(*) FROM operation_logs WHERE action = 'login' AND status = 0"),
            AttemptLimiter::kDefaultLoginFailures);

  // Other addresses are untouched; successes never count.
  EXPECT_EQ(LoginFrom("203.0.113.8", "bob", kPassword).status, 200);
  for (int i = 0; i < AttemptLimiter::kDefaultLoginFailures + 2; ++i)
    ASSERT_EQ(LoginFrom("203.0.113.9", "bob", kPassword).status, 200) << i;
}

TEST_F(Hardening, LimitsFollowTheirSettingsOnceARowHoldsOne) {
  AddSetting("login_fail_limit", "2");
  AddSetting("register_fail_limit", "1");
  testutil::RegisterUser(api.server, "bob");

  for (int i = 0; i < 2; ++i) EXPECT_EQ(LoginFrom("203.0.113.1", "bob", "Wrong0pass").status, 401);
  EXPECT_EQ(LoginFrom("203.0.113.1", "bob", kPassword).status, 429);

  // Registration counts its own refusals, not the logins'.
  auto reg = [&](const std::string& email) {
    return testutil::CallJSON(
        api.server, "POST", "/api/v1/auth/register", {{"X-Real-IP", "203.0.113.1"}},
        json::serialize(json::object{{"username", "carol"}, {"email", email}, {"password", kPassword}}));
  };
  EXPECT_EQ(reg("not-an-address").Message(), "邮箱格式不正确");
  const auto refused = reg("carol@example.com");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Message(), kTooMany);
  EXPECT_EQ(api.Scalar("SELECT COUNT(*) FROM users WHERE username = 'carol'"), 0);
}

TEST_F(Hardening, WrongShareLinkPasswordsFromOneAddressAreLimited) {
  const Headers alice = api.AddUser("alice");
  const auto file = IDOf(api.Upload(alice, api.AddProject(alice, "p"), "a.txt", "content"));
  auto link = Post("/api/v1/files/" + std::to_string(file) + "/temp-link", alice, {{"password", "s3cret12"}});
  ASSERT_EQ(link.Code(), 0) << link.raw;
  const std::string target = "/api/v1/files/temp/" + std::string(link.Data().at("token").as_string());
  auto use = [&](const std::string& address, const std::string& password) {
    return api.Raw("GET", target + "?password=" + password, {{"X-Real-IP", address}});
  };

  // Links that do not exist cost no hash and are not counted.
  for (int i = 0; i < AttemptLimiter::kDefaultLinkPasswordFailures + 2; ++i)
    ASSERT_EQ(
        testutil::FileApi::MessageOf(api.Raw("GET", "/api/v1/files/temp/nothing", {{"X-Real-IP", "203.0.113.5"}})),
        kExpired);
  EXPECT_EQ(use("203.0.113.5", "s3cret12").status, 200);

  for (int i = 0; i < AttemptLimiter::kDefaultLinkPasswordFailures; ++i)
    ASSERT_EQ(testutil::FileApi::MessageOf(use("203.0.113.5", "guess" + std::to_string(i))), kWrongLinkPassword) << i;
  const auto refused = use("203.0.113.5", "s3cret12");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(testutil::FileApi::MessageOf(refused), kTooMany);
  EXPECT_TRUE(refused.Header("Retry-After").has_value());
  EXPECT_EQ(use("203.0.113.6", "s3cret12").status, 200);
}

TEST(AttemptLimiterWindows, CountPerKindAndAddressUntilTheWindowEnds) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  AttemptLimiter limiter([](const std::string&) -> Result<std::string> { return Err("no row"); }, [&] { return now; });
  using Kind = AttemptLimiter::Kind;
  const AttemptLimiter::Limits limits{3, 60};
  EXPECT_EQ(limiter.LimitsOf(Kind::Login).maxFailures, AttemptLimiter::kDefaultLoginFailures);
  EXPECT_EQ(limiter.LimitsOf(Kind::LinkPassword).windowSeconds, AttemptLimiter::kDefaultWindowSeconds);

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(limiter.RetryAfter(Kind::Login, "a", limits), 0) << i;
    limiter.RecordFailure(Kind::Login, "a", limits);
    now += 10s;
  }
  EXPECT_EQ(limiter.RetryAfter(Kind::Login, "a", limits), 30);  // the window opened 30 s ago
  EXPECT_EQ(limiter.RetryAfter(Kind::Register, "a", limits), 0);
  EXPECT_EQ(limiter.RetryAfter(Kind::Login, "b", limits), 0);
  now += 29s + 500ms;
  EXPECT_EQ(limiter.RetryAfter(Kind::Login, "a", limits), 1);
  now += 500ms;
  EXPECT_EQ(limiter.RetryAfter(Kind::Login, "a", limits), 0);
  // A fresh window counts from one again.
  limiter.RecordFailure(Kind::Login, "a", limits);
  EXPECT_EQ(limiter.RetryAfter(Kind::Login, "a", limits), 0);
}

TEST(AttemptLimiterWindows, SettingsThatCannotBeUsedReadAsTheDefaults) {
  using Kind = AttemptLimiter::Kind;
  const std::vector<std::pair<std::string, std::int64_t>> cases = {{"7", 7},
                                                                   {" 12 per window", 12},
                                                                   {"0", AttemptLimiter::kDefaultRegisterFailures},
                                                                   {"-3", AttemptLimiter::kDefaultRegisterFailures},
                                                                   {"many", AttemptLimiter::kDefaultRegisterFailures}};
  for (const auto& [value, expected] : cases) {
    AttemptLimiter limiter([&](const std::string& key) -> Result<std::string> {
      if (key == "register_fail_limit") return value;
      return Err("no row");
    });
    EXPECT_EQ(limiter.LimitsOf(Kind::Register).maxFailures, expected) << value;
    EXPECT_EQ(limiter.LimitsOf(Kind::Login).maxFailures, AttemptLimiter::kDefaultLoginFailures) << value;
  }
}

// ======================================================================================================
// Waiting for a password hash
// ======================================================================================================

TEST(PasswordHashing, WaitingIsBoundedAndARefusalIsNoMismatch) {
  const auto hash = HashPassword(kPassword);
  ASSERT_TRUE(hash.has_value());

  // As many as may be inside at once: all of them are checked.
  std::atomic<int> matched{0};
  testutil::RunTogether(8, [&](int) {
    if (auto r = VerifyPassword(*hash, kPassword); r && *r) ++matched;
  });
  EXPECT_EQ(matched.load(), 8);

  // Far more than that at once: some are refused at once, and none is told a wrong answer.
  std::atomic<int> busy{0}, wrong{0};
  for (int round = 0; round < 5 && busy.load() == 0; ++round) {
    testutil::RunTogether(40, [&](int) {
      auto r = VerifyPassword(*hash, kPassword);
      if (!r) {
        if (r.error().Is(ErrPasswordHashBusy)) ++busy;
        EXPECT_EQ(r.error().kind, ErrorKind::Throttled);
        EXPECT_EQ(r.error().What(), kTooMany);
      } else if (!*r) {
        ++wrong;
      }
    });
  }
  EXPECT_GT(busy.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // Every refusal left its place: a single check runs again.
  const auto again = VerifyPassword(*hash, kPassword);
  EXPECT_TRUE(again.has_value() && *again);
  const auto mismatch = VerifyPassword(*hash, "Wrong0pass");
  EXPECT_TRUE(mismatch.has_value() && !*mismatch);
}

// ======================================================================================================
// Logins for names that do not exist
// ======================================================================================================

TEST_F(Hardening, EveryLoginRunsOneHashWhetherTheNameExistsOrNot) {
  testutil::RegisterUser(api.server, "bob");
  struct Case {
    const char* what;
    std::string account, password;
    int status;
  };
  const std::vector<Case> cases = {
      {"unknown name", "nobody", "Wrong0pass", 401},
      {"unknown address", "nobody@x.io", kPassword, 401},
      {"a text no account can have", std::string(300, 'n'), kPassword, 401},
      {"known name, wrong password", "bob", "Wrong0pass", 401},
      {"known name, right password", "bob", kPassword, 200},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    const std::uint64_t before = PasswordHashRuns();
    EXPECT_EQ(LoginFrom("198.51.100.1", tc.account, tc.password).status, tc.status);
    EXPECT_EQ(PasswordHashRuns() - before, 1u);
  }
  // The dummy hash is one a check really runs against, not one refused on sight.
  const std::uint64_t before = PasswordHashRuns();
  EXPECT_FALSE(CheckPassword(kDummyPasswordHash, kPassword));
  EXPECT_EQ(PasswordHashRuns() - before, 1u);
}

// ======================================================================================================
// Share links of a disabled user
// ======================================================================================================

TEST_F(Hardening, ADisabledUsersShareLinksAreRefusedLikeExpiredOnes) {
  const Headers alice = api.AddUser("alice");
  const auto file = IDOf(api.Upload(alice, api.AddProject(alice, "p"), "a.txt", "content"));
  auto token = [&](const json::object& body) {
    auto r = Post("/api/v1/files/" + std::to_string(file) + "/temp-link", alice, body);
    EXPECT_EQ(r.Code(), 0) << r.raw;
    std::string target = "/api/v1/files/temp/";
    if (r.Code() == 0) target += std::string(r.Data().at("token").as_string());
    return target;
  };
  const std::string open = token({}), guarded = token({{"password", "s3cret12"}});
  auto refusal = [&](const std::string& target) {
    const HttpResponse r = api.Raw("GET", target, {});
    return r.status == 200 ? std::string("served") : testutil::FileApi::MessageOf(r);
  };
  const std::string status = "/api/v1/admin/users/" + std::to_string(api.UserID("alice")) + "/status";

  EXPECT_EQ(refusal(open), "served");
  ASSERT_EQ(api.Call("PUT", status, api.admin, R"({"status":0})").Code(), 0);
  EXPECT_EQ(refusal(open), kExpired);
  EXPECT_EQ(refusal(guarded + "?password=s3cret12"), kExpired);
  // Refused before the password is looked at: a guess learns nothing.
  EXPECT_EQ(refusal(guarded + "?password=wrong"), kExpired);

  ASSERT_EQ(api.Call("PUT", status, api.admin, R"({"status":1})").Code(), 0);
  EXPECT_EQ(refusal(open), "served");
  EXPECT_EQ(refusal(guarded + "?password=s3cret12"), "served");
}

}  // namespace
