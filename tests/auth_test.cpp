// Registration, login and lock-out, the configured administrator, API keys and signed requests, and the
// guards in front of protected routes: mostly as a client sees them, through the in-process server;
// where time matters, against the service on a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "api/answer.hpp"
#include "api/caller.hpp"
#include "config/config.hpp"
#include "http/engine.hpp"
#include "middleware/auth.hpp"
#include "repository/orm.hpp"
#include "service/auth.hpp"
#include "service/services.hpp"
#include "service/system_log.hpp"
#include "support/api_client.hpp"
#include "support/app_parts.hpp"
#include "support/clocked_auth.hpp"
#include "support/request_context.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "support/test_server.hpp"
#include "utils/security.hpp"
#include "utils/time.hpp"
#include "support/services_access.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::api;
using namespace corvessa::middleware;
using namespace corvessa::app;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

using testutil::Headers;

// 10 * 1024 * 1024 * 1024 bytes, the storage limit a new user gets when the quota setting gives no
// usable number.
constexpr std::int64_t kTenGiB = 10737418240;
constexpr const char* kPassword = testutil::kUserPassword;

// ---- talking to the server ----

using Answer = testutil::ApiAnswer;
using testutil::CallApi;

// Serialises the body before sending. Passing {} as the body sends an empty JSON object, not an
// empty request.
Answer PostJSON(testutil::TestServer& s, std::string_view target, const json::object& body, Headers headers = {}) {
  return testutil::CallJSON(s, "POST", target, std::move(headers), json::serialize(body));
}

// The password defaults to the shared test password, so that Bearer and Login can be called for
// the new user without repeating it.
Answer Register(testutil::TestServer& s, const std::string& username, const std::string& email,
                const std::string& password = kPassword) {
  return PostJSON(s, "/api/v1/auth/register", {{"username", username}, {"email", email}, {"password", password}});
}

Headers Bearer(testutil::TestServer& s, const std::string& account, const std::string& password = kPassword) {
  return testutil::BearerOf(s, account, password);
}

// Registers and logs in an ordinary user.
Headers NewUser(testutil::TestServer& s, const std::string& name) {
  // Goes through the real routes rather than the table, so the user has the defaults of an
  // ordinary registration. The address is derived from the name and is therefore unique whenever
  // the name is.
  auto r = Register(s, name, name + "@example.com");
  EXPECT_EQ(r.status, 200) << r.raw;
  return Bearer(s, name);
}

// Passing nullopt deletes the row, which is a different state from storing an empty text:
// registration is closed with "" but open without the row. A value is written by UPDATE, so the
// row must still exist at that point.
void SetSetting(Database& db, const std::string& key, const std::optional<std::string>& value) {
  auto r = value ? orm::Exec(db, "UPDATE system_settings SET value = ? WHERE `key` = ?", {*value, key})
                 : orm::Exec(db, "DELETE FROM system_settings WHERE `key` = ?", {key});
  ASSERT_TRUE(r.has_value()) << r.error().What();
}

// On a missing user this records a failure and returns an empty User, so the caller's comparisons
// fail visibly instead of reading an absent result.
User UserNamed(Database& db, const std::string& username) {
  auto u = orm::First<User>(db, "username = ?", {username});
  EXPECT_TRUE(u.has_value()) << username;
  return u ? *u : User{};
}

// Returns 0 for an unknown code after recording a failure.
std::uint64_t RoleID(Database& db, const std::string& code) {
  auto r = orm::First<Role>(db, "code = ?", {code});
  EXPECT_TRUE(r.has_value()) << code;
  return r ? r->ID : 0;
}

// ---- signed requests ----

std::string Sign(const std::string& secret, const std::string& access, const std::string& ts, const std::string& nonce,
                 const std::string& method, const std::string& path) {
  // Five fields joined by line feeds in this fixed order, for example "ak\n100\nn-1\nGET\n/p".
  // Changing the order or the separator makes each signature differ from what the service
  // computes. The path is the one without the query string.
  return HMACSHA256(secret, access + "\n" + ts + "\n" + nonce + "\n" + method + "\n" + path);
}

// Touches ASCII letters only, which suffices for the hexadecimal signature it is applied to.
std::string Upper(std::string s) {
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

struct KeyPair {
  std::string access, secret;
};

// Builds the four headers of a signed request. The skew in seconds moves the timestamp, negative
// into the past, to test the allowed window. The signature must stay the fourth entry, because
// SignedRequests changes it by index.
Headers Signed(const KeyPair& k, const std::string& method, const std::string& path, const std::string& nonce,
               std::int64_t skew = 0) {
  // Kept as one string, since the header and the signed text must carry the same characters.
  const std::string ts = std::to_string(Now().sec + skew);
  return {{"X-Access-Key", k.access},
          {"X-Timestamp", ts},
          {"X-Nonce", nonce},
          {"X-Signature", Sign(k.secret, k.access, ts, nonce, method, path)}};
}

// ---- the service on a clock of the test's own ----

class AuthClockTest : public testutil::ClockedAuthTest {
 protected:
  // The token key is set up before any test body runs, so that a successful login can issue a
  // token.
  AuthClockTest() { parts.tokens.InitJWT("auth-test-key", "1h"); }

  // A user made directly, without paying for a password hash unless one is asked for.
  User MakeUser(const std::string& name, const std::string& password = {}) {
    // Stores the user through the repository, past the registration rules. Without a password the
    // hash is just "-", which is enough for the key tests, as they do not log in by password.
    User u;
    u.Username = name;
    u.Email = name + "@example.com";
    u.PasswordHash = password.empty() ? "-" : HashPassword(password).value_or("-");
    u.RoleID = RoleID(*db, "user");
    u.Status = 1;
    EXPECT_TRUE(testutil::Stores(svc).userRepo->Create(u).has_value());
    return u;
  }

  // Writes the status column directly. In these tests 0 makes the account disabled and 1 makes it
  // usable again.
  void SetUserStatus(std::uint64_t id, int status) {
    ASSERT_TRUE(testutil::Stores(svc).userRepo->UpdateFields(id, {{"status", status}}).has_value());
  }
};

using LoginLockout = AuthClockTest;
using ApiKeySignature = AuthClockTest;

}  // namespace

// ======================================================================================================
// Registration
// ======================================================================================================

