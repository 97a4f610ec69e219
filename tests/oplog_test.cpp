/*
 * Checks the operation log from request to database row. Base::opCtx takes the user, address,
 * agent, path and method from a request context, RecordOpLog stores them with the action and its
 * outcome, and the tests read the rows back through the ORM. CutUTF8, which shortens text without
 * splitting a character, is also tested by itself. Each fixture test gets its own temporary
 * directory and migrated database, so rows or dropped tables do not carry over.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/answer.hpp"
#include "api/caller.hpp"
#include "api/request.hpp"
#include "config/config.hpp"
#include "controller/base.hpp"
#include "http/engine.hpp"
#include "middleware/auth.hpp"
#include "repository/orm.hpp"
#include "service/services.hpp"
#include "support/app_parts.hpp"
#include "support/request_context.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "utils/time.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::api;
using namespace corvessa::middleware;
using namespace corvessa::controller;
using testutil::BodyObject;
using testutil::MakeContext;
using testutil::Serve;

namespace {

// Members are built in the order they are declared below, not in the order of the constructor's
// list. The directory must exist before the database opens in it, and the services need the
// config, database and parts; destruction runs the other way round.
class OpLogTest : public ::testing::Test {
 protected:
  OpLogTest() : db(testutil::OpenMigrated(dir)), svc(cfg, db, parts.log, parts.tokens), base{&svc} {}

  std::vector<OperationLog> Rows() {
    // Sorting by id returns rows in insertion order, so rows[i] belongs to the i-th RecordOpLog
    // call.
    auto rows = orm::Find<OperationLog>(*db, {"", {}, "id ASC"});
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. A failed
    // query is reported here and yields an empty list, which the callers' size check then stops
    // on.
    EXPECT_TRUE(rows.has_value()) << rows.error().What();
    return rows ? *rows : std::vector<OperationLog>{};
  }

  testutil::TempDir dir;
  Config cfg;
  testutil::AppParts parts;
  std::shared_ptr<Database> db;
  Services svc;
  Base base;
};

// Well-formed lead and continuation bytes throughout (enough to tell a split character).
bool IsValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xE4 masked with 0xF0 is 0xE0, so three bytes. A
    // continuation byte such as 0x80 matches no pattern and gives 0.
    const std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    // Refusing 0 also keeps the loop from standing still. The second test catches a cut character:
    // for "a" followed by 0xE4 0xB8, i is 1 and n is 3, and 4 exceeds the size of 3.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

// ---- the request's who and where ----

using OpLogContextTest = OpLogTest;

TEST_F(OpLogContextTest, TakesTheCallerAndTheRequest) {
  // Two addresses are supplied: the X-Real-IP header, with blanks to be trimmed, and the peer
  // address as last argument. The header wins, and the query string is left out of the path.
  auto c = MakeContext("PUT", "/api/v1/projects/3?force=1&x=y",
                       {{"User-Agent", "Mozilla/5.0 (X11) 测试"}, {"X-Real-IP", " 198.51.100.7 "}}, std::nullopt,
                       "203.0.113.5");
  c->Set(std::string(kAuthUserID), std::uint64_t{42});
  c->Set(std::string(kAuthUsername), std::string("alice"));
  const OpLogContext ctx = base.opCtx(*c);
  EXPECT_EQ(ctx.UserID, std::optional<std::uint64_t>(42));
  EXPECT_EQ(ctx.Username, "alice");
  EXPECT_EQ(ctx.IP, "198.51.100.7");
  EXPECT_EQ(ctx.UserAgent, "Mozilla/5.0 (X11) 测试");
  EXPECT_EQ(ctx.Path, "/api/v1/projects/3");
  EXPECT_EQ(ctx.Method, "PUT");
}

// User id and name are read independently. Id 0 counts as no user, yet the name "bob" is still
// taken; in the last case id 5 is kept while the name, stored as a C string, is read as empty.
// Without an X-Real-IP header the address is the peer's.
TEST_F(OpLogContextTest, NoUserWithoutAuthenticationOrWithIDZero) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> id;  // nullopt = not set
    bool textName;                    // the user name stored as std::string (else as a C string)
  };
  for (const Case& tc : {Case{"unauthenticated", std::nullopt, true}, Case{"id zero", 0, true},
                         Case{"name not a std::string", 5, false}}) {
    SCOPED_TRACE(tc.name);
    auto c = MakeContext("POST", "/api/v1/auth/login", {}, std::nullopt, "203.0.113.5");
    if (tc.id) c->Set(std::string(kAuthUserID), *tc.id);
    if (tc.id && tc.textName) c->Set(std::string(kAuthUsername), std::string("bob"));
    if (!tc.textName) c->Set(std::string(kAuthUsername), "bob");
    const OpLogContext ctx = base.opCtx(*c);
    EXPECT_EQ(ctx.UserID, tc.id && *tc.id != 0 ? tc.id : std::nullopt);
    EXPECT_EQ(ctx.Username, tc.id && tc.textName ? "bob" : "");
    EXPECT_EQ(ctx.IP, "203.0.113.5");
    EXPECT_EQ(ctx.UserAgent, "");
  }
}

// ---- the stored entries ----

using OpLogRecord = OpLogTest;

TEST_F(OpLogRecord, StoresSuccessAndFailureWithTheirActors) {
  // Taken before the first record so that the stored time can be bracketed, both ends inclusive,
  // at whole seconds.
  const Time before = Now();
  OpLogContext user{7, "carol", "192.0.2.1", "agent/1", "/api/v1/projects", "POST"};
  svc.RecordOpLog(user, "create", "project", 12, "相册", true, "");
  OpLogContext anonymous{std::nullopt, "", "192.0.2.2", "agent/2", "/api/v1/auth/login", "POST"};
  svc.RecordOpLog(anonymous, "login", "user", 0, "mallory@example.com", false, "用户名或密码错误");

  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  const auto& ok = rows[0];
  EXPECT_EQ(ok.UserID, std::optional<std::uint64_t>(7));
  EXPECT_EQ(ok.Username, "carol");
  EXPECT_EQ(ok.Action, "create");
  EXPECT_EQ(ok.ResourceType, "project");
  EXPECT_EQ(ok.ResourceID, 12u);
  EXPECT_EQ(ok.ResourceName, "相册");
  EXPECT_EQ(ok.IP, "192.0.2.1");
  EXPECT_EQ(ok.UserAgent, "agent/1");
  EXPECT_EQ(ok.RequestPath, "/api/v1/projects");
  EXPECT_EQ(ok.RequestMethod, "POST");
  // Success is stored as 1 and failure as 0.
  EXPECT_EQ(ok.Status, 1);
  EXPECT_EQ(ok.ErrorMessage, "");
  EXPECT_EQ(ok.ExtraData, "");
  EXPECT_GE(ok.CreatedAt.sec, before.sec);
  EXPECT_LE(ok.CreatedAt.sec, Now().sec);

  const auto& failed = rows[1];
  EXPECT_EQ(failed.UserID, std::nullopt);
  EXPECT_EQ(failed.Username, "");
  EXPECT_EQ(failed.Action, "login");
  EXPECT_EQ(failed.ResourceID, 0u);
  EXPECT_EQ(failed.ResourceName, "mallory@example.com");
  EXPECT_EQ(failed.Status, 0);
  EXPECT_EQ(failed.ErrorMessage, "用户名或密码错误");

  // Stored as NULL and 0, not as a missing-value stand-in or the column default.
  auto nulls = orm::ScalarInt(*db, "SELECT count(*) FROM operation_logs WHERE user_id IS NULL AND status = 0 AND id = ?",
                              {failed.ID});
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(*nulls, 1);
}

TEST_F(OpLogRecord, CutsUserAgentAndPathTo500BytesAtACharacterBoundary) {
  const std::string a499(499, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::size_t kept;  // bytes stored
  };
  // A character that would cross byte 500 is dropped whole: after 497 letters a 4-byte character
  // would end at 501, so 497 bytes remain. One that ends exactly at 500 stays. With 3-byte
  // characters only, 166 fit, giving 498.
  const std::vector<Case> cases = {
      {"800 ASCII bytes", std::string(800, 'u'), 500},
      {"exactly 500", std::string(500, 'p'), 500},
      {"under 500", "/api/v1/files", 13},
      {"3-byte character across the mark", a499 + "中文", 499},
      {"2-byte character ending on the mark", std::string(498, 'a') + "é" + "é", 500},
      {"4-byte character across the mark", std::string(497, 'a') + "😀" + "z", 497},
      {"3-byte characters only", [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "文";
         return s;
       }(), 498},
  };
  for (const auto& tc : cases) {
    // The same text goes into all four columns, so one row shows both the two that are cut and the
    // two that are stored in full.
    OpLogContext ctx{1, "u", "192.0.2.1", tc.text, tc.text, "GET"};
    svc.RecordOpLog(ctx, "download", "file", 1, tc.text, true, tc.text);
  }
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& tc = cases[i];
    EXPECT_EQ(rows[i].UserAgent, tc.text.substr(0, tc.kept));
    EXPECT_EQ(rows[i].RequestPath, tc.text.substr(0, tc.kept));
    EXPECT_TRUE(IsValidUTF8(rows[i].UserAgent));
    // Nothing else is shortened.
    EXPECT_EQ(rows[i].ResourceName, tc.text);
    EXPECT_EQ(rows[i].ErrorMessage, tc.text);
  }
}

TEST_F(OpLogRecord, FromARequestThroughAHandler) {
  http::Engine engine;
  engine.Handle("POST", "/api/v1/projects/:id", {[this](http::Context& c) {
                  svc.RecordOpLog(base.opCtx(c), "update", "project", 3, "", true, "");
                  OKMsg(c, "更新成功");
                }});
  // The prefix is 17 bytes, and 17 + 483 = 500, so the path just fits and must be stored
  // unshortened.
  const std::string longPath = "/api/v1/projects/" + std::string(483, 'x');  // 500 bytes
  ASSERT_EQ(longPath.size(), 500u);
  auto c = MakeContext("POST", longPath + "?q=" + std::string(50, 'q'), {{"User-Agent", std::string(800, 'b')}});
  // Stands in for the authentication step, which is not part of this engine, and so must be set
  // before Serve runs the handler.
  c->Set(std::string(kAuthUserID), std::uint64_t{3});
  Serve(engine, *c);
  EXPECT_EQ(c->Status(), 200);

  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].UserID, std::optional<std::uint64_t>(3));
  EXPECT_EQ(rows[0].RequestPath, longPath);
  EXPECT_EQ(rows[0].UserAgent, std::string(500, 'b'));
  EXPECT_EQ(rows[0].IP, "192.0.2.10");
  EXPECT_EQ(rows[0].RequestMethod, "POST");
}

TEST_F(OpLogRecord, AFailedInsertLeavesTheAnswerAlone) {
  http::Engine engine;
  engine.Handle("DELETE", "/api/v1/projects/:id", {[this](http::Context& c) {
                  svc.RecordOpLog(base.opCtx(c), "delete", "project", 3, "", true, "");
                  OKMsg(c, "删除成功");
                }});
  // Dropping the table makes the insert inside RecordOpLog fail while the rest of the database
  // still works. The handler must nevertheless reach OKMsg and answer 200.
  ASSERT_TRUE(orm::Exec(*db, "DROP TABLE operation_logs"));
  auto c = MakeContext("DELETE", "/api/v1/projects/3");
  Serve(engine, *c);
  EXPECT_EQ(c->Status(), 200);
  EXPECT_EQ(BodyObject(*c).at("message"), "删除成功");
}

// ---- the cut itself ----

TEST(OpLogCutUTF8, NeverEndsInsideACharacter) {
  struct Case {
    std::string text;
    // Counted in bytes, not characters.
    std::size_t max;
    std::string want;
  };
  // The two Chinese characters take 6 bytes, so a limit of 5 falls inside the second and goes back
  // to 3, and a limit of 2 leaves nothing. A stray 0xE4 before "b" starts no complete character,
  // so cutting right after it is allowed. Its literal is written in two pieces because "b" would
  // otherwise be read as another hex digit of the escape.
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"abc", 0, ""},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"abcdef", 4, "abcd"},
      {"中文", 3, "中"},
      {"中文", 5, "中"},
      {"中文", 2, ""},
      {"aé", 2, "a"},
      {"aé", 3, "aé"},
      {"😀x", 3, ""},
      {"😀x", 4, "😀"},
      {"a😀", 4, "a"},
      // Bytes that form no character are cut like single bytes; what follows a stray lead byte stays.
      {"ab\x80\x80\x80\x80", 4, "ab\x80\x80"},
      {"a\xE4" "b", 2, "a\xE4"},
      {"\xE4\xB8", 1, "\xE4"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(CutUTF8(tc.text, tc.max), tc.want) << tc.text.size() << " bytes cut at " << tc.max;
}
