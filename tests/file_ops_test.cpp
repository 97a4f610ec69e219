// Stored files through the assembled server: listing, reading, downloading, the recycle bin and erasure,
// with real tokens for a user, another user and the administrator.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "service/system_log.hpp"
#include "support/file_api.hpp"
#include "support/webhook_receiver.hpp"
#include "utils/time.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::app;
using namespace std::chrono_literals;
namespace json = boost::json;
using testutil::ApiAnswer;
using testutil::Headers;
using testutil::IDOf;

namespace {

constexpr std::string_view kForbidden = "没有操作权限";
constexpr std::string_view kNotFound = "资源不存在";
constexpr std::string_view kInTrash = "文件已在回收站中";
constexpr std::string_view kQuota = "存储空间不足，超出配额限制";

// Each test gets a fresh fixture with its own server and two ordinary users, so counters start at
// zero and a check such as "one log entry" needs no cleanup. The helpers go through HTTP; only
// LastOp reads the database directly.
class FileOpsTest : public ::testing::Test {
 protected:
  // The webhook receiver of these tests listens on 127.0.0.1.
  testutil::FileApi api{{.extraConfig = "webhook:\n  allow_local_targets: true\n"}};
  // Declared after api because members are initialised in order and AddUser needs the running
  // server. The value is the set of request headers that identifies the user.
  Headers alice = api.AddUser("alice");
  Headers bob = api.AddUser("bob");

  // The rest is appended straight after the number, so it carries its own separator: "/download"
  // for a subroute, "?permanent=true" for a query.
  std::string Files(std::uint64_t id, std::string_view rest = "") {
    return "/api/v1/files/" + std::to_string(id) + std::string(rest);
  }
  // The filenames of a listing, in the order given.
  std::vector<std::string> Names(const ApiAnswer& e) {
    std::vector<std::string> out;
    for (const auto& f : e.Data().at("list").as_array()) out.emplace_back(f.at("filename").as_string());
    return out;
  }
  // Removes the record for good, whether it is active or already in the recycle bin. Trash below
  // sends the same DELETE without the query and only moves the file.
  ApiAnswer Erase(const Headers& bearer, std::uint64_t id) {
    return api.Call("DELETE", Files(id, "?permanent=true"), bearer);
  }
  ApiAnswer Trash(const Headers& bearer, std::uint64_t id) { return api.Call("DELETE", Files(id), bearer); }
  ApiAnswer Restore(const Headers& bearer, std::uint64_t id) {
    return api.Call("POST", Files(id, "/restore"), bearer);
  }
  // The last operation-log entry: action, resource id and resource name.
  std::tuple<std::string, std::int64_t, std::string> LastOp() {
    // With no entry, or when the query fails, the result is a tuple of empty strings and zero, so
    // the comparison in the test fails with a readable difference and nothing is thrown.
    return api.server.app().db->Run([](Conn& c) -> Result<std::tuple<std::string, std::int64_t, std::string>> {
      // Ordering by id, not by time, picks the last inserted row even when two entries share a
      // timestamp.
      Stmt s(c, "SELECT action, resource_id, resource_name FROM operation_logs WHERE resource_type = 'file' "
                "ORDER BY id DESC LIMIT 1");
      if (!s.Step()) return std::tuple<std::string, std::int64_t, std::string>{};
      return std::tuple{s.Text(0), s.Int(1), s.Text(2)};
    }).value_or(std::tuple<std::string, std::int64_t, std::string>{});
  }
};

}  // namespace