TEST(RegisterHttp, TheRulesInOrder) {
  testutil::TestServer s;
  // One byte more than bcrypt accepts, while still meeting the rule of at least 8 characters with
  // a letter and a digit, so that only the upper limit can refuse it.
  const std::string longPassword = "a1" + std::string(71, 'b');  // 73 bytes
  std::string cjk16, cjk17;
  // The character takes three bytes in UTF-8, so 16 of them make 48 bytes and 17 make 51. That
  // places the names on both sides of the limit of 50 and shows that bytes are counted, not
  // characters.
  for (int i = 0; i < 16; ++i) cjk16 += "张";
  cjk17 = cjk16 + "张";

  struct Case {
    std::string username, email, password;
    std::string message;  // empty: registered
    std::string storedName, storedEmail;
  };
  // The rows run in order on one server and build on each other: the duplicate cases at the end
  // need carol_-9 to have been registered further up. Names such as erin, frank and dave can be
  // repeated because their earlier attempts were refused. The blanks in "  ab  " are removed
  // before measuring, leaving 2 bytes of 6.
  const std::vector<Case> cases = {
      {"ab", "ab@x.io", kPassword, "用户名长度需在3-50之间"},
      {"  ab  ", "ab@x.io", kPassword, "用户名长度需在3-50之间"},  // trimmed first
      {std::string(51, 'a'), "a51@x.io", kPassword, "用户名长度需在3-50之间"},
      {std::string(50, 'b'), "b50@x.io", kPassword, "", std::string(50, 'b'), "b50@x.io"},
      {"张三丰", "zsf@x.io", kPassword, "", "张三丰", "zsf@x.io"},  // 9 bytes
      {cjk17, "cjk17@x.io", kPassword, "用户名长度需在3-50之间"},  // 17 characters, 51 bytes
      {cjk16 + "ab", "cjk16@x.io", kPassword, "", cjk16 + "ab", "cjk16@x.io"},  // 50 bytes
      {"名字＠", "fw@x.io", kPassword, "", "名字＠", "fw@x.io"},  // a full-width symbol is no ASCII
      {"da ve", "dave@x.io", kPassword, "用户名仅支持字母、数字、下划线和横线"},
      {"da.ve", "dave@x.io", kPassword, "用户名仅支持字母、数字、下划线和横线"},
      {"dave@home", "dave@x.io", kPassword, "用户名仅支持字母、数字、下划线和横线"},
      {" \t carol_-9 ", "  Carol@Example.COM ", kPassword, "", "carol_-9", "carol@example.com"},
      {"erin", "erin-at-x.io", kPassword, "邮箱格式不正确"},
      {"erin", "@x.io", kPassword, "邮箱格式不正确"},
      {"frank", "frank@x.io", "abc1234", "密码至少8位且需包含字母和数字"},
      {"frank", "frank@x.io", "abcdefgh", "密码至少8位且需包含字母和数字"},
      {"frank", "frank@x.io", "12345678", "密码至少8位且需包含字母和数字"},
      {"frank", "frank@x.io", longPassword, "bcrypt: password length exceeds 72 bytes"},
      {"carol_-9", "another@x.io", kPassword, "用户名或邮箱已存在"},
      {"another", " CAROL@example.com", kPassword, "用户名或邮箱已存在"},  // compared after lower-casing
      {"admin", "new-admin@x.io", kPassword, "用户名或邮箱已存在"},
      {"", "g@x.io", kPassword, "参数错误: 字段 username 为必填项"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.username + " / " + tc.email);
    auto a = Register(s, tc.username, tc.email, tc.password);
    if (!tc.message.empty()) {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.Code(), 1);
      EXPECT_EQ(a.Message(), tc.message);
      // Refused rows have no stored user to look at.
      continue;
    }
    ASSERT_EQ(a.status, 200) << a.raw;
    const auto& data = a.Data().as_object();
    EXPECT_EQ(testutil::Keys(data), (std::vector<std::string>{"id", "username", "email"}));
    EXPECT_EQ(data.at("username"), json::value(tc.storedName));
    EXPECT_EQ(data.at("email"), json::value(tc.storedEmail));

    // From here on the stored row is checked rather than the answer, since role, status, quota and
    // hash are not part of the answer.
    const User u = UserNamed(*s.app().db, tc.storedName);
    EXPECT_EQ(data.at("id"), json::value(u.ID));
    EXPECT_EQ(u.Email, tc.storedEmail);
    EXPECT_EQ(u.RoleID, RoleID(*s.app().db, "user"));
    EXPECT_EQ(u.Status, 1);
    EXPECT_EQ(u.StorageUsed, 0);
    EXPECT_EQ(u.StorageLimit, kTenGiB);
    // Checks the hash against the password as sent, so trimming or altering the password on the
    // way would fail here.
    EXPECT_TRUE(CheckPassword(u.PasswordHash, tc.password));
  }
}

TEST(RegisterHttp, TheSwitchAndTheQuotaSetting) {
  testutil::TestServer s;
  Database& db = *s.app().db;
  // Gives each attempt a new name and address, including refused ones, so no refusal can come from
  // a duplicate.
  int n = 0;
  auto tryRegister = [&] {
    ++n;
    return Register(s, "user" + std::to_string(n), "user" + std::to_string(n) + "@x.io");
  };

  // Only the exact text "true" opens registration; a row that cannot be read leaves it open.
  const std::vector<std::pair<std::optional<std::string>, bool>> switches = {
      {"false", false}, {"TRUE", false}, {"1", false}, {"", false}, {" true", false}, {"true", true},
      {std::nullopt, true},
  };
  for (const auto& [value, open] : switches) {
    SCOPED_TRACE(value.value_or("<row deleted>"));
    SetSetting(db, "register_enabled", value);
    auto a = tryRegister();
    if (open) {
      EXPECT_EQ(a.status, 200) << a.raw;
    } else {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.Message(), "当前未开放注册");
    }
  }

  // The leading integer of the quota setting; anything unusable falls back to 10 GiB.
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> quotas = {
      {"  +123abc", 123}, {"20", 20},     {" 30GB", 30},          {"0", kTenGiB},
      {"-5", kTenGiB},    {"x", kTenGiB}, {std::nullopt, kTenGiB}, {"99999999999999999999", kTenGiB},
  };
  // Parsing skips leading blanks, takes a sign and stops at the first character that is no digit:
  // "  +123abc" gives 123. A unit is not interpreted, so " 30GB" means 30 bytes. Zero, a negative
  // number and plain text lead to the default.
  for (const auto& [value, limit] : quotas) {
    SCOPED_TRACE(value.value_or("<row deleted>"));
    SetSetting(db, "default_storage_limit", value);
    auto a = tryRegister();
    ASSERT_EQ(a.status, 200) << a.raw;
    // The user registered last carries the current value of n, which tryRegister has just
    // increased.
    EXPECT_EQ(UserNamed(db, "user" + std::to_string(n)).StorageLimit, limit);
  }
}

// ======================================================================================================
// Login
// ======================================================================================================

