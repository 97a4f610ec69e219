/*
 * Pins what the response helpers write to an HTTP context: status, content type, the keys of the
 * JSON body and whether the request is aborted. The helper tests build a fresh context, pass it to
 * a helper and read the recorded response back, either parsed into an object or as raw text where
 * exact bytes matter. The last test leaves HTTP aside and checks that the predefined business
 * errors are told apart by identity while keeping their fixed texts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/answer.hpp"
#include "apperr/apperr.hpp"
#include "support/request_context.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::api;
using namespace corvessa::middleware;
using testutil::BodyObject;
using testutil::Keys;
using testutil::MakeContext;

namespace {

// One row of the helper table. The callable hides the differing signatures of the helpers, so a
// single loop can run them all.
struct HelperCase {
  const char* name;
  std::function<void(http::Context&)> answer;
  int status;
  // The number inside the JSON body, which need not equal the HTTP status: a quota failure answers
  // 400 with code 1, a missing user 404 with code 404.
  int code;
  std::string message;
  bool aborts;
};

}  // namespace

TEST(ResponseEnvelope, EachHelperWritesItsStatusCodeAndMessage) {
  // An error given a kind through As answers with that kind's status, repeated as the code. Errors
  // passed without As fall back to 400 and code 1. Of the kinds listed, 401, 403, 429 and 503 also
  // abort the request, while 404, 413 and 500 do not.
  const std::vector<HelperCase> cases = {
      {"OKMsg", [](http::Context& c) { OKMsg(c, "设置已更新"); }, 200, 0, "设置已更新", false},
      {"TooLarge", [](http::Context& c) { Fail(c, As(ErrorKind::TooLarge, "请求体过大")); }, 413, 413, "请求体过大",
       false},
      {"FailMsg", [](http::Context& c) { FailMsg(c, apperr::ErrFileTypeDenied.What()); }, 400, 1, "文件类型不被允许",
       false},
      {"Missing", [](http::Context& c) { Fail(c, As(ErrorKind::Missing, "用户不存在")); }, 404, 404, "用户不存在",
       false},
      {"Internal", [](http::Context& c) { Fail(c, As(ErrorKind::Internal, DatabaseError("disk I/O error"))); }, 500,
       500, "disk I/O error", false},
      {"Unauthenticated", [](http::Context& c) { Fail(c, As(ErrorKind::Unauthenticated, "缺少认证信息")); }, 401, 401,
       "缺少认证信息", true},
      {"Forbidden", [](http::Context& c) { Fail(c, As(ErrorKind::Forbidden, "没有操作权限: user:view")); }, 403, 403,
       "没有操作权限: user:view", true},
      {"Throttled", [](http::Context& c) { Fail(c, As(ErrorKind::Throttled, "请求过于频繁，请稍后再试")); }, 429, 429,
       "请求过于频繁，请稍后再试", true},
      {"Unavailable", [](http::Context& c) { Fail(c, As(ErrorKind::Unavailable, "系统维护中")); }, 503, 503,
       "系统维护中", true},
      // Whatever a service returns as it is, a business error, a failed statement or a missing row, is the
      // answer of a refused change.
      {"business error", [](http::Context& c) { Fail(c, apperr::ErrQuotaExceeded); }, 400, 1,
       "存储空间不足，超出配额限制", false},
      {"database error", [](http::Context& c) { Fail(c, DatabaseError("database is locked")); }, 400, 1,
       "database is locked", false},
      {"record not found", [](http::Context& c) { Fail(c, NotFoundError()); }, 400, 1, "record not found", false},
  };
  for (const auto& tc : cases) {
    // The expectations below carry no text of their own, so the trace is what names the failing
    // row.
    SCOPED_TRACE(tc.name);
    // A context per row keeps the written and aborted state of one helper out of the checks of the
    // next.
    auto c = MakeContext("GET", "/x");
    tc.answer(*c);
    EXPECT_TRUE(c->Written());
    EXPECT_EQ(c->Status(), tc.status);
    EXPECT_EQ(c->ResponseHeader("Content-Type"), "application/json; charset=utf-8");
    const auto body = BodyObject(*c);
    // Messages and failures carry exactly these two keys: no "data", not even null.
    EXPECT_EQ(Keys(body), (std::vector<std::string>{"code", "message"}));
    EXPECT_EQ(body.at("code"), tc.code);
    EXPECT_EQ(body.at("message"), tc.message.c_str());
    EXPECT_EQ(c->IsAborted(), tc.aborts);
  }
}

TEST(ResponseEnvelope, OKCarriesThePayloadAfterCodeAndMessage) {
  auto c = MakeContext("GET", "/x");
  OK(*c, boost::json::object{{"id", 7}, {"name", "报告"}});
  EXPECT_EQ(c->Status(), 200);
  EXPECT_FALSE(c->IsAborted());
  // Comparing raw text pins the key order as well as the values.
  EXPECT_EQ(c->Res().body, R"({"code":0,"message":"success","data":{"id":7,"name":"报告"}})");
}

TEST(ResponseEnvelope, OKWithoutPayloadLeavesDataOut) {
  auto c = MakeContext("GET", "/x");
  // A null payload drops the key altogether instead of producing "data":null.
  OK(*c, nullptr);
  EXPECT_EQ(c->Res().body, R"({"code":0,"message":"success"})");

  // An empty list is a payload.
  auto d = MakeContext("GET", "/x");
  OK(*d, boost::json::array{});
  EXPECT_EQ(d->Res().body, R"({"code":0,"message":"success","data":[]})");
}

TEST(ResponseEnvelope, ChineseIsWrittenAsUTF8NotEscaped) {
  auto c = MakeContext("GET", "/x");
  FailMsg(*c, "参数错误: 字段 name 为必填项");
  const std::string& body = c->Res().body;
  EXPECT_NE(body.find("参数错误: 字段 name 为必填项"), std::string::npos) << body;
  EXPECT_EQ(body.find("\\u"), std::string::npos) << body;
}

TEST(ResponsePage, EmptyPageStillCountsAllMatches) {
  auto c = MakeContext("GET", "/x");
  // The total comes from the caller and not from the list: no rows are passed here, yet 42 is
  // reported. The arguments after the list are total, page and page size, in that order.
  OKPage(*c, boost::json::array{}, 42, 3, 20);
  EXPECT_EQ(c->Status(), 200);
  const auto body = BodyObject(*c);
  EXPECT_EQ(body.at("code"), 0);
  EXPECT_EQ(body.at("message"), "success");
  const auto& data = body.at("data").as_object();
  EXPECT_EQ(Keys(data), (std::vector<std::string>{"list", "total", "page", "page_size"}));
  EXPECT_TRUE(data.at("list").as_array().empty());
  EXPECT_EQ(data.at("total"), 42);
  EXPECT_EQ(data.at("page"), 3);
  EXPECT_EQ(data.at("page_size"), 20);
}

TEST(ResponseJSON, WritesABareValueWithTheGivenStatus) {
  auto c = MakeContext("GET", "/health");
  JSON(*c, 200, boost::json::object{{"status", "ok"}});
  EXPECT_EQ(c->Status(), 200);
  EXPECT_EQ(c->ResponseHeader("Content-Type"), "application/json; charset=utf-8");
  // No envelope is added: the body is the value itself, without code or message.
  EXPECT_EQ(c->Res().body, R"({"status":"ok"})");
}

TEST(ResponseBusinessErrors, AreRecognisedByIdentityNotByText) {
  // Copying an error keeps its identity, so a service may return one by value and callers can
  // still recognise it.
  const Error copy = apperr::ErrNotFound;
  EXPECT_TRUE(copy.Is(apperr::ErrNotFound));
  EXPECT_EQ(copy.kind, ErrorKind::Business);
  // The same text made elsewhere is a plain error, not the business error.
  EXPECT_FALSE(MakeError("资源不存在").Is(apperr::ErrNotFound));
  EXPECT_FALSE(copy.Is(apperr::ErrForbidden));

  const std::vector<std::pair<const Error*, std::string>> table = {
      {&apperr::ErrUnauthorized, "未认证或认证已过期"},   {&apperr::ErrForbidden, "没有操作权限"},
      {&apperr::ErrNotFound, "资源不存在"},               {&apperr::ErrUserExists, "用户名或邮箱已存在"},
      {&apperr::ErrUserDisabled, "账户已被禁用"},         {&apperr::ErrPasswordWrong, "用户名或密码错误"},
      {&apperr::ErrAccountLocked, "失败次数过多，账户已临时锁定"},
      {&apperr::ErrRegisterClosed, "当前未开放注册"},     {&apperr::ErrProjectExists, "同名项目已存在"},
      {&apperr::ErrQuotaExceeded, "存储空间不足，超出配额限制"},
      {&apperr::ErrFileTooLarge, "文件大小超出限制"},     {&apperr::ErrFileTypeDenied, "文件类型不被允许"},
      {&apperr::ErrFileDeleted, "文件已在回收站中"},      {&apperr::ErrLinkExpired, "链接已过期或失效"},
      {&apperr::ErrLinkPassword, "访问密码错误"},         {&apperr::ErrSignInvalid, "API签名校验失败"},
      {&apperr::ErrSignExpired, "API签名时间戳已过期"},   {&apperr::ErrSystemRole, "系统内置角色不允许此操作"},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].first->What(), table[i].second);
    // Compares each of the 18 errors with all of them, 324 pairs, and expects a match only on the
    // diagonal. Two entries sharing an identity would fail here even if their texts differ.
    for (std::size_t j = 0; j < table.size(); ++j) EXPECT_EQ(table[i].first->Is(*table[j].first), i == j);
  }
}
