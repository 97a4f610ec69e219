/*
 * Checks how an HTTP request becomes typed values: a JSON body into a record or a text map, a path
 * parameter into an ID, and query parameters into integers. A bind call takes a context and either
 * fills its target or writes an error answer into that same context, where the test then reads it.
 * Body and path failures answer the client themselves, while the query parsers quietly give zero
 * or the caller's default. Each case builds a context of its own, since a rejected one already
 * holds an answer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/bind.hpp"
#include "api/request.hpp"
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

// One member of every kind a request record may hold.
struct SampleReq {
  std::string Name;
  std::string Note;
  std::int64_t StorageLimit = 0;
  std::uint64_t RoleID = 0;
  std::int8_t Status = 0;
  bool Notify = false;
  // Null in the body must clear this, even over a value set before the bind; a plain integer could
  // not tell that apart from 0.
  std::optional<std::uint64_t> ProjectID;
  std::vector<std::uint64_t> IDs;
  std::map<std::string, std::string> Extra;

  // The table is built once, on the first call, and the returned reference stays valid afterwards.
  // Order shows in the answers: for {} both name and role_id are missing, and the tests expect
  // name, which is listed first.
  static const BodyFields<SampleReq>& Fields() {
    static const BodyFields<SampleReq> f{
        Required("name", &SampleReq::Name),
        Optional("note", &SampleReq::Note),
        Optional("storage_limit", &SampleReq::StorageLimit),
        Required("role_id", &SampleReq::RoleID),
        Optional("status", &SampleReq::Status),
        Optional("notify", &SampleReq::Notify),
        Optional("project_id", &SampleReq::ProjectID),
        Optional("ids", &SampleReq::IDs),
        Optional("extra", &SampleReq::Extra),
    };
    return f;
  }
};

// Required members whose zero value is still an answer: null is absence, anything else is presence.
struct PresenceReq {
  std::optional<std::int64_t> Limit;
  // An empty array counts as present, so "ids":[] binds while "ids":null is refused.
  std::vector<std::uint32_t> IDs;
  static const BodyFields<PresenceReq>& Fields() {
    static const BodyFields<PresenceReq> f{
        Required("limit", &PresenceReq::Limit),
        Required("ids", &PresenceReq::IDs),
    };
    return f;
  }
};

std::unique_ptr<http::Context> PostJSON(std::string body) {
  return MakeContext("POST", "/x", {{"Content-Type", "application/json"}}, std::move(body));
}

// Checks the usual refusal: HTTP status 400 with business code 1. Comparing the whole key list
// catches an extra member as well as a missing one. A body that is too large answers differently
// and cannot be checked with this helper.
void ExpectRejected(http::Context& c, const std::string& message) {
  EXPECT_EQ(c.Status(), 400);
  const auto body = BodyObject(c);
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"code", "message"}));
  EXPECT_EQ(body.at("code"), 1);
  EXPECT_EQ(body.at("message"), message.c_str());
  // A failed bind answers but does not stop the chain: the handler returns by itself.
  EXPECT_FALSE(c.IsAborted());
}

}  // namespace

TEST(BindJSON, DecodesEveryKindAndIgnoresUnknownKeys) {
  // The values sit on the edges of their types: -128 is the lowest int8, and 18446744073709551615
  // is 2^64-1, which a double cannot hold exactly, so a decoder passing integers through floating
  // point would fail here.
  auto c = PostJSON(R"({"name":"报告","note":"n","storage_limit":-1073741824,"role_id":18446744073709551615,
      "status":-128,"notify":true,"project_id":9,"ids":[1,2,18446744073709551615],"extra":{"k":"v"},
      "unknown":{"deep":[1,2,3]},"another":null})");
  SampleReq r;
  ASSERT_TRUE(bindJSON(*c, r)) << c->Res().body;
  // Success leaves the response untouched, so the handler can still write its own answer.
  EXPECT_FALSE(c->Written());
  EXPECT_EQ(r.Name, "报告");
  EXPECT_EQ(r.Note, "n");
  EXPECT_EQ(r.StorageLimit, -1073741824);
  EXPECT_EQ(r.RoleID, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r.Status, -128);
  EXPECT_TRUE(r.Notify);
  EXPECT_EQ(r.ProjectID, 9u);
  EXPECT_EQ(r.IDs, (std::vector<std::uint64_t>{1, 2, std::numeric_limits<std::uint64_t>::max()}));
  EXPECT_EQ(r.Extra, (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST(BindJSON, NullAndZeroOptionalValuesPass) {
  auto c = PostJSON(R"({"name":"a","role_id":1,"project_id":null,"status":0,"notify":false,"ids":[],"note":""})");
  SampleReq r;
  // Set beforehand so that null has to clear it; a fresh optional is already empty and the check
  // below would prove nothing.
  r.ProjectID = 5;
  ASSERT_TRUE(bindJSON(*c, r)) << c->Res().body;
  EXPECT_EQ(r.ProjectID, std::nullopt);
  EXPECT_EQ(r.Status, 0);
  EXPECT_TRUE(r.IDs.empty());
}

TEST(BindJSON, KeysFallBackToMatchingWithoutLetterCase) {
  // Both keys belong to required members, so a match that differs only in letter case must also
  // satisfy the required rule.
  auto c = PostJSON(R"({"NAME":"a","Role_ID":3})");
  SampleReq r;
  ASSERT_TRUE(bindJSON(*c, r)) << c->Res().body;
  EXPECT_EQ(r.Name, "a");
  EXPECT_EQ(r.RoleID, 3u);
}

TEST(BindJSON, RejectsWithADetailNamingFieldAndRule) {
  // Shared by role_id and the elements of ids, whose messages differ only in how they name the
  // place.
  const std::string kRange64 = "数值超出范围: 需要 0 到 18446744073709551615 之间的整数";
  // A required text or number counts as missing when it is absent, null, empty or 0. A body of
  // null is treated like {}, so name is reported. 1.0 and 1e3 are whole numbers but are refused
  // for their notation, whereas -1 and 2^64 are integers and fail on range instead. List positions
  // count from 1: in [1,-2] the fault is item 2.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "请求体为空"},
      {" \r\n\t", "请求体为空"},
      {"[1,2]", "请求体必须是JSON对象"},
      {"\"name\"", "请求体必须是JSON对象"},
      {"null", "字段 name 为必填项"},
      {"{}", "字段 name 为必填项"},
      {R"({"name":"","role_id":1})", "字段 name 为必填项"},
      {R"({"name":null,"role_id":1})", "字段 name 为必填项"},
      {R"({"name":"a"})", "字段 role_id 为必填项"},
      {R"({"name":"a","role_id":0})", "字段 role_id 为必填项"},
      {R"({"name":5,"role_id":1})", "字段 name 类型错误: 需要字符串"},
      {R"({"name":"a","role_id":"1"})", "字段 role_id 类型错误: 需要整数"},
      {R"({"name":"a","role_id":1.5})", "字段 role_id 类型错误: 需要整数"},
      {R"({"name":"a","role_id":1.0})", "字段 role_id 类型错误: 需要整数"},
      {R"({"name":"a","role_id":1e3})", "字段 role_id 类型错误: 需要整数"},
      {R"({"name":"a","role_id":-1})", "字段 role_id " + kRange64},
      {R"({"name":"a","role_id":18446744073709551616})", "字段 role_id " + kRange64},
      {R"({"name":"a","role_id":1,"status":128})", "字段 status 数值超出范围: 需要 -128 到 127 之间的整数"},
      {R"({"name":"a","role_id":1,"storage_limit":9223372036854775808})",
       "字段 storage_limit 数值超出范围: 需要 -9223372036854775808 到 9223372036854775807 之间的整数"},
      {R"({"name":"a","role_id":1,"notify":"true"})", "字段 notify 类型错误: 需要布尔值"},
      {R"({"name":"a","role_id":1,"notify":1})", "字段 notify 类型错误: 需要布尔值"},
      {R"({"name":"a","role_id":1,"project_id":"9"})", "字段 project_id 类型错误: 需要整数"},
      {R"({"name":"a","role_id":1,"ids":"1,2"})", "字段 ids 类型错误: 需要数组"},
      {R"({"name":"a","role_id":1,"ids":[1,-2]})", "字段 ids 第 2 项" + kRange64},
      {R"({"name":"a","role_id":1,"extra":{"a":"x","b":1}})", "字段 extra 成员 b 类型错误: 需要字符串"},
      {R"({"name":"a","role_id":1,"extra":[]})", "字段 extra 类型错误: 需要对象"},
  };
  for (const auto& [body, detail] : cases) {
    SCOPED_TRACE(body);
    auto c = PostJSON(body);
    SampleReq r;
    EXPECT_FALSE(bindJSON(*c, r));
    ExpectRejected(*c, "参数错误: " + detail);
  }
}

TEST(BindJSON, MalformedJSONIsRejected) {
  // In turn: an unclosed object, a trailing comma, a second document after the first, an unquoted
  // key, and a byte that cannot occur in UTF-8. The second and third also lack role_id, yet the
  // syntax error is what must be reported.
  for (const std::string body : {"{", R"({"name":"a",})", R"({"name":"a"} {"b":1})", "{name:1}", "\xFF"}) {
    SCOPED_TRACE(body);
    auto c = PostJSON(body);
    SampleReq r;
    EXPECT_FALSE(bindJSON(*c, r));
    EXPECT_EQ(c->Status(), 400);
    const auto msg = std::string(BodyObject(*c).at("message").as_string());
    // Only the start is compared, which leaves the detail after it free to vary.
    EXPECT_TRUE(msg.starts_with("参数错误: JSON格式错误")) << msg;
  }
}

TEST(BindJSON, NoBodyAtAllIsEmpty) {
  // With neither headers nor a body, the answer must match the one for an empty JSON body.
  auto c = MakeContext("POST", "/x");
  SampleReq r;
  EXPECT_FALSE(bindJSON(*c, r));
  ExpectRejected(*c, "参数错误: 请求体为空");
}

TEST(BindJSON, RequiredOptionalsAndListsNeedPresenceNotAValue) {
  {
    auto c = PostJSON(R"({"limit":0,"ids":[]})");
    PresenceReq r;
    EXPECT_TRUE(bindJSON(*c, r)) << c->Res().body;
    // Comparing an optional with 0 holds only when it contains 0, so this also proves that the
    // member was set.
    EXPECT_EQ(r.Limit, 0);
  }
  for (const std::string body : {R"({"ids":[]})", R"({"limit":null,"ids":[]})"}) {
    auto c = PostJSON(body);
    PresenceReq r;
    EXPECT_FALSE(bindJSON(*c, r));
    ExpectRejected(*c, "参数错误: 字段 limit 为必填项");
  }
  // The limit is valid here, which leaves ids as the only member to refuse.
  auto c = PostJSON(R"({"limit":1,"ids":null})");
  PresenceReq r;
  EXPECT_FALSE(bindJSON(*c, r));
  ExpectRejected(*c, "参数错误: 字段 ids 为必填项");
}

TEST(BindJSON, BodyLimitIsTenMebibytes) {
  constexpr std::size_t kLimit = 10 * 1024 * 1024;
  const std::string head = R"({"name":")", tail = R"(","role_id":1})";
  // Pads the name so that the whole body lands exactly on the limit: 10485760 bytes less 9 for the
  // head and 14 for the tail gives 10485737 letters.
  const std::string atLimit = head + std::string(kLimit - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(atLimit.size(), kLimit);
  {
    auto c = PostJSON(atLimit);
    SampleReq r;
    EXPECT_TRUE(bindJSON(*c, r));
    EXPECT_EQ(r.Name.size(), kLimit - head.size() - tail.size());
  }
  // A trailing space is legal JSON, so size alone can be the reason for refusing this body.
  auto c = PostJSON(atLimit + " ");
  SampleReq r;
  EXPECT_FALSE(bindJSON(*c, r));
  EXPECT_EQ(c->Status(), 413);
  const auto body = BodyObject(*c);
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"code", "message"}));
  // The code repeats the HTTP status here instead of the 1 used for other bind failures.
  EXPECT_EQ(body.at("code"), 413);
  EXPECT_EQ(body.at("message"), "请求体过大");
  // The rest of an unread body cannot be skipped, so the connection ends with this answer.
  EXPECT_TRUE(c->Res().closeAfter);
}

TEST(BindJSONMap, TakesAnObjectOfTextValues) {
  {
    auto c = PostJSON(R"({"site_name":"站点","max_file_size":"10"})");
    std::map<std::string, std::string> m;
    ASSERT_TRUE(bindJSON(*c, m)) << c->Res().body;
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"max_file_size", "10"}, {"site_name", "站点"}}));
  }
  // A map has no required members, so null passes as an empty map, although the same body fails
  // for SampleReq.
  for (const std::string body : {"{}", "null"}) {
    auto c = PostJSON(body);
    std::map<std::string, std::string> m;
    EXPECT_TRUE(bindJSON(*c, m)) << body;
    EXPECT_TRUE(m.empty());
  }
  // Numbers and booleans are not turned into text. The detail names the member directly, without
  // the field prefix that a record's map member gets.
  const std::vector<std::pair<std::string, std::string>> rejected = {
      {R"({"max_file_size":10})", "成员 max_file_size 类型错误: 需要字符串"},
      {R"({"register_enabled":true})", "成员 register_enabled 类型错误: 需要字符串"},
      {R"(["site_name"])", "请求体必须是JSON对象"},
      {"", "请求体为空"},
  };
  for (const auto& [body, detail] : rejected) {
    SCOPED_TRACE(body);
    auto c = PostJSON(body);
    std::map<std::string, std::string> m;
    EXPECT_FALSE(bindJSON(*c, m));
    ExpectRejected(*c, "参数错误: " + detail);
  }
}

TEST(BindParamID, AcceptsOnlyPositiveUnsignedDecimals) {
  // Leading zeros are allowed, so 007 gives 7, but 0 is refused as an ID. 2^64 must be refused
  // too, not wrapped round to 0.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"1", 1},
      {"42", 42},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"0x10", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [param, want] : cases) {
    SCOPED_TRACE(param);
    auto c = MakeContext("GET", "/x/" + param);
    // Sets the parameter directly, as no router runs here; that also lets an empty id be tested.
    c->SetParams({{"id", param}});
    EXPECT_EQ(paramID(*c), want);
    if (want) {
      EXPECT_FALSE(c->Written());
    } else {
      ExpectRejected(*c, "无效的资源ID");
    }
  }
}

TEST(BindQuery, UnsignedParsesDigitsOnly) {
  // Zero stands for absent, malformed and too large alike, so a caller cannot tell them apart. 1e3
  // gives 0, not the 1 that a parser stopping at the first bad character would return.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"/x", 0},
      {"/x?project_id=", 0},
      {"/x?project_id=5", 5},
      {"/x?project_id=+5", 0},
      {"/x?project_id=-1", 0},
      {"/x?project_id=1e3", 0},
      {"/x?project_id=18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"/x?project_id=18446744073709551616", 0},
      {"/x?other=5", 0},
  };
  for (const auto& [target, want] : cases) {
    auto c = MakeContext("GET", target);
    EXPECT_EQ(parseUintQuery(*c, "project_id"), want) << target;
  }
}

TEST(BindQuery, SignedAllowsASignAndFallsBackToTheDefault) {
  // The default of 7 differs from each value that parses, so a fallback is always visible. A given
  // 0 is kept as a real answer, and 2^63 falls back to 7 instead of being clamped to the maximum.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"/x", 7},
      {"/x?days=", 7},
      {"/x?days=30", 30},
      {"/x?days=+4", 4},
      {"/x?days=-3", -3},
      {"/x?days=0", 0},
      {"/x?days=1.5", 7},
      {"/x?days=x", 7},
      {"/x?days=--1", 7},
      {"/x?days=9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"/x?days=-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"/x?days=9223372036854775808", 7},
  };
  for (const auto& [target, want] : cases) {
    auto c = MakeContext("GET", target);
    EXPECT_EQ(parseIntQuery(*c, "days", 7), want) << target;
  }
}