TEST(LoginHttp, AnswerShapeTokenAndStamp) {
  testutil::TestServer s;
  Database& db = *s.app().db;

  auto a = Login(s, "admin", "Admin12345");
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto& data = a.Data().as_object();
  EXPECT_EQ(testutil::Keys(data), (std::vector<std::string>{"token", "user"}));
  const auto& user = data.at("user").as_object();
  // Pins the exact field list in order, so adding a field to the answer, such as a password hash,
  // fails here.
  EXPECT_EQ(testutil::Keys(user),
            (std::vector<std::string>{"id", "username", "email", "role", "storage_used", "storage_limit"}));
  EXPECT_EQ(user.at("username"), "admin");
  EXPECT_EQ(user.at("email"), "admin@localhost");
  // 1024 to the power 4, that is 1 TiB, a hundred times the default of an ordinary user and a
  // little more.
  EXPECT_EQ(user.at("storage_limit"), 1099511627776);
  EXPECT_EQ(user.at("role").at("code"), "super_admin");
  EXPECT_EQ(user.at("role").at("permissions").as_array().size(), 21u);

  const std::string token(data.at("token").as_string());
  // Parsed with the server's own token service, then used for a real request below, so both its
  // content and its acceptance are covered.
  auto claims = s.Tokens().ParseToken(token);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->RoleCode, "super_admin");
  auto keys = CallApi(s, "GET", "/api/v1/auth/apikeys", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(keys.status, 200) << keys.raw;
  // A user without keys gets an empty array, not null.
  EXPECT_EQ(keys.Data(), json::array());

  const User stored = UserNamed(db, "admin");
  EXPECT_TRUE(stored.LastLoginAt.has_value());
  EXPECT_EQ(stored.LastLoginIP, "127.0.0.1");

  // The account text is compared exactly with the stored (lower-case) address.
  EXPECT_EQ(Login(s, "admin@localhost", "Admin12345").status, 200);
  auto caps = Login(s, "ADMIN@localhost", "Admin12345");
  EXPECT_EQ(caps.status, 401);
  EXPECT_EQ(caps.Code(), 401);
  EXPECT_EQ(caps.Message(), "用户名或密码错误");

  // A user whose role is gone: no role in the answer, an empty role code in the token.
  ASSERT_EQ(Register(s, "norole", "norole@x.io").status, 200);
  // No role has this id, so the lookup of the role finds nothing while the user itself stays
  // valid. The login must still succeed.
  ASSERT_TRUE(orm::Exec(db, "UPDATE users SET role_id = 999 WHERE username = 'norole'").has_value());
  auto orphan = Login(s, "norole");
  ASSERT_EQ(orphan.status, 200) << orphan.raw;
  EXPECT_TRUE(orphan.Data().at("user").at("role").is_null());
  auto orphanClaims = s.Tokens().ParseToken(orphan.Data().at("token").as_string());
  ASSERT_TRUE(orphanClaims.has_value());
  EXPECT_EQ(orphanClaims->RoleCode, "");
}

TEST_F(LoginLockout, FiveFailuresLockForFifteenMinutes) {
  MakeUser("bob", kPassword);
  // Reduces a result to one text, "ok" or the error message, so that each step can be compared in
  // a single line.
  auto tryLogin = [&](const std::string& account, const std::string& password) {
    auto r = auth.Login(account, password, "192.0.2.1");
    return r ? std::string("ok") : r.error().What();
  };

  // The fifth failure still answers with the ordinary message although it sets the lock; the next
  // attempt is the first to be told about it.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(tryLogin("bob", "Wrong0pass"), "用户名或密码错误") << i;
  // The correct password is refused as well, so the lock is checked whatever password is given.
  EXPECT_EQ(tryLogin("bob", kPassword), "失败次数过多，账户已临时锁定");
  // The lock lasts 900 seconds. At 899 it still holds, and one second later, at exactly 900, it is
  // over.
  Advance(899);
  EXPECT_EQ(tryLogin("bob", kPassword), "失败次数过多，账户已临时锁定");
  Advance(1);
  EXPECT_EQ(tryLogin("bob", kPassword), "ok");

  // The success removed the entry: four failures, a success, four more: still no lock.
  for (int i = 0; i < 4; ++i) tryLogin("bob", "Wrong0pass");
  EXPECT_EQ(tryLogin("bob", kPassword), "ok");
  for (int i = 0; i < 4; ++i) tryLogin("bob", "Wrong0pass");
  EXPECT_EQ(tryLogin("bob", kPassword), "ok");

  // The warning may be written after the login call has returned, so wait before querying.
  ASSERT_TRUE(testutil::Stores(svc).sysLog->WaitIdle(10s));
  auto warns = orm::Find<SystemLog>(*db, {"level = 'warn'", {}, "id ASC"});
  ASSERT_TRUE(warns.has_value());
  // One lock gives one warning: neither the attempts made while locked nor the two series of four
  // failures add another.
  ASSERT_EQ(warns->size(), 1u);
  EXPECT_EQ(warns->front().Module, "auth");
  EXPECT_EQ(warns->front().Message, "账户 bob 因连续登录失败被锁定15分钟");
}

// The counter belongs to the account text, not to the user it finds. After four failures for each
// of three texts, the fifth for "bob" locks that text alone.
TEST_F(LoginLockout, CountsPerAccountTextAsTyped) {
  MakeUser("bob", kPassword);
  auto tryLogin = [&](const std::string& account, const std::string& password = "Wrong0pass") {
    auto r = auth.Login(account, password, "192.0.2.1");
    return r ? std::string("ok") : r.error().What();
  };
  const std::string locked = "失败次数过多，账户已临时锁定";

  // Name, address and a differently capitalised name each count on their own; blanks around the text
  // do not make another text.
  for (int i = 0; i < 4; ++i) {
    tryLogin("bob");
    tryLogin("bob@example.com");
    tryLogin("Bob");
  }
  EXPECT_EQ(tryLogin(" bob\t"), "用户名或密码错误");  // the fifth for "bob"
  EXPECT_EQ(tryLogin("bob", kPassword), locked);
  // Reaches the same user whose name is locked. The address has four failures of its own, one
  // short of the limit, so the login goes through.
  EXPECT_EQ(tryLogin("bob@example.com", kPassword), "ok");
  // Account names are compared with exact case, so "Bob" finds no user, yet its failures add up
  // like those of a real one.
  EXPECT_EQ(tryLogin("Bob"), "用户名或密码错误");  // the fifth for "Bob"
  EXPECT_EQ(tryLogin("Bob"), locked);

  // Texts that name nobody are counted and locked the same.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tryLogin("ghost"), "用户名或密码错误");
  EXPECT_EQ(tryLogin("ghost"), locked);
}