TEST_F(FileOpsTest, ListFiltersPagesAndKeepsUsersApart) {
  const auto p1 = api.AddProject(alice, "p1");
  const auto p2 = api.AddProject(alice, "p2");
  const auto bobs = api.AddProject(bob, "b");
  api.Upload(alice, p1, "a.txt", "a", "docs");
  api.Upload(alice, p1, "b.md", "b", "docs/sub");
  api.Upload(alice, p1, "docsa.txt", "c");
  api.Upload(alice, p1, "c.png", "d", "img", "image/png", "public");
  api.Upload(alice, p2, "other.txt", "e");
  api.Upload(bob, bobs, "bob.txt", "f");
  const auto trashed = api.Upload(alice, p1, "old.txt", "g", "docs");
  // The file in the recycle bin must be missing from each listing below except the one that asks
  // for trash=true.
  ASSERT_EQ(Trash(alice, IDOf(trashed)).Code(), 0);

  // Newest upload first. The folder given to Upload has become part of the filename.
  const std::vector<std::string> all = {"other.txt", "img/c.png", "docsa.txt", "docs/sub/b.md", "docs/a.txt"};
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  // Values that do not parse, such as project_id=abc or visibility=x, leave the listing unfiltered
  // and do not fail the request; trash needs the exact lower-case "true". Filename matching
  // ignores letter case, so SUB finds "docs/sub/b.md".
  const std::vector<Case> cases = {
      {"", all},
      {"?project_id=" + std::to_string(p2), {"other.txt"}},
      {"?project_id=abc", all},
      // Another user's project filters down to nothing: the owner filter stays the caller's.
      {"?project_id=" + std::to_string(bobs), {}},
      {"?filename=SUB", {"docs/sub/b.md"}},
      // The folder through SanitizePath; "docsa.txt" is not inside "docs".
      {"?prefix=%2Fdocs%2F.%2F", {"docs/sub/b.md", "docs/a.txt"}},
      {"?prefix=docs&trash=true", {"docs/old.txt"}},
      {"?trash=TRUE", all},
      {"?visibility=2", {"img/c.png"}},
      {"?visibility=1", {"other.txt", "docsa.txt", "docs/sub/b.md", "docs/a.txt"}},
      {"?visibility=x", all},
      {"?page=2&page_size=2", {"docsa.txt", "docs/sub/b.md"}},
      {"?page=9&page_size=2", {}},
  };
  for (const Case& c : cases) {
    const auto r = api.Call("GET", "/api/v1/files" + c.query, alice);
    ASSERT_EQ(r.Code(), 0) << c.query << ": " << r.Message();
    EXPECT_EQ(Names(r), c.names) << c.query;
  }

  const auto paged = api.Call("GET", "/api/v1/files?page=2&page_size=2", alice);
  // The total covers all five active files although this page holds two.
  EXPECT_EQ(paged.Data().at("total"), 5);
  EXPECT_EQ(paged.Data().at("page"), 2);
  EXPECT_EQ(paged.Data().at("page_size"), 2);
  // Page 2 starts at the third newest file, "docsa.txt", which belongs to p1.
  const auto& first = paged.Data().at("list").at(0).as_object();
  EXPECT_EQ(first.at("project").at("name"), "p1");
  // Where the blob lies on the server is not told to clients.
  EXPECT_FALSE(first.contains("stored_path"));

  // The administrator lists every user's files; bob only his own.
  const auto everyone = api.Call("GET", "/api/v1/files", api.admin);
  // Alice's five active files and bob's one; the trashed file is left out for the administrator
  // too.
  EXPECT_EQ(everyone.Data().at("total"), 6);
  EXPECT_EQ(Names(api.Call("GET", "/api/v1/files", bob)), std::vector<std::string>{"bob.txt"});
}

TEST_F(FileOpsTest, OnlyTheOwnerOrAnAdministratorReachesAFile) {
  const auto p = api.AddProject(alice, "p");
  const auto id = IDOf(api.Upload(alice, p, "a.txt", "alice's"));
  const auto other = IDOf(api.Upload(alice, p, "b.txt", "second"));

  struct Route {
    std::string method;
    std::string rest;
    std::string body;
  };
  // Two of these routes would remove the file if bob's call went through. The calls made as alice
  // use an id that does not exist or does not parse, so the file must still be there after the
  // loop.
  const std::vector<Route> routes = {{"GET", "", ""},
                                     {"GET", "/download", ""},
                                     {"DELETE", "", ""},
                                     {"DELETE", "?permanent=true", ""},
                                     {"POST", "/restore", ""},
                                     {"POST", "/temp-link", "{}"}};
  for (const Route& r : routes) {
    const auto forbidden = api.Call(r.method, Files(id, r.rest), bob, r.body);
    EXPECT_EQ(forbidden.status, 400) << r.method << r.rest;
    EXPECT_EQ(forbidden.Message(), kForbidden) << r.method << r.rest;
    // The id 999 belongs to no file, so the answer is "not found" and not "forbidden".
    EXPECT_EQ(api.Call(r.method, Files(999, r.rest), alice, r.body).Message(), kNotFound) << r.method << r.rest;
    // Ids must be positive and fit 64 bits: 18446744073709551616 is 2^64, one more than the
    // largest unsigned 64-bit value, and must not wrap round to 0.
    for (const char* bad : {"0", "abc", "-1", "18446744073709551616"}) {
      const auto invalid = api.Call(r.method, "/api/v1/files/" + std::string(bad) + r.rest, alice, r.body);
      EXPECT_EQ(invalid.Message(), "无效的资源ID") << r.method << " " << bad << r.rest;
    }
  }
  // Proves that none of the refused deletes had an effect.
  EXPECT_EQ(api.Call("GET", Files(id), alice).Data().at("filename"), "a.txt");

  // The administrator may do all of it; the download is still filed under the owner.
  EXPECT_EQ(api.Call("GET", Files(id), api.admin).Data().at("user_id"), api.UserID("alice"));
  const auto download = api.Raw("GET", Files(id, "/download"), api.admin);
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, "alice's");
  // Type 2 is a download, and the size is the seven bytes of "alice's". The user_id condition
  // shows that the traffic is charged to the owner although the administrator fetched the file.
  EXPECT_EQ(api.Scalar("SELECT count(*) FROM traffic_logs WHERE type = 2 AND user_id = ? AND file_id = ? AND size = 7",
                       {api.UserID("alice"), id}),
            1);
  // The three steps depend on each other: a restore needs a file in the recycle bin, and the
  // erasure comes last because it leaves nothing to act on.
  EXPECT_EQ(Trash(api.admin, other).Code(), 0);
  EXPECT_EQ(Restore(api.admin, other).Code(), 0);
  EXPECT_EQ(Erase(api.admin, other).Code(), 0);
  EXPECT_EQ(api.Call("GET", Files(other), alice).Message(), kNotFound);
}

