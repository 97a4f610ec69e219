// Bearer tokens end with the password they were issued under: after the user changes it, or an
// administrator resets it, every token issued before is refused with the answer of an expired token,
// down to a token of the change's own second, while a login right after the change works at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "repository/orm.hpp"
#include "support/api_client.hpp"
#include "support/token_forge.hpp"
#include "utils/time.hpp"

using namespace corvessa;
using namespace corvessa::repository;
using testutil::ApiAnswer;
using testutil::Headers;

namespace {

constexpr std::string_view kStale = "Token无效或已过期";
constexpr const char* kNewPassword = "Fresh2024x";

class PasswordChangeTokens : public ::testing::Test {
 protected:
  // A token as login would issue it, but with the given iat (the key is the test server's).
  Headers TokenIssuedAt(std::uint64_t userID, const std::string& name, std::int64_t iat) {
    const std::string claims = fmt::format(R"({{"user_id":{},"username":"{}","role_code":"user","iss":"corvessa","exp":{},"iat":{}}})",
                                           userID, name, Now().sec + 3600, iat);
    return {{"Authorization", "Bearer " + testutil::SignToken(EVP_sha256(), "test-secret", R"({"alg":"HS256","typ":"JWT"})", claims)}};
  }
  ApiAnswer Profile(const Headers& who) { return testutil::CallApi(s, "GET", "/api/v1/user/profile", who); }
  std::int64_t ChangedAt(std::uint64_t id) {
    auto v = orm::ScalarInt(*s.app().db, "SELECT changed_at FROM password_changes WHERE user_id = ?", {id});
    EXPECT_TRUE(v.has_value());
    return v.value_or(0);
  }

  testutil::TestServer s;
};

}  // namespace

TEST_F(PasswordChangeTokens, TokensIssuedBeforeAChangeOrResetAreRefused) {
  const Headers admin = testutil::AdminBearer(s);
  struct Case {
    const char* name;
    // Changes the password of user `id` (logged in as `who`) to kNewPassword; gives the answer.
    std::function<ApiAnswer(std::uint64_t id, const Headers& who)> change;
  };
  const std::vector<Case> cases{
      {"own change",
       [&](std::uint64_t, const Headers& who) {
         return testutil::CallJSON(s, "PUT", "/api/v1/user/password", who,
                                   fmt::format(R"({{"old_password":"{}","new_password":"{}"}})",
                                               testutil::kUserPassword, kNewPassword));
       }},
      {"administrator's reset",
       [&](std::uint64_t id, const Headers&) {
         return testutil::CallJSON(s, "POST", fmt::format("/api/v1/admin/users/{}/reset-password", id), admin,
                                   fmt::format(R"({{"password":"{}"}})", kNewPassword));
       }},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string name = fmt::format("user{}", n++);
    const std::uint64_t id = testutil::RegisterUser(s, name);
    const Headers before = testutil::BearerOf(s, name);
    const Headers bystander = testutil::BearerOf(s, testutil::kAdminName, testutil::kAdminPassword);
    ASSERT_EQ(Profile(before).status, 200);

    const ApiAnswer changed = tc.change(id, before);
    ASSERT_EQ(changed.status, 200) << changed.raw;
    const std::int64_t second = ChangedAt(id);
    EXPECT_GT(second, 0);

    struct Use {
      const char* what;
      Headers who;
      int status;
    };
    // A login right after the change is usable at once, whatever the second it falls in.
    const ApiAnswer relogin = testutil::Login(s, name, kNewPassword);
    ASSERT_EQ(relogin.status, 200) << relogin.raw;
    const Headers after = {{"Authorization", "Bearer " + std::string(relogin.Data().at("token").as_string())}};
    for (const Use& u : std::vector<Use>{
             {"token from before", before, 401},
             {"token of the change's second", TokenIssuedAt(id, name, second), 401},
             {"token of the second after", TokenIssuedAt(id, name, second + 1), 200},
             {"login after the change", after, 200},
             {"another user's token", bystander, 200},
         }) {
      SCOPED_TRACE(u.what);
      const ApiAnswer a = Profile(u.who);
      EXPECT_EQ(a.status, u.status) << a.raw;
      if (u.status == 401) EXPECT_EQ(a.Message(), kStale);
    }
  }
}

TEST_F(PasswordChangeTokens, ARefusedChangeEndsNoToken) {
  testutil::RegisterUser(s, "vera");
  const Headers vera = testutil::BearerOf(s, "vera");
  const ApiAnswer refused = testutil::CallJSON(s, "PUT", "/api/v1/user/password", vera,
                                               R"({"old_password":"Wrong0pass","new_password":"Fresh2024x"})");
  EXPECT_EQ(refused.Message(), "原密码错误");
  EXPECT_EQ(Profile(vera).status, 200);
}

TEST_F(PasswordChangeTokens, DeletingTheUserDropsTheRecord) {
  const std::uint64_t id = testutil::RegisterUser(s, "wade");
  ASSERT_EQ(testutil::CallJSON(s, "POST", fmt::format("/api/v1/admin/users/{}/reset-password", id),
                               testutil::AdminBearer(s), R"({"password":"Fresh2024x"})")
                .status,
            200);
  ASSERT_GT(ChangedAt(id), 0);
  const ApiAnswer del =
      testutil::CallApi(s, "DELETE", fmt::format("/api/v1/admin/users/{}", id), testutil::AdminBearer(s));
  ASSERT_EQ(del.status, 200) << del.raw;
  EXPECT_EQ(ChangedAt(id), 0);
}