TEST_F(LoginLockout, RefusalsOfDisabledUsersAndLockedTextsNeverCount) {
  const User bob = MakeUser("bob", kPassword);
  auto tryLogin = [&](const std::string& account, const std::string& password = "Wrong0pass") {
    auto r = auth.Login(account, password, "192.0.2.1");
    return r ? std::string("ok") : r.error().What();
  };

  SetUserStatus(bob.ID, 0);
  // Six attempts are one more than a lock needs. Had they counted, the login after enabling the
  // account would be answered with the lock message.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(tryLogin("bob"), "账户已被禁用");
  EXPECT_EQ(tryLogin("bob", kPassword), "账户已被禁用");
  SetUserStatus(bob.ID, 1);
  EXPECT_EQ(tryLogin("bob", kPassword), "ok");

  // Five failures set the lock, and the three further attempts are refused by it.
  for (int i = 0; i < 5; ++i) tryLogin("ghost");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tryLogin("ghost"), "失败次数过多，账户已临时锁定");
  Advance(AuthService::kLockSeconds);
  // A new series: had the three refusals counted, the second of these would lock.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tryLogin("ghost"), "用户名或密码错误") << i;
}

// Puts three kinds of entries in the table: four failures gone stale, a lock still running, and
// fresh single failures. Filling the table past its threshold triggers the sweep, and the attempts
// afterwards reveal which counters survived.
TEST_F(LoginLockout, SweepDropsOnlyStaleUnlockedEntries) {
  auto tryLogin = [&](const std::string& account) {
    auto r = auth.Login(account, "Wrong0pass", "192.0.2.1");
    return r ? std::string("ok") : r.error().What();
  };
  for (int i = 0; i < 4; ++i) tryLogin("stale");
  Advance(10 * 60);
  for (int i = 0; i < 5; ++i) tryLogin("locked");
  Advance(6 * 60);  // "stale" untouched for 16 minutes; "locked" has 9 minutes to go

  // Each filler is a text of its own and adds an entry. Together with "stale" and "locked" they
  // take the table above the threshold.
  for (std::size_t i = 0; i < AuthService::kLockoutSweepAbove; ++i) tryLogin("filler-" + std::to_string(i));

  // Without the sweep this fifth failure of "stale" would lock it.
  EXPECT_EQ(tryLogin("stale"), "用户名或密码错误");
  // The second attempt is the telling one. With the old count of 4 kept, the first would have
  // reached 5 and this one would be refused as locked; after the sweep the count is only at 2.
  EXPECT_EQ(tryLogin("stale"), "用户名或密码错误");
  EXPECT_EQ(tryLogin("locked"), "失败次数过多，账户已临时锁定");
  // Fresh entries survive the sweep with their counts.
  for (int i = 0; i < 4; ++i) tryLogin("filler-0");
  // One failure while filling plus four just now make five, so the sixth attempt meets the lock.
  // Had the sweep dropped the entry, the count would be 4.
  EXPECT_EQ(tryLogin("filler-0"), "失败次数过多，账户已临时锁定");
}

// ======================================================================================================
// The configured administrator
// ======================================================================================================

TEST(AuthBootstrap, CreatesOnceThenOnlyReassertsTheRole) {
  // Declared first so that the directory outlives the database and the services that use it, as
  // locals are destroyed in reverse order.
  testutil::TempDir dir;
  auto db = testutil::OpenMigrated(dir, true);
  Config cfg;
  cfg.Admin = {"root", "Admin12345", "Root@Example.COM", "super_admin"};
  testutil::AppParts parts;
  // The test changes cfg later and expects the same services to act on the new values, so they
  // have to read this object and not a copy taken here.
  Services svc(cfg, db, parts.log, parts.tokens);

  ASSERT_TRUE(svc.Auth->BootstrapAdmin().has_value());
  const User made = UserNamed(*db, "root");
  EXPECT_EQ(made.RoleID, RoleID(*db, "super_admin"));
  EXPECT_EQ(made.Email, "Root@Example.COM");  // as configured
  EXPECT_EQ(made.StorageLimit, 1099511627776);
  EXPECT_EQ(made.Status, 1);
  EXPECT_TRUE(CheckPassword(made.PasswordHash, "Admin12345"));

  // Moved to "user" and disabled by an administrator; the next start runs with another password.
  ASSERT_TRUE(testutil::Stores(svc).userRepo->UpdateFields(made.ID, {{"role_id", RoleID(*db, "user")}, {"status", 0}}).has_value());
  // Stands for a changed configuration at the next start. The hash compared below must remain the
  // old one: the configured password applies only when the account is created.
  cfg.Admin.Password = "Changed12345";
  ASSERT_TRUE(svc.Auth->BootstrapAdmin().has_value());
  const User back = UserNamed(*db, "root");
  EXPECT_EQ(back.ID, made.ID);
  EXPECT_EQ(back.RoleID, RoleID(*db, "super_admin"));
  // Restoring the role also enables the account again, in contrast to the next step, where the
  // role already matches.
  EXPECT_EQ(back.Status, 1);
  EXPECT_EQ(back.PasswordHash, made.PasswordHash);

  // While the role matches, a disabled account stays disabled.
  ASSERT_TRUE(testutil::Stores(svc).userRepo->UpdateFields(made.ID, {{"status", 0}}).has_value());
  ASSERT_TRUE(svc.Auth->BootstrapAdmin().has_value());
  EXPECT_EQ(UserNamed(*db, "root").Status, 0);

  // A new name forces creation, which needs the role's id and therefore fails on the unknown code.
  // The count at the end confirms that no user was left behind.
  cfg.Admin = {"second", "Admin12345", "s@x.io", "nope"};
  auto missing = svc.Auth->BootstrapAdmin();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().What(), "配置的管理员角色 nope 不存在: record not found");

  // An empty name means that no administrator is configured: the call succeeds and creates
  // nothing.
  cfg.Admin.Username.clear();
  EXPECT_TRUE(svc.Auth->BootstrapAdmin().has_value());
  EXPECT_EQ(orm::Count<User>(*db, "", {}).value_or(-1), 1);
}

// ======================================================================================================
// API keys
// ======================================================================================================