// Uploads one file per name and checks the download headers as a whole, then the choice of
// Content-Type when the record holds none.
TEST_F(FileOpsTest, DownloadNamesTheFileAndDescribesItsContent) {
  const auto p = api.AddProject(alice, "p");
  struct Case {
    std::string name;
    std::string disposition;
  };
  const std::vector<Case> cases = {
      // A plain filename="..." for clients that read no other (non-ASCII, quotes, backslashes and percent
      // signs replaced), then the exact name as RFC 8187 escapes it (":", "=" and "@" included).
      {"报告 1.pdf", "attachment; filename=\"__ 1.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf"},
      {"say \"hi\";,?.txt", "attachment; filename=\"say _hi_;,?.txt\"; filename*=UTF-8''say%20%22hi%22%3B%2C%3F.txt"},
      {"a-_.~$&+:=@b'(%).txt",
       "attachment; filename=\"a-_.~$&+:=@b'(_).txt\"; filename*=UTF-8''a-_.~$&+%3A%3D%40b%27%28%25%29.txt"},
      {"😀 x.txt", "attachment; filename=\"_ x.txt\"; filename*=UTF-8''%F0%9F%98%80%20x.txt"},
  };
  for (const Case& c : cases) {
    // The folder "deep/er" is there to show that the header drops it while the operation log keeps
    // it.
    const auto file = api.Upload(alice, p, c.name, "content of " + c.name, "deep/er", "application/pdf");
    const auto id = IDOf(file);
    const auto r = api.Raw("GET", Files(id, "/download"), alice);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    // Only the base name is offered, never the folders above it.
    EXPECT_EQ(r.Header("Content-Disposition"), c.disposition) << c.name;
    EXPECT_EQ(r.Header("Content-Type"), "application/pdf") << c.name;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(r.Header("Cache-Control"), "private") << c.name;
    EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox") << c.name;
    EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.body, "content of " + c.name);
    // The header has whole seconds only, so just the seconds of updated_at are compared. The match
    // also needs the download to leave updated_at alone.
    const auto updated = ParseTime(std::string(file.at("updated_at").as_string()));
    ASSERT_TRUE(updated);
    EXPECT_EQ(r.Header("Last-Modified"), FormatHTTPDate(updated->sec)) << c.name;
    // Each case uploads a new record, so its count starts at zero and one download makes it 1.
    EXPECT_EQ(api.DownloadCount(id), 1) << c.name;
    // The log records the full name with its folders, unlike the name offered to the client.
    EXPECT_EQ(LastOp(), std::make_tuple(std::string("download"), static_cast<std::int64_t>(id), "deep/er/" + c.name));
  }

  // Without a recorded type the extension decides, and without a known extension the content does.
  const auto png = IDOf(api.Upload(alice, p, "pic.png", "not really a png"));
  const auto pdf = IDOf(api.Upload(alice, p, "noextension", "%PDF-1.4\n%more"));
  // The type is cleared in the database itself to reach the fallback. The png case then rests on
  // the extension alone, since its bytes are plain text, and the pdf case on its leading "%PDF-"
  // alone.
  ASSERT_TRUE(orm::Exec(api.DB(), "UPDATE files SET mime_type = '' WHERE id IN (?, ?)", {png, pdf}));
  EXPECT_EQ(api.Raw("GET", Files(png, "/download"), alice).Header("Content-Type"), "image/png");
  const std::string sniffed = api.Raw("GET", Files(pdf, "/download"), alice).Header("Content-Type").value_or("");
  // Only the start is compared, so parameters after the type would not fail the test.
  EXPECT_TRUE(sniffed.starts_with("application/pdf")) << sniffed;
}

