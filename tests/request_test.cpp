/*
 * Checks how raw request text is turned into paging numbers, a client address, a relative path,
 * trimmed text and a yes or no on an email address. Each test walks a table of inputs and expected
 * results. The paging and address tables go through a request context built for each row, while
 * the others call the function on a plain string. Unusable paging values give defaults and
 * unusable address headers give the peer's address. No state is shared, so the tests can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/request.hpp"
#include "support/request_context.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::api;
using namespace corvessa::middleware;
using testutil::MakeContext;

TEST(RequestParsePage, FallsBackPerParameter) {
  struct Case {
    std::string query;
    std::int64_t page;
    std::int64_t pageSize;
  };
  // Out-of-range values fall back and are not clamped: a page_size of 101 gives 20, not 100. "+4"
  // passes while the encoded blank in "%201" does not, so the plus is read as a sign and not as a
  // blank. Ten nines fit into 64 bits; twenty do not and give page 1.
  const std::vector<Case> cases = {
      {"", 1, 20},
      {"page=2&page_size=50", 2, 50},
      {"page=0", 1, 20},
      {"page=-3", 1, 20},
      {"page=abc", 1, 20},
      {"page=", 1, 20},
      {"page=+4", 4, 20},
      {"page=1.5", 1, 20},
      {"page=%201", 1, 20},
      {"page=9999999999", 9999999999, 20},
      {"page=99999999999999999999", 1, 20},
      {"page_size=100", 1, 100},
      {"page_size=1", 1, 1},
      {"page_size=101", 1, 20},
      {"page_size=500", 1, 20},
      {"page_size=0", 1, 20},
      {"page_size=-5", 1, 20},
      {"page_size=ten", 1, 20},
      {"page=0&page_size=10", 1, 10},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto c = MakeContext("GET", tc.query.empty() ? "/x" : "/x?" + tc.query);
    const PageQuery p = ParsePage(*c);
    EXPECT_EQ(p.page, tc.page);
    EXPECT_EQ(p.pageSize, tc.pageSize);
  }
}

TEST(RequestClientIP, HeadersBeforePeer) {
  struct Case {
    const char* name;
    http::HeaderList headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"real ip wins", {{"X-Real-IP", "10.0.0.5"}, {"X-Forwarded-For", "1.2.3.4"}}, "10.0.0.5"},
      {"first forwarded hop", {{"X-Forwarded-For", "1.2.3.4, 10.0.0.1"}}, "1.2.3.4"},
      {"neither: peer", {}, "192.0.2.10"},
      {"blanks trimmed", {{"X-Real-IP", "  10.0.0.7 , 8.8.8.8"}}, "10.0.0.7"},
      {"header names ignore case", {{"x-real-ip", "10.0.0.8"}}, "10.0.0.8"},
      // The first header that is set decides, even when it holds nothing usable.
      {"blank real ip: peer", {{"X-Real-IP", "   "}, {"X-Forwarded-For", "1.2.3.4"}}, "192.0.2.10"},
      {"empty first hop: peer", {{"X-Forwarded-For", " , 1.2.3.4"}}, "192.0.2.10"},
      {"empty real ip is unset", {{"X-Real-IP", ""}, {"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4"},
      // Only one address is an address; any other text names nobody, and the peer stands.
      {"a word: peer", {{"X-Real-IP", "unknown"}, {"X-Forwarded-For", "1.2.3.4"}}, "192.0.2.10"},
      {"a port: peer", {{"X-Forwarded-For", "1.2.3.4:443, 5.6.7.8"}}, "192.0.2.10"},
      {"a leading zero: peer", {{"X-Real-IP", "010.0.0.1"}}, "192.0.2.10"},
      {"a zone: peer", {{"X-Real-IP", "fe80::1%1"}}, "192.0.2.10"},
      {"IPv6 as usually written", {{"X-Real-IP", "2001:DB8:0::1"}}, "2001:db8::1"},
      {"IPv4 mapped into IPv6", {{"X-Forwarded-For", "::ffff:10.0.0.9"}}, "10.0.0.9"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = MakeContext("GET", "/x", tc.headers);
    EXPECT_EQ(ClientIP(*c), tc.want);
  }
}

TEST(RequestSanitizePath, KeepsARelativePathWithoutDotPieces) {
  // Backslashes act as slashes, and pieces are trimmed before they are judged, so " . " counts as
  // a dot. ".." removes the piece before it and does nothing at the top: "a/../../b" drops a,
  // ignores the second "..", and leaves b. The literal "\xC2\xA0" "a" is split because the a would
  // otherwise be read as another hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\\b/./c/../d", "a/b/d"},
      {"/x/ y /", "x/y"},
      {"../../etc", "etc"},
      {"/", ""},
      {"..", ""},
      {"", ""},
      {"a//b///c", "a/b/c"},
      {"a/b/../../../..", ""},
      {"a/../../b", "b"},
      {" . / a", "a"},
      {"...", "..."},
      {"a/.hidden/b", "a/.hidden/b"},
      {"文档/ 2024 报告 /x", "文档/2024 报告/x"},
      {"\xE3\x80\x80项目\xE3\x80\x80/\xC2\xA0" "a", "项目/a"},  // U+3000 and U+00A0 count as blanks
      {"..\\..\\windows\\system32", "windows/system32"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(SanitizePath(in), want);
  }
}

TEST(RequestTrimSpace, TrimsUnicodeBlanksOnlyAtTheEnds) {
  // Blanks are recognised as whole characters, not bytes: E3 80 80 is trimmed, but its first two
  // bytes alone stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \t\r\n a b \v\f", "a b"},
      {"\xE2\x80\x83x\xE2\x80\xAF", "x"},  // U+2003, U+202F
      {"\xE3\x80\x80", ""},
      {"\xC0\xA0x", "\xC0\xA0x"},  // an overlong blank is malformed, not a blank
      {"x\xE3\x80", "x\xE3\x80"},  // a cut-off character stays
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

TEST(RequestIsEmail, ChecksOnlyTheAtSignAndTheFirstDomainDot) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"user@example.com", true},
      {"@example.com", false},
      {"user@", false},
      {"user.example.com", false},
      {"", false},
      {"user@example", false},
      {"user@.example.com", false},
      {"user@example.", false},
      {"user@example.com.", true},  // the first dot lies inside; the trailing one is not looked at
      {"a@b.c", true},
      {"a@b@c.d", true},  // further at signs pass
      {"a@@b.c", true},
      {"a@b..c", true},
      {"张三@例子.中国", true},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(IsEmail(in), want) << in;
}