TEST(ApiKeyHttp, CreateListDelete) {
  testutil::TestServer s;
  const Headers alice = NewUser(s, "alice");
  const Headers bob = NewUser(s, "bob");

  // Without a name the pair is named after its owner, here "alice" followed by a fixed suffix.
  auto unnamed = PostJSON(s, "/api/v1/auth/apikeys", {}, alice);
  ASSERT_EQ(unnamed.status, 200) << unnamed.raw;
  const auto& created = unnamed.Data().as_object();
  EXPECT_EQ(testutil::Keys(created), (std::vector<std::string>{"id", "access_key", "secret_key", "name", "notice"}));
  EXPECT_EQ(created.at("name"), "alice的密钥");
  EXPECT_EQ(created.at("notice"), "secret_key仅在创建时展示，请妥善保存");
  // Lengths of the two texts handed out: 32 characters for the access key, 64 for the secret. This
  // answer is where the client receives the secret; the listing below must not contain it.
  EXPECT_EQ(created.at("access_key").as_string().size(), 32u);
  EXPECT_EQ(created.at("secret_key").as_string().size(), 64u);

  auto named = PostJSON(s, "/api/v1/auth/apikeys", {{"name", "  ci 部署  "}}, alice);
  ASSERT_EQ(named.status, 200);
  EXPECT_EQ(named.Data().at("name"), "  ci 部署  ");  // neither trimmed nor limited

  auto list = CallApi(s, "GET", "/api/v1/auth/apikeys", alice);
  ASSERT_EQ(list.status, 200);
  const auto& keys = list.Data().as_array();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].at("id"), named.Data().at("id"));  // newest first
  EXPECT_EQ(keys[1].at("access_key"), created.at("access_key"));
  for (const auto& k : keys) {
    EXPECT_FALSE(k.as_object().contains("secret_key"));
    // Searches the whole serialised entry, so the secret would also be found under another field
    // name.
    EXPECT_EQ(json::serialize(k).find(std::string(created.at("secret_key").as_string())), std::string::npos);
  }
  EXPECT_EQ(CallApi(s, "GET", "/api/v1/auth/apikeys", bob).Data(), json::array());

  // Someone else's key: success, and nothing is deleted.
  const std::string aliceKey = "/api/v1/auth/apikeys/" + std::to_string(created.at("id").as_int64());
  // The answer equals that for a key of one's own, so a caller cannot learn from it whether an id
  // belongs to somebody else. Only alice's unchanged count of 2 shows that nothing was removed.
  auto foreign = CallApi(s, "DELETE", aliceKey, bob);
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(foreign.Message(), "密钥已删除");
  EXPECT_EQ(CallApi(s, "GET", "/api/v1/auth/apikeys", alice).Data().as_array().size(), 2u);

  auto own = CallApi(s, "DELETE", aliceKey, alice);
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.Message(), "密钥已删除");
  EXPECT_EQ(CallApi(s, "GET", "/api/v1/auth/apikeys", alice).Data().as_array().size(), 1u);

  auto badID = CallApi(s, "DELETE", "/api/v1/auth/apikeys/abc", alice);
  EXPECT_EQ(badID.status, 400);
  EXPECT_EQ(badID.Message(), "无效的资源ID");
}

TEST(ApiKeyHttp, SignedRequests) {
  testutil::TestServer s;
  const Headers alice = NewUser(s, "alice");
  auto created = PostJSON(s, "/api/v1/auth/apikeys", {{"name", "ci"}}, alice);
  ASSERT_EQ(created.status, 200);
  // Copied into strings of their own because the tests go on using them in many later signatures.
  const KeyPair key{std::string(created.Data().at("access_key").as_string()),
                    std::string(created.Data().at("secret_key").as_string())};
  const std::string path = "/api/v1/auth/apikeys";

  // The query string is not signed.
  const Headers valid = Signed(key, "GET", path, "n-1");
  auto ok = CallApi(s, "GET", path + "?page=2&x=1", valid);
  EXPECT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.Data().as_array().size(), 1u);

  // Sends the same four headers again. Timestamp and signature are still good, so the used nonce
  // alone causes the refusal, and the message does not differ from that for a wrong signature.
  auto replay = CallApi(s, "GET", path, valid);
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.Code(), 401);
  EXPECT_EQ(replay.Message(), "API签名校验失败");

  Headers upper = Signed(key, "GET", path, "n-2");
  // Entry 3 is X-Signature in the list built by Signed. The comparison of the hexadecimal digits
  // must ignore case.
  upper[3].second = Upper(upper[3].second);
  EXPECT_EQ(CallApi(s, "GET", path, upper).status, 200);

  // A wrong signature leaves its nonce to the key's owner: the right one with the same nonce passes.
  const KeyPair wrong{key.access, std::string(64, '0')};
  EXPECT_EQ(CallApi(s, "GET", path, Signed(wrong, "GET", path, "n-3")).Message(), "API签名校验失败");
  EXPECT_EQ(CallApi(s, "GET", path, Signed(key, "GET", path, "n-3")).status, 200);

  // 400 seconds in the past is outside the window of 300 seconds, which has a message of its own.
  EXPECT_EQ(CallApi(s, "GET", path, Signed(key, "GET", path, "n-4", -400)).Message(), "API签名时间戳已过期");
  EXPECT_EQ(CallApi(s, "GET", path, Signed(key, "POST", path, "n-5")).Message(), "API签名校验失败");  // method signed

  // A signed request may make a key pair of its own.
  Headers post = Signed(key, "POST", path, "n-6");
  // Added after signing, as this header is not part of the signed text.
  post.emplace_back("Content-Type", "application/json");
  auto made = CallApi(s, "POST", path, post, R"({"name":"by signature"})");
  EXPECT_EQ(made.status, 200) << made.raw;

  // A bearer header decides alone, even next to a valid signature.
  Headers both = Signed(key, "GET", path, "n-7");
  // The signature beside it would pass by itself, so the token error shows that there is no
  // fallback from a bad bearer header to the signature.
  both.emplace_back("Authorization", "Bearer not-a-token");
  EXPECT_EQ(CallApi(s, "GET", path, both).Message(), "Token无效或已过期");

  // The pair is switched off in the table and refused at its very next use, although the signature
  // is correct.
  ASSERT_TRUE(orm::Exec(*s.app().db, "UPDATE api_keys SET status = 0 WHERE access_key = ?", {key.access}).has_value());
  auto disabled = CallApi(s, "GET", path, Signed(key, "GET", path, "n-8"));
  EXPECT_EQ(disabled.status, 401);
  EXPECT_EQ(disabled.Message(), "没有操作权限");
}