// Sends nine requests for one file of 20 bytes and at the end checks how many of them counted. A
// request added or removed here changes the expected number of downloads.
TEST_F(FileOpsTest, RangesAndConditionsAreServedAndEachRequestCountsOnce) {
  const auto p = api.AddProject(alice, "p");
  const auto id = IDOf(api.Upload(alice, p, "abc.txt", "0123456789abcdefghij"));
  const std::string target = Files(id, "/download");
  // This plain GET is also the first counted download.
  const std::string lastModified = api.Raw("GET", target, alice).Header("Last-Modified").value_or("");
  ASSERT_FALSE(lastModified.empty());

  // Both ends of a range are inclusive, so 2-5 is four bytes.
  const auto single = api.Raw("GET", target, alice, {{"Range", "bytes=2-5"}});
  EXPECT_EQ(single.status, 206);
  EXPECT_EQ(single.body, "2345");
  EXPECT_EQ(single.Header("Content-Range"), "bytes 2-5/20");
  EXPECT_EQ(single.Header("Content-Disposition"), "attachment; filename=\"abc.txt\"; filename*=UTF-8''abc.txt");

  // "-3" asks for the last three bytes, which are 17 to 19 of 20. This answer starts at byte 0 and
  // therefore counts as a download.
  const auto multi = api.Raw("GET", target, alice, {{"Range", "bytes=0-1,-3"}});
  EXPECT_EQ(multi.status, 206);
  const std::string type = multi.Header("Content-Type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The server chooses the boundary, so it is read from the header before the body is compared
  // byte for byte.
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi.body, "--" + boundary + "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain\r\n\r\n01\r\n--" +
                            boundary + "\r\nContent-Range: bytes 17-19/20\r\nContent-Type: text/plain\r\n\r\nhij\r\n--" +
                            boundary + "--\r\n");

  // The last valid offset is 19, so a range that starts at 20 has no byte to give; the answer then
  // states the size in place of a range.
  const auto outside = api.Raw("GET", target, alice, {{"Range", "bytes=20-30"}});
  EXPECT_EQ(outside.status, 416);
  EXPECT_EQ(outside.Header("Content-Range"), "bytes */20");

  // A reversed range is no range at all: the whole content.
  const auto reversed = api.Raw("GET", target, alice, {{"Range", "bytes=5-2"}});
  EXPECT_EQ(reversed.status, 200);
  EXPECT_EQ(reversed.body, "0123456789abcdefghij");

  const auto notModified = api.Raw("GET", target, alice, {{"If-Modified-Since", lastModified}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_TRUE(notModified.body.empty());
  // A date that cannot be parsed is ignored, and the request is answered as if the header were
  // absent.
  const auto badDate = api.Raw("GET", target, alice, {{"If-Modified-Since", "yesterday-ish"}});
  EXPECT_EQ(badDate.status, 200);
  // The file has changed since the If-Range date, so the range is dropped and the whole content is
  // sent; a client must not join bytes of two different versions.
  const auto staleRange = api.Raw("GET", target, alice,
                                  {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(staleRange.status, 200);
  EXPECT_EQ(staleRange.body.size(), 20u);
  const auto failed = api.Raw("GET", target, alice, {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(failed.status, 412);

  // Of the nine requests, the five that sent content from the first byte are downloads; the range from
  // byte 2 continues the first of them, and 416, 304 and 412 send no content.
  EXPECT_EQ(api.DownloadCount(id), 5);
  // Traffic and operation log follow the same rule as the counter, so a client that resumes a
  // download is not logged twice.
  EXPECT_EQ(api.Scalar("SELECT count(*) FROM traffic_logs WHERE type = 2 AND file_id = ?", {id}), 5);
  EXPECT_EQ(api.Scalar("SELECT count(*) FROM operation_logs WHERE action = 'download' AND resource_id = ?", {id}), 5);
}

// The tag is the MD5 of the content in double quotes. With it If-None-Match answers 304 for an
// unchanged copy, If-Range decides between the rest and the whole file, and If-Match refuses with
// 412 when the bytes differ.
TEST_F(FileOpsTest, AnEntityTagFromTheMD5GuardsCachesAndResumes) {
  const auto p = api.AddProject(alice, "p");
  const auto file = api.Upload(alice, p, "abc.txt", "0123456789abcdefghij");
  const std::string target = Files(IDOf(file), "/download");
  const std::string tag = "\"" + std::string(file.at("md5").as_string()) + "\"";
  EXPECT_EQ(api.Raw("GET", target, alice).Header("ETag"), tag);

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  // Each case is one request against the same unchanged file, so the order of the cases does not
  // matter.
  const Case cases[] = {
      {"cached copy still good", {{"If-None-Match", tag}}, 304, ""},
      {"cached copy of other bytes", {{"If-None-Match", "\"0000\""}}, 200, "0123456789abcdefghij"},
      {"any of a list", {{"If-None-Match", "\"0000\", " + tag}}, 304, ""},
      {"resume of the same bytes", {{"Range", "bytes=10-"}, {"If-Range", tag}}, 206, "abcdefghij"},
      {"resume of other bytes: the whole file", {{"Range", "bytes=10-"}, {"If-Range", "\"0000\""}}, 200,
       "0123456789abcdefghij"},
      {"a weak tag never matches If-Range", {{"Range", "bytes=10-"}, {"If-Range", "W/" + tag}}, 200,
       "0123456789abcdefghij"},
      {"change only these bytes", {{"If-Match", tag}}, 200, "0123456789abcdefghij"},
      {"change other bytes", {{"If-Match", "\"0000\""}}, 412, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = api.Raw("GET", target, alice, c.headers);
    EXPECT_EQ(r.status, c.status);
    // The body of a 412 is not compared; the empty string in that row of the table is only a
    // filler.
    if (c.status != 412) {
      EXPECT_EQ(r.body, c.body);
    }
    // A 304 has to repeat the tag so that the client knows which stored copy it confirms.
    if (c.status == 304) {
      EXPECT_EQ(r.Header("ETag"), tag);
    }
  }
}

// For each target a HEAD is followed by a GET and their headers are compared. The counters at the
// end must then show the GETs alone.
TEST_F(FileOpsTest, HeadAnswersAsGetWouldWithoutTheBodyAndCountsNothing) {
  const auto p = api.AddProject(alice, "p");
  const auto id = IDOf(api.Upload(alice, p, "abc.txt", "0123456789abcdefghij"));
  // A link with a single use makes a HEAD that used it up visible at once: the GET after it would
  // be refused.
  auto share = api.Call("POST", Files(id, "/temp-link"), alice, R"({"max_count":1})");
  ASSERT_EQ(share.Code(), 0) << share.raw;
  const std::string link = std::string(share.Data().at("url").as_string());

  // Four kinds of answer: a stored file by its owner, the same file through a link, and two JSON
  // answers.
  for (const std::string& target : {Files(id, "/download"), link, std::string("/api/v1/status"), Files(id)}) {
    SCOPED_TRACE(target);
    // The look first: on the link it must leave the only use for the GET.
    const auto head = api.Raw("HEAD", target, alice);
    const auto get = api.Raw("GET", target, alice);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(get.status, 200);
    EXPECT_TRUE(head.body.empty());
    for (const char* name : {"Content-Length", "Content-Type", "Content-Disposition", "ETag", "Cache-Control"})
      EXPECT_EQ(head.Header(name), get.Header(name)) << name;
  }
  // The GET used the link up: another client's look is refused as its GET would be; the downloader may
  // still look, as clients do before they resume.
  EXPECT_EQ(api.Raw("HEAD", link, {{"X-Real-IP", "203.0.113.9"}}).status, 400);
  // Alice's requests carry no X-Real-IP, so this one comes from the same client as the GET that
  // used the link.
  EXPECT_EQ(api.Raw("HEAD", link, alice).status, 200);
  // One GET of each: a download, a link use and their traffic; the HEADs added nothing.
  EXPECT_EQ(api.DownloadCount(id), 2);
  // One entry for the direct download and one for the link.
  EXPECT_EQ(api.Scalar("SELECT count(*) FROM traffic_logs WHERE type = 2 AND file_id = ?", {id}), 2);
  // Only the direct download is in the operation log; the use of the link adds no "download" entry
  // for the file.
  EXPECT_EQ(api.Scalar("SELECT count(*) FROM operation_logs WHERE action = 'download' AND resource_id = ?", {id}), 1);
  EXPECT_EQ(api.Scalar("SELECT used_count FROM temp_links WHERE file_id = ?", {id}), 1);
  // A route that exists for no method answers HEAD as it answers GET.
  EXPECT_EQ(api.Raw("HEAD", "/api/v1/nothing-here", alice).status, api.Raw("GET", "/api/v1/nothing-here", alice).status);
}

// Follows three files through the recycle bin and erasure and checks the storage counters after
// each step. Every step builds on the one before, so the expected numbers are running totals.
TEST_F(FileOpsTest, CountersFollowTheRecycleBinAndErasure) {
  const auto p = api.AddProject(alice, "p");
  const auto q = api.AddProject(alice, "q");
  // The receiver has to exist before the webhook is registered, because its URL is part of the
  // registration.
  testutil::WebhookReceiver receiver;
  ASSERT_EQ(api.Call("POST", "/api/v1/webhooks", alice,
                     json::serialize(json::object{{"url", receiver.URL("/hook/a")}, {"events", "file.delete"}}))
                .Code(),
            0);

  const auto ten = api.Upload(alice, p, "ten.txt", "0123456789");
  const auto seven = IDOf(api.Upload(alice, p, "seven.txt", "abcdefg"));
  // The same content in another project: one blob, two records.
  const auto twin = IDOf(api.Upload(alice, q, "twin.txt", "0123456789"));
  const auto id = IDOf(ten);
  // The path is looked up while the record exists; after the erasure only this copy can tell
  // whether the blob is gone.
  const std::string blob = api.BlobPath(id);
  ASSERT_EQ(blob, api.BlobPath(twin));
  // The order is project p, project q, alice. At the start p holds 10 + 7, q holds 10 and alice
  // 27: each record counts in full although two of them share one blob.
  auto counters = [&] { return std::vector<std::int64_t>{api.ProjectUsed(p), api.ProjectUsed(q), api.UserUsed("alice")}; };
  ASSERT_EQ(counters(), (std::vector<std::int64_t>{17, 10, 27}));

  const auto trashed = Trash(alice, id);
  EXPECT_EQ(trashed.Message(), "文件已移入回收站");
  EXPECT_EQ(LastOp(), std::make_tuple(std::string("delete"), static_cast<std::int64_t>(id), std::string("ten.txt")));
  // Moving the ten bytes to the recycle bin frees them at once, in the project and for the owner.
  EXPECT_EQ(counters(), (std::vector<std::int64_t>{7, 10, 17}));
  EXPECT_EQ(Trash(alice, id).Message(), kInTrash);
  // The refused second move must not lower the counters again.
  EXPECT_EQ(counters(), (std::vector<std::int64_t>{7, 10, 17}));

  const auto info = api.Call("GET", Files(id), alice);
  EXPECT_EQ(info.Data().at("status"), 0);
  EXPECT_TRUE(info.Data().at("deleted_at").is_string());
  EXPECT_EQ(api.Call("GET", Files(id, "/download"), alice).Message(), kInTrash);

  EXPECT_EQ(Restore(alice, id).Message(), "文件已恢复");
  // A restore is logged as an "update" whose resource name is the word "restore", not the
  // filename.
  EXPECT_EQ(LastOp(), std::make_tuple(std::string("update"), static_cast<std::int64_t>(id), std::string("restore")));
  EXPECT_EQ(counters(), (std::vector<std::int64_t>{17, 10, 27}));
  EXPECT_EQ(Restore(alice, id).Message(), "文件不在回收站中");
  EXPECT_TRUE(api.Call("GET", Files(id), alice).Data().at("deleted_at").is_null());

  // Only "true" erases.
  EXPECT_EQ(api.Call("DELETE", Files(seven, "?permanent=TRUE"), alice).Message(), "文件已移入回收站");
  // The upper-case value moved the seven-byte file to the recycle bin: p goes from 17 to 10 and
  // alice from 27 to 20.
  EXPECT_EQ(counters(), (std::vector<std::int64_t>{10, 10, 20}));

  // Erased from the recycle bin: no counter moves, its links go, the shared blob stays for the twin.
  const auto link = api.Call("POST", Files(id, "/temp-link"), alice, "{}");
  ASSERT_EQ(link.Code(), 0);
  // The link is made before this move so that the erasure has a row to remove.
  ASSERT_EQ(Trash(alice, id).Code(), 0);
  EXPECT_EQ(counters(), (std::vector<std::int64_t>{0, 10, 10}));
  const auto erased = Erase(alice, id);
  EXPECT_EQ(erased.Message(), "文件已彻底删除");
  EXPECT_EQ(LastOp(), std::make_tuple(std::string("delete"), static_cast<std::int64_t>(id), std::string("ten.txt")));
  // The ten bytes were already given back by the move, so the erasure must not subtract them
  // again.
  EXPECT_EQ(counters(), (std::vector<std::int64_t>{0, 10, 10}));
  EXPECT_EQ(api.Scalar("SELECT count(*) FROM temp_links WHERE file_id = ?", {id}), 0);
  EXPECT_TRUE(std::filesystem::exists(blob));
  EXPECT_EQ(api.Raw("GET", Files(twin, "/download"), alice).body, "0123456789");

  // The last record of the blob, erased while active: the counters drop and the blob goes.
  EXPECT_EQ(Erase(alice, twin).Code(), 0);
  // The twin was still active, so here the erasure itself lowers the counters of q and alice by
  // 10.
  EXPECT_EQ(counters(), (std::vector<std::int64_t>{0, 0, 0}));
  EXPECT_FALSE(std::filesystem::exists(blob));
  EXPECT_EQ(Erase(alice, twin).Message(), kNotFound);

  // One event per erasure, under the owner, with what was erased; moves to the recycle bin send none.
  ASSERT_TRUE(receiver.WaitForCount(2));
  // Waiting for two events shows that they came; waiting until deliveries are idle shows that no
  // third one is on its way.
  ASSERT_TRUE(api.server.app().services->Webhook->WaitIdle(10s));
  const auto got = receiver.Received();
  ASSERT_EQ(got.size(), 2u);
  // The ids are gathered in a set because the test does not depend on the order in which the
  // events arrive.
  std::set<std::uint64_t> ids;
  for (const auto& r : got) {
    const auto body = json::parse(r.body);
    EXPECT_EQ(body.at("event"), "file.delete");
    const auto& data = body.at("data").as_object();
    EXPECT_EQ(data.at("permanent"), true);
    EXPECT_EQ(data.at("filename"), data.at("file_id") == id ? "ten.txt" : "twin.txt");
    ids.insert(data.at("file_id").to_number<std::uint64_t>());
  }
  EXPECT_EQ(ids, (std::set<std::uint64_t>{id, twin}));
}

// Twelve callers delete the same file at once, first to the recycle bin and then for good. Exactly
// one may succeed; a second success would subtract the size twice.
TEST_F(FileOpsTest, ConcurrentDeletesLowerTheCountersOnce) {
  const auto p = api.AddProject(alice, "p");
  constexpr int kCallers = 12;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    for (const bool permanent : {false, true}) {
      const auto id = IDOf(api.Upload(alice, p, "f.txt", "twelve bytes"));
      // "twelve bytes" is 12 bytes long, so the counter is back at this value at the start of each
      // pass.
      ASSERT_EQ(api.ProjectUsed(p), 12);
      int succeeded = 0;
      for (const auto& r : api.Together(kCallers, "DELETE", Files(id, permanent ? "?permanent=true" : ""), alice)) {
        const std::string message = testutil::FileApi::MessageOf(r);
        if (r.status == 200) {
          ++succeeded;
        } else {
          // A late caller finds the file in the recycle bin or finds no record at all, depending
          // on the kind of delete.
          EXPECT_TRUE(message == kInTrash || message == kNotFound) << message;
        }
      }
      EXPECT_EQ(succeeded, 1) << permanent;
      EXPECT_EQ(api.ProjectUsed(p), 0) << permanent;
      EXPECT_EQ(api.UserUsed("alice"), 0) << permanent;
      // The trashed record is erased before the next pass uploads the same name again.
      if (!permanent) {
        ASSERT_EQ(Erase(alice, id).Code(), 0);
      }
    }
  }
}

TEST_F(FileOpsTest, ADownloadRacingAnErasureGetsTheWholeFileOrAClearRefusal) {
  // Large enough to leave in several pieces, so an erasure can land in the middle of a download.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // The 26 letters repeat in a scrambled order (a, h, o, v, c and so on), so lost or shifted bytes
  // show up unless the shift is a multiple of 26.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7) % 26);
  // The third argument is the project's storage limit, here 1 GiB, so that the quota plays no
  // part.
  const auto p = api.AddProject(alice, "p", 1LL << 30);
  for (int round = 0; round < 3; ++round) {
    const auto id = IDOf(api.Upload(alice, p, "big.bin", content));
    constexpr int kCallers = 6;
    // Sized before the threads start: each caller writes its own element, and the vector is not
    // resized meanwhile.
    std::vector<testutil::HttpResponse> answers(kCallers);
    testutil::RunTogether(kCallers, [&](int i) {
      // Caller 0 erases while the other five download.
      answers[static_cast<std::size_t>(i)] =
          i == 0 ? api.Raw("DELETE", Files(id, "?permanent=true"), alice) : api.Raw("GET", Files(id, "/download"), alice);
    });
    EXPECT_EQ(answers[0].status, 200) << answers[0].body;
    for (int i = 1; i < kCallers; ++i) {
      const auto& r = answers[static_cast<std::size_t>(i)];
      // Once 200 is sent the status cannot be taken back, so such an answer must hold the complete
      // content even if the record is erased meanwhile.
      if (r.status == 200) {
        EXPECT_TRUE(r.body == content) << "a download answered 200 with other bytes (" << r.body.size() << ")";
      } else {
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(testutil::FileApi::MessageOf(r), kNotFound);
      }
    }
    EXPECT_EQ(api.ProjectUsed(p), 0);
  }
}

// A restore takes its bytes back from the quota, so it can fail like an upload. Both limits are
// tried in turn, and a refusal must leave the status and both counters as they were.
TEST_F(FileOpsTest, RestoreNeedsRoomInTheProjectAndWithTheOwner) {
  const auto p = api.AddProject(alice, "small", 150);
  const std::string hundred(100, 'x');
  const auto id = IDOf(api.Upload(alice, p, "first.bin", hundred));
  // Frees 100 of the 150 bytes, which is what lets the second file in. Restoring the first would
  // then need 200.
  ASSERT_EQ(Trash(alice, id).Code(), 0);
  api.Upload(alice, p, "second.bin", std::string(100, 'y'));

  EXPECT_EQ(Restore(alice, id).Message(), kQuota);
  EXPECT_EQ(api.Call("GET", Files(id), alice).Data().at("status"), 0);
  EXPECT_EQ(api.ProjectUsed(p), 100);
  EXPECT_EQ(api.UserUsed("alice"), 100);

  // A larger project quota is not enough while the owner's own quota is short.
  ASSERT_EQ(api.Call("PUT", "/api/v1/projects/" + std::to_string(p), alice, R"({"storage_limit":1000})").Code(), 0);
  // The limit is set in the database to isolate the owner's quota: 100 used and 100 to restore
  // exceed 150.
  ASSERT_TRUE(orm::Exec(api.DB(), "UPDATE users SET storage_limit = 150 WHERE username = 'alice'"));
  EXPECT_EQ(Restore(alice, id).Message(), kQuota);
  EXPECT_EQ(api.ProjectUsed(p), 100);
  EXPECT_EQ(api.UserUsed("alice"), 100);

  // Exactly enough: 100 + 100 equals the limit, and a restore that fills the quota to the last
  // byte is allowed.
  ASSERT_TRUE(orm::Exec(api.DB(), "UPDATE users SET storage_limit = 200 WHERE username = 'alice'"));
  EXPECT_EQ(Restore(alice, id).Code(), 0);
  EXPECT_EQ(api.ProjectUsed(p), 200);
  EXPECT_EQ(api.UserUsed("alice"), 200);
  EXPECT_EQ(api.Raw("GET", Files(id, "/download"), alice).body, hundred);
}

// The record stays while its blob is removed behind the server's back. The client gets an ordinary
// error, nothing is counted, and the cause goes to the system log.
TEST_F(FileOpsTest, AMissingBlobIsReportedNotServed) {
  const auto p = api.AddProject(alice, "p");
  const auto id = IDOf(api.Upload(alice, p, "gone.txt", "soon gone"));
  const std::string blob = api.BlobPath(id);
  ASSERT_TRUE(std::filesystem::remove(blob));

  const auto r = api.Raw("GET", Files(id, "/download"), alice);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(testutil::FileApi::MessageOf(r), "文件读取失败");
  // The download headers must not be set before the file is open, or the client would save the
  // error message as the file.
  EXPECT_FALSE(r.Header("Content-Disposition"));
  EXPECT_EQ(api.DownloadCount(id), 0);
  EXPECT_EQ(api.Scalar("SELECT count(*) FROM operation_logs WHERE action = 'download'"), 0);

  // The log entry is not part of the answer and may be written after it, so the test waits before
  // it counts.
  ASSERT_TRUE(api.server.SystemLogIdle(5s));
  EXPECT_EQ(api.Scalar("SELECT count(*) FROM system_logs WHERE level = 'error' AND module = 'storage' AND message = ?",
                       {"打开文件失败 path=" + blob + " err=No such file or directory"}),
            1);

  // A folder where the blob should be is no better.
  std::filesystem::create_directories(blob);
  // On POSIX systems a directory can be opened for reading, so a successful open alone does not
  // prove that there is content to send.
  EXPECT_EQ(api.Call("GET", Files(id, "/download"), alice).Message(), "文件读取失败");
}