TEST_F(ApiKeySignature, TimestampWindowAndItsText) {
  const User owner = MakeUser("carol");
  auto created = auth.CreateAPIKey(owner.ID, "");
  ASSERT_TRUE(created.has_value());
  const KeyPair key{created->key.AccessKey, created->secret};
  ASSERT_EQ(created->key.Name, "carol的密钥");

  int nonce = 0;
  // Signs the timestamp exactly as given, even where it is no number, so a refusal comes from the
  // timestamp rule and not from a mismatch in the signed text.
  auto verify = [&](const std::string& ts, const std::string& n) {
    auto r = auth.VerifyAPIKeySignature(key.access, ts, n, Sign(key.secret, key.access, ts, n, "GET", "/api/v1/x"),
                                        "GET", "/api/v1/x");
    return r ? std::string("ok") : r.error().What();
  };
  const std::string sec = std::to_string(now.sec);
  struct Case {
    std::string ts;
    std::string result;
  };
  // The window includes its ends: 300 seconds either way pass and 301 do not. The leading integer
  // is what counts, so a plus sign, blanks in front or letters behind are accepted. Text without a
  // usable number gets the signature message, not the one about expiry.
  const std::vector<Case> cases = {
      {std::to_string(now.sec - 300), "ok"},
      {std::to_string(now.sec + 300), "ok"},
      {std::to_string(now.sec - 301), "API签名时间戳已过期"},
      {std::to_string(now.sec + 301), "API签名时间戳已过期"},
      {"+" + sec, "ok"},  // parsed with its sign, signed as sent
      {"  " + sec + "xyz", "ok"},
      {"abc", "API签名校验失败"},
      {"", "API签名校验失败"},
      {"99999999999999999999", "API签名校验失败"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("timestamp \"" + tc.ts + "\"");
    // A fresh nonce for each case keeps the replay check out of the results.
    EXPECT_EQ(verify(tc.ts, "n-" + std::to_string(++nonce)), tc.result);
  }

  // A timestamp out of the window is refused before its nonce is recorded.
  EXPECT_EQ(verify(std::to_string(now.sec - 301), "kept"), "API签名时间戳已过期");
  // Works because the refused attempt just before did not use up the nonce. The third call then
  // shows that a successful one does.
  EXPECT_EQ(verify(sec, "kept"), "ok");
  EXPECT_EQ(verify(sec, "kept"), "API签名校验失败");

  // The pair's last use is stamped on success.
  auto stored = testutil::Stores(svc).apiKeyRepo->FindByAccessKey(key.access);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->LastUsedAt.has_value());
}

TEST_F(ApiKeySignature, OwnerAndKeyStates) {
  const User owner = MakeUser("dave");
  auto created = auth.CreateAPIKey(owner.ID, "k");
  ASSERT_TRUE(created.has_value());
  const KeyPair key{created->key.AccessKey, created->secret};
  int nonce = 0;
  auto verify = [&](const KeyPair& k) {
    // A new nonce per call, so the same pair can be verified repeatedly without being taken for a
    // replay.
    const std::string ts = std::to_string(now.sec), n = "n-" + std::to_string(++nonce);
    auto r = auth.VerifyAPIKeySignature(k.access, ts, n, Sign(k.secret, k.access, ts, n, "GET", "/p"), "GET", "/p");
    return r ? std::string("ok") : r.error().What();
  };

  EXPECT_EQ(verify(key), "ok");
  // An unknown access key and a wrong secret give the same message, so the answer does not reveal
  // whether a key exists.
  EXPECT_EQ(verify({std::string(32, 'f'), key.secret}), "API签名校验失败");
  EXPECT_EQ(verify({key.access, RandomKey(64)}), "API签名校验失败");
  SetUserStatus(owner.ID, 0);
  EXPECT_EQ(verify(key), "账户已被禁用");
  // With the owner deleted the key row remains, and the refusal changes from a disabled account to
  // a missing resource.
  ASSERT_TRUE(testutil::Stores(svc).userRepo->Delete(owner.ID).has_value());
  EXPECT_EQ(verify(key), "资源不存在");
  // The value 2 is refused just like 0 elsewhere. The owner is already gone here, yet the message
  // is the one for the key, so the key's state is examined before the owner.
  ASSERT_TRUE(orm::Exec(*db, "UPDATE api_keys SET status = 2").has_value());
  EXPECT_EQ(verify(key), "没有操作权限");
  EXPECT_FALSE(auth.CreateAPIKey(owner.ID, "").has_value());  // the owner is gone
}

// The one check of an access key that every door calls; the doors differ only in what the signature covers.
TEST_F(ApiKeySignature, OneAccessKeyCheckForEveryDoor) {
  const User owner = MakeUser("fay");
  auto created = auth.CreateAPIKey(owner.ID, "k");
  ASSERT_TRUE(created.has_value());
  const std::string access = created->key.AccessKey;
  auto lastUsed = [&] { return testutil::Stores(svc).apiKeyRepo->FindByAccessKey(access)->LastUsedAt.has_value(); };

  int asked = 0;
  auto check = [&](const std::string& key, bool signatureHolds) {
    // The caller supplies the signature check as a function that receives the stored key, secret
    // included. An error it returns reaches the caller unchanged, as the first check below shows.
    auto r = auth.AuthenticateAccessKey(key, [&](const APIKey& k) -> Status {
      ++asked;
      EXPECT_EQ(k.SecretKey, created->secret);
      if (!signatureHolds) return Err("signature differs");
      return {};
    });
    return r ? "ok:" + r->owner.Username : r.error().What();
  };

  // A refused signature stamps nothing, and an unknown key is never asked to verify.
  EXPECT_EQ(check(access, false), "signature differs");
  EXPECT_FALSE(lastUsed());
  EXPECT_EQ(check(std::string(32, 'f'), true), "API签名校验失败");
  // Still 1 from the first call, so the unknown key was turned away without calling the function.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(check(access, true), "ok:fay");
  EXPECT_TRUE(lastUsed());

  SetUserStatus(owner.ID, 0);
  EXPECT_EQ(check(access, true), "账户已被禁用");
  // A disabled pair is refused before any signature is computed.
  ASSERT_TRUE(orm::Exec(*db, "UPDATE api_keys SET status = 0 WHERE access_key = ?", {access}).has_value());
  // Reset because the successful calls before have raised it; only the next call is of interest.
  asked = 0;
  EXPECT_EQ(check(access, true), "没有操作权限");
  EXPECT_EQ(asked, 0);
}

// Follows three nonces through time and table size. A nonce stays refused as long as the table is
// small, whatever its age; once the table is large, those older than 600 seconds are dropped and
// the younger ones kept.
TEST_F(ApiKeySignature, NoncesArePurgedOnlyPastTenThousand) {
  const User owner = MakeUser("erin");
  auto created = auth.CreateAPIKey(owner.ID, "k");
  ASSERT_TRUE(created.has_value());
  const KeyPair key{created->key.AccessKey, created->secret};
  auto verify = [&](const std::string& access, const std::string& n) {
    // The timestamp is taken from the moved clock at each call and is thus always current, which
    // leaves the nonce as the only possible reason for a refusal.
    const std::string ts = std::to_string(now.sec);
    auto r = auth.VerifyAPIKeySignature(access, ts, n, Sign(key.secret, access, ts, n, "GET", "/p"), "GET", "/p");
    return r ? std::string("ok") : r.error().What();
  };

  EXPECT_EQ(verify(key.access, "old"), "ok");
  Advance(2);
  EXPECT_EQ(verify(key.access, "young"), "ok");
  Advance(599);  // "old" is 601 seconds old, "young" 599
  // A small table is never purged: an old nonce stays used.
  EXPECT_EQ(verify(key.access, "old"), "API签名校验失败");

  // Only verified requests record their nonces; the table passes 10 000 entries.
  for (std::size_t i = 0; i < AuthService::kNoncePurgeAbove; ++i)
    EXPECT_EQ(verify(key.access, "fill-" + std::to_string(i)), "ok");
  // At 601 seconds its entry was purged, so it counts as new again. "young" with 599 seconds and
  // the fillers made just now are still remembered.
  EXPECT_EQ(verify(key.access, "old"), "ok");
  EXPECT_EQ(verify(key.access, "young"), "API签名校验失败");
  EXPECT_EQ(verify(key.access, "fill-0"), "API签名校验失败");
}

// ======================================================================================================
// Guards
// ======================================================================================================

TEST(GuardHttp, CredentialsAndTheirAnswers) {
  testutil::TestServer s;
  const Headers alice = NewUser(s, "alice");
  // Cuts off "Bearer ", which is 7 characters long, to get the bare token for the hand-made
  // headers below.
  const std::string token = alice.front().second.substr(7);
  const std::string path = "/api/v1/auth/apikeys";

  struct Case {
    std::string name;
    Headers headers;
    std::string message;  // empty: passes
  };
  // A header with another scheme counts as no credentials at all, while a known scheme with a bad
  // token gets the token message. With two blanks the scheme is recognised, but the remainder is
  // not accepted as a token. Signature headers are considered only together with an access key.
  const std::vector<Case> cases = {
      {"none", {}, "缺少认证信息"},
      {"valid", alice, ""},
      // Scheme names are case-insensitive.
      {"lower-case scheme", {{"Authorization", "bearer " + token}}, ""},
      {"upper-case scheme", {{"Authorization", "BEARER " + token}}, ""},
      {"two blanks", {{"Authorization", "Bearer  " + token}}, "Token无效或已过期"},
      {"other scheme", {{"Authorization", "Basic YWxpY2U6eA=="}}, "缺少认证信息"},
      {"garbage token", {{"Authorization", "Bearer abc.def.ghi"}}, "Token无效或已过期"},
      {"signature headers without a key", {{"X-Signature", "00"}, {"X-Nonce", "n"}}, "缺少认证信息"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = CallApi(s, "GET", path, tc.headers);
    if (tc.message.empty()) {
      EXPECT_EQ(a.status, 200) << a.raw;
      continue;
    }
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.Code(), 401);
    EXPECT_EQ(a.Message(), tc.message);
    EXPECT_FALSE(a.body.contains("data"));
  }

  // The user is read at every request: a token outlives neither a disabled nor a deleted account.
  Database& db = *s.app().db;
  ASSERT_TRUE(orm::Exec(db, "UPDATE users SET status = 0 WHERE username = 'alice'").has_value());
  // The token itself has not expired. The message differs from the one for a bad token because the
  // token is accepted and only the user behind it fails.
  EXPECT_EQ(CallApi(s, "GET", path, alice).Message(), "未认证或认证已过期");
  ASSERT_TRUE(orm::Exec(db, "DELETE FROM users WHERE username = 'alice'").has_value());
  EXPECT_EQ(CallApi(s, "GET", path, alice).Message(), "未认证或认证已过期");
}

TEST(GuardHttp, MaintenanceAndRateLimit) {
  testutil::TestServer s;
  Database& db = *s.app().db;
  // Both tokens are fetched while the site is open, so the first part tests the guard alone.
  const Headers admin = Bearer(s, "admin", "Admin12345");
  const Headers alice = NewUser(s, "alice");
  const std::string path = "/api/v1/auth/apikeys";

  SetSetting(db, "site_enabled", "false");
  SetSetting(db, "site_maintenance_msg", "升级中，稍后回来");
  auto closed = CallApi(s, "GET", path, alice);
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(closed.Code(), 503);
  EXPECT_EQ(closed.Message(), "升级中，稍后回来");
  // The administrator keeps access during maintenance and can therefore switch the site on again.
  EXPECT_EQ(CallApi(s, "GET", path, admin).status, 200);
  // The public routes stay open.
  EXPECT_EQ(Login(s, "alice").status, 200);
  EXPECT_EQ(Register(s, "during", "during@x.io").status, 200);
  SetSetting(db, "site_maintenance_msg", "");
  // An empty message setting falls back to the built-in text.
  EXPECT_EQ(CallApi(s, "GET", path, alice).Message(), "系统维护中，请稍后再访问");
  SetSetting(db, "site_enabled", "true");

  // A fresh user's bucket is made with the limit of the moment.
  SetSetting(db, "api_rate_limit", "3");
  const Headers bob = NewUser(s, "bob");
  // Three requests use up the limit of 3 and the fourth is refused. Registering and logging in
  // just before took nothing from the bucket, or fewer than three would pass.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CallApi(s, "GET", path, bob).status, 200) << i;
  auto limited = CallApi(s, "GET", path, bob);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.Code(), 429);
  EXPECT_EQ(limited.Message(), "请求过于频繁，请稍后再试");
  EXPECT_EQ(limited.Header("Retry-After"), "60");
  // Twice as many requests as the new limit pass for the administrator, so bob's empty bucket does
  // not hold up other users.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(CallApi(s, "GET", path, admin).status, 200) << i;
  EXPECT_EQ(Login(s, "bob").status, 200);  // login is not limited
}

// The permission guard behind the real authentication guard, on an engine of its own with a throwaway
// route per code.
TEST(GuardPermission, RolesCodesAndTheWildcard) {
  testutil::TempDir dir;
  auto db = testutil::OpenMigrated(dir, true);
  Config cfg;
  testutil::AppParts parts;
  Services svc(cfg, db, parts.log, parts.tokens);
  parts.tokens.InitJWT("guard-key", "1h");

  http::Engine engine;
  const std::vector<std::pair<std::string, std::string>> probes = {
      {"/probe/list", "user:list"}, {"/probe/assign", "user:assign_role"}, {"/probe/edit", "system:settings:edit"}};
  for (const auto& [path, code] : probes)
    engine.Handle("GET", path, {Auth(*svc.Auth), RequirePermission(code), [](http::Context& c) { OKMsg(c, "passed"); }});
  // Without Auth in front no permissions are stored in the context, and the guard answers 401
  // instead of 403.
  engine.Handle("GET", "/unguarded", {RequirePermission("user:list"), [](http::Context& c) { OKMsg(c, "x"); }});
  engine.Handle("GET", "/malformed",
                {[](http::Context& c) {
                   // Puts a plain string where the guard expects the permissions in the form Auth
                   // stores them. The guard must refuse such a value with 403, even though the
                   // text names the very permission required.
                   c.Set(std::string(kAuthPermissions), std::string("user:list"));
                   c.Next();
                 },
                 RequirePermission("user:list"), [](http::Context& c) { OKMsg(c, "x"); }});

  // Stores the user and issues a token directly, without registration or login, and returns the id
  // with the complete header value. The role code goes into both the row and the token, which lets
  // the last check make the two disagree.
  auto makeUser = [&](const std::string& name, const std::string& role) {
    User u;
    u.Username = name;
    u.Email = name + "@x.io";
    u.PasswordHash = "-";
    u.RoleID = RoleID(*db, role);
    u.Status = 1;
    EXPECT_TRUE(testutil::Stores(svc).userRepo->Create(u).has_value());
    return std::make_pair(u.ID, "Bearer " + parts.tokens.GenerateToken(u.ID, name, role).value_or(""));
  };
  // Runs the request on the engine in-process and returns status and message. An empty bearer
  // sends no Authorization header at all, which the two routes without Auth need.
  auto get = [&](const std::string& target, const std::string& bearer = {}) {
    http::HeaderList h;
    if (!bearer.empty()) h.push_back({"Authorization", bearer});
    auto c = testutil::MakeContext("GET", target, h);
    testutil::Serve(engine, *c);
    const auto body = testutil::BodyObject(*c);
    return std::make_pair(c->Status(), std::string(body.at("message").as_string()));
  };
  using R = std::pair<int, std::string>;

  const auto root = makeUser("root", "super_admin");
  const auto admin = makeUser("boss", "admin");
  const auto user = makeUser("plain", "user");
  // The wildcard does not depend on what the role itself lists.
  ASSERT_TRUE(testutil::Stores(svc).roleRepo->ReplacePermissions(RoleID(*db, "super_admin"), {}).has_value());

  EXPECT_EQ(get("/probe/edit", root.second), (R{200, "passed"}));
  EXPECT_EQ(get("/probe/assign", root.second), (R{200, "passed"}));
  EXPECT_EQ(get("/probe/list", admin.second), (R{200, "passed"}));
  // The refusal names the missing permission after the message, so each route's own code can be
  // recognised in it.
  EXPECT_EQ(get("/probe/assign", admin.second), (R{403, "没有操作权限: user:assign_role"}));
  EXPECT_EQ(get("/probe/list", user.second), (R{403, "没有操作权限: user:list"}));
  EXPECT_EQ(get("/unguarded"), (R{401, "未认证"}));
  EXPECT_EQ(get("/malformed"), (R{403, "权限信息异常"}));

  // A changed role counts at the next request, whatever the token says.
  ASSERT_TRUE(testutil::Stores(svc).userRepo->UpdateFields(user.first, {{"role_id", RoleID(*db, "admin")}}).has_value());
  // The token still says "user", but the row now has the "admin" role, and the row decides.
  EXPECT_EQ(get("/probe/list", user.second), (R{200, "passed"}));
}

// ======================================================================================================
// Operation log
// ======================================================================================================

TEST(AuthOpLog, RowsOfRegisterLoginAndKeys) {
  testutil::TestServer s;
  Database& db = *s.app().db;
  // Removes what start-up recorded, so the comparison below can cover the entire table.
  ASSERT_TRUE(orm::Exec(db, "DELETE FROM operation_logs").has_value());

  ASSERT_EQ(Register(s, " alice ", "alice@x.io").status, 200);
  ASSERT_EQ(Register(s, "  alice", "other@x.io").status, 400);
  ASSERT_EQ(Login(s, "alice", "Wrong0pass").status, 401);
  const Headers alice = Bearer(s, "alice");
  auto key = PostJSON(s, "/api/v1/auth/apikeys", {}, alice);
  ASSERT_EQ(key.status, 200);
  const std::uint64_t keyID = key.Data().at("id").to_number<std::uint64_t>();
  ASSERT_EQ(CallApi(s, "GET", "/api/v1/auth/apikeys", alice).status, 200);  // reads record nothing
  ASSERT_EQ(CallApi(s, "DELETE", "/api/v1/auth/apikeys/" + std::to_string(keyID), alice).status, 200);
  ASSERT_EQ(CallApi(s, "DELETE", "/api/v1/auth/apikeys/x", alice).status, 400);
  // The password field is missing, so the request fails before a login is attempted, unlike the
  // wrong password above, which does leave a row.
  ASSERT_EQ(PostJSON(s, "/api/v1/auth/login", {{"account", "alice"}}).status, 400);  // unbound: nothing

  const std::uint64_t aliceID = UserNamed(db, "alice").ID;
  using Row = std::tuple<std::optional<std::uint64_t>, std::string, std::string, std::string, std::uint64_t,
                         std::string, int, std::string, std::string>;
  // Nine requests leave six rows: the listing, the malformed id and the incomplete login are
  // absent. Registration has no acting user, so only the resource fields name alice. A success
  // logs the trimmed name, a failure the text as typed with resource id 0. A failed login names no
  // user either, even though the account exists.
  const std::vector<Row> expected = {
      {std::nullopt, "", "create", "user", aliceID, "alice", 1, "", "/api/v1/auth/register"},
      {std::nullopt, "", "create", "user", 0, "  alice", 0, "用户名或邮箱已存在", "/api/v1/auth/register"},
      {std::nullopt, "", "login", "user", 0, "alice", 0, "用户名或密码错误", "/api/v1/auth/login"},
      {aliceID, "alice", "login", "user", aliceID, "alice", 1, "", "/api/v1/auth/login"},
      {aliceID, "alice", "create", "apikey", keyID, "alice的密钥", 1, "", "/api/v1/auth/apikeys"},
      {aliceID, "alice", "delete", "apikey", keyID, "", 1, "", "/api/v1/auth/apikeys/" + std::to_string(keyID)},
  };
  // Ascending id gives the order in which the requests were made, which is the order of the
  // expected rows.
  auto rows = orm::Find<OperationLog>(db, {"", {}, "id ASC"});
  ASSERT_TRUE(rows.has_value());
  std::vector<Row> got;
  for (const auto& r : *rows) {
    // The arguments must follow the order of the Row tuple; several neighbours share a type, so a
    // swap would compile and show only as a mismatch.
    got.emplace_back(r.UserID, r.Username, r.Action, r.ResourceType, r.ResourceID, r.ResourceName, r.Status,
                     r.ErrorMessage, r.RequestPath);
    EXPECT_EQ(r.IP, "127.0.0.1");
    EXPECT_EQ(r.RequestMethod, r.Action == "delete" ? "DELETE" : "POST");
  }
  EXPECT_EQ(got, expected);
}
