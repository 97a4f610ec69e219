// Storage under hostile use, through the assembled server: contents that share an MD5, counters under
// racing deletions, uploads aimed at projects not one's own, byte ranges, part types and names that must
// not reach headers or JSON raw, pages far past the end, and the modes of the files that hold secrets.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "repository/file.hpp"
#include "repository/migrate.hpp"
#include "repository/orm.hpp"
#include "support/file_api.hpp"
#include "support/temp_dir.hpp"
#include "support/services_access.hpp"

using namespace corvessa;
using namespace corvessa::repository;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
using testutil::FileApi;
using testutil::Headers;
using testutil::HttpConnection;
using testutil::HttpResponse;
using testutil::IDOf;

namespace {

// Reads two digits per byte: "d131" gives 0xd1, 0x31. The bound i + 1 < size drops a lone last
// digit. A pair that starts with no hex digit makes stoi throw, and as the constants below are
// built before main, that would end the program before any test runs.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Two different 128-byte messages with one MD5, the first published collision.
const std::string kCollisionA = Unhex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab58712467eab4004583eb8fb7f8955ad340609f4b30283e488832571415a085125e8f7cdc99f"
    "d91dbdf280373c5bd8823e3156348f5bae6dacd436c919c6dd53e2b487da03fd02396306d248cda0e99f33420f577ee8ce54b67080a80d1e"
    "c69821bcb6a8839396f9652b6ff72a70");
// As long as the first message, so a comparison of MD5 and size together still takes the two for
// one content.
const std::string kCollisionB = Unhex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab50712467eab4004583eb8fb7f8955ad340609f4b30283e4888325f1415a085125e8f7cdc99f"
    "d91dbd7280373c5bd8823e3156348f5bae6dacd436c919c6dd53e23487da03fd02396306d248cda0e99f33420f577ee8ce54b67080280d1e"
    "c69821bcb6a8839396f965ab6ff72a70");
// Written out rather than computed, so the uploads below are checked against a value that does not
// come from the server's own hashing.
constexpr std::string_view kCollisionMD5 = "79054025255fb1a26e4bc422aef54eb4";

// In a body each delimiter puts two more dashes in front of this text, and the closing one adds
// two behind it. No part's content may contain such a delimiter line, or the part would end there.
constexpr std::string_view kBoundary = "----hardening-boundary";

// One part of a form. Names, filenames and types go into the part's headers exactly as given,
// without quoting or checks, which is what lets the tests send control characters and broken
// UTF-8.
struct Part {
  std::string name;
  std::string content;
  bool file = false;
  std::string filename;
  std::string type;  // none when empty
};

// The initialiser stops after the content, so `file` stays false and the filename and type stay
// empty; such a part gets neither a filename nor a Content-Type.
Part TextPart(std::string name, std::string value) { return {std::move(name), std::move(value)}; }
// The field name is fixed to "file". Passing an empty type leaves the part without a Content-Type
// line.
Part FilePart(std::string filename, std::string content, std::string type = "text/plain") {
  return {"file", std::move(content), true, std::move(filename), std::move(type)};
}

// Everything up to and including the blank line before the content. It is separate from Multipart
// so that a test can write a form by hand and stop in the middle of a part. The content of `p` is
// not used. The filename depends on the flag, so an empty one is still written for a file.
std::string PartHead(const Part& p) {
  std::string head = "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
  if (p.file) head += "; filename=\"" + p.filename + "\"";
  head += "\r\n";
  if (!p.type.empty()) head += "Content-Type: " + p.type + "\r\n";
  return head + "\r\n";
}

// The line break after each content belongs to the delimiter that follows, not to the content, so
// the stored bytes are exactly p.content. Parts keep the order given, which matters to tests that
// put the file before the project.
std::string Multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) body += PartHead(p) + p.content + "\r\n";
  return body + "--" + std::string(kBoundary) + "--\r\n";
}

// Takes a copy, so the caller's sign-in headers can be used again for requests without a form.
Headers FormHeaders(Headers who) {
  who.emplace_back("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
  return who;
}

// A request without an answer is recorded as a failure, and an empty response is returned so that
// the caller's own checks go on. ASSERT cannot be used here, as it needs a function that returns
// nothing.
HttpResponse PostForm(FileApi& api, const Headers& who, const std::vector<Part>& parts) {
  auto r = api.server.Fetch("POST", "/api/v1/files/upload", FormHeaders(who), Multipart(parts));
  EXPECT_TRUE(r.has_value());
  return r.value_or(HttpResponse{});
}

// Gives JSON null when the body does not parse, is no object or has no "data". Looking up a key in
// that null throws, so check the status first where the reason for a refusal should show.
json::value DataOf(const HttpResponse& r) {
  boost::system::error_code ec;
  auto v = json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("data")) return {};
  return v.at("data");
}

// Asks the repository instead of the API. Two records with the same path share one blob, which is
// how the deduplication test tells sharing from separate storage.
std::string StoredPath(FileApi& api, std::uint64_t id) {
  auto f = testutil::Stores(*api.server.app().services).fileRepo->FindByID(id);
  EXPECT_TRUE(f.has_value()) << id;
  return f ? f->StoredPath : std::string();
}

// Returns the body whatever the status: an error answer comes back as its own text and then fails
// the comparison with the expected content.
std::string Download(FileApi& api, const Headers& who, std::uint64_t id, const Headers& extra = {}) {
  return api.Raw("GET", "/api/v1/files/" + std::to_string(id) + "/download", who, extra).body;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
// regular file's 0100600 becomes 0600. If stat fails, the zeroed struct yields 0 beside the
// recorded failure.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

// ---- deduplication ----

TEST(StorageHardening, ContentsSharingAnMD5KeepTheirOwnBytes) {
  // Were the two constants equal, the server would be right to share one blob and the cases below
  // would prove nothing.
  ASSERT_NE(kCollisionA, kCollisionB);
  const struct {
    const char* name;
    bool legacy;  // the first record was stored before the SHA-256 was kept
    // Both orders are run, so the outcome cannot hang on which of the two messages the server
    // meets first.
    bool bFirst;
  } cases[] = {
      {"A then B", false, false},
      {"B then A", false, true},
      {"A stored before the SHA-256 was kept, then B", true, false},
      {"B stored before the SHA-256 was kept, then A", true, true},
  };
  // Each case starts its own server, so that no blob or digest from an earlier case can be
  // matched.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FileApi api;
    const Headers alice = api.AddUser("alice"), bob = api.AddUser("bob"), carol = api.AddUser("carol");
    const std::string& first = tc.bFirst ? kCollisionB : kCollisionA;
    const std::string& second = tc.bFirst ? kCollisionA : kCollisionB;

    const auto one = api.Upload(alice, api.AddProject(alice, "a"), "one.bin", first);
    // Only the first upload exists at this point, so the update without a WHERE touches that
    // record alone. The next upload then finds an equal MD5 with no SHA-256 beside it, and must
    // not take that for equal content.
    if (tc.legacy) ASSERT_TRUE(orm::Exec(api.DB(), "UPDATE files SET sha256 = NULL", {}));
    const auto two = api.Upload(bob, api.AddProject(bob, "b"), "two.bin", second);
    for (const auto* rec : {&one, &two}) {
      EXPECT_EQ(rec->at("md5").as_string(), kCollisionMD5);  // the MD5 reported stays the content's
      // The second digest serves the server's own comparison and stays out of the answers.
      EXPECT_FALSE(rec->as_object().contains("sha256"));
    }
    EXPECT_EQ(Download(api, alice, IDOf(one)), first);
    EXPECT_EQ(Download(api, bob, IDOf(two)), second);
    EXPECT_NE(StoredPath(api, IDOf(one)), StoredPath(api, IDOf(two)));

    // Equal contents still share: each new copy lands on the blob of its own twin.
    const std::uint64_t carolProject = api.AddProject(carol, "c");
    // Carol uploads in the opposite order to the first two, so picking simply the oldest or the
    // newest blob with this MD5 would give at least one wrong path. In the legacy cases, the
    // fourth upload must also find its twin although that record's digest was cleared.
    const auto three = api.Upload(carol, carolProject, "three.bin", second);
    const auto four = api.Upload(carol, carolProject, "four.bin", first);
    EXPECT_EQ(StoredPath(api, IDOf(three)), StoredPath(api, IDOf(two)));
    EXPECT_EQ(StoredPath(api, IDOf(four)), StoredPath(api, IDOf(one)));
    EXPECT_EQ(Download(api, carol, IDOf(three)), second);
    EXPECT_EQ(Download(api, carol, IDOf(four)), first);
    const auto info = api.Call("GET", "/api/v1/files/" + std::to_string(IDOf(four)), carol);
    EXPECT_FALSE(info.Data().as_object().contains("sha256")) << info.raw;

    // Erasing one content leaves the other's blob in place.
    ASSERT_EQ(api.Call("DELETE", "/api/v1/files/" + std::to_string(IDOf(two)) + "?permanent=true", bob).Code(), 0);
    // The second and third records were the two users of one blob, so after this nobody refers to
    // it. The first content has the same MD5 and must still be there, which a removal going by MD5
    // would break.
    ASSERT_EQ(api.Call("DELETE", "/api/v1/files/" + std::to_string(IDOf(three)) + "?permanent=true", carol).Code(), 0);
    EXPECT_EQ(Download(api, alice, IDOf(one)), first);
  }
}

TEST(StorageHardening, ExistingDatabasesGainTheDigestColumnAndKeepTheirRows) {
  testutil::TempDir dir;
  auto db = Database::Open((dir.Path() / "data.db").string());
  ASSERT_TRUE(db.has_value());
  // The first run builds today's schema; dropping the column afterwards turns it into the older
  // one. The second run below therefore meets a table that exists, holds a row and lacks the
  // column.
  ASSERT_TRUE(AutoMigrate(**db).has_value());
  // The files table as it was before the column existed, with a record in it.
  ASSERT_TRUE(orm::Exec(**db, "ALTER TABLE files DROP COLUMN sha256", {}));
  ASSERT_TRUE(orm::Exec(**db,
                        "INSERT INTO files (project_id, user_id, filename, stored_path, size, md5) "
                        "VALUES (1, 1, 'a.txt', 'blobs/ab/abc', 3, 'abc')",
                        {}));
  ASSERT_TRUE(AutoMigrate(**db).has_value());
  // Counting in the table's column list shows that the column came back, which a successful return
  // of the migration alone would not.
  EXPECT_EQ(orm::ScalarInt(**db, "SELECT COUNT(*) FROM pragma_table_info('files') WHERE name = 'sha256'", {}), 1);
  FileRepo files(*db);
  auto blobs = files.BlobsByMD5("abc");
  ASSERT_TRUE(blobs.has_value());
  // The old row has no digest, and it is handed out as an empty string, not left out of the
  // result. The path is still the one inserted before the migration.
  EXPECT_EQ(*blobs, (std::vector<StoredBlob>{{"blobs/ab/abc", ""}}));
}

// ---- counters ----

TEST(StorageHardening, DeletingAProjectWhileItsFilesGoKeepsTheCounterExact) {
  FileApi api;
  const Headers alice = api.AddUser("alice");
  // A file elsewhere keeps the counter above zero, so that a double decrement shows as a wrong value.
  const std::string kept(1000, 'k');
  api.Upload(alice, api.AddProject(alice, "keep"), "keep.bin", kept);
  const struct {
    const char* name;
    const char* query;
  } modes[] = {{"to the recycle bin", ""}, {"erased", "?permanent=true"}};
  // Goes up by one per file and never restarts, so every content is unique and no two files share
  // a blob. Projects take its value at the start of a round: p0, p4, p8 and so on.
  int serial = 0;
  for (int trial = 0; trial < 8; ++trial) {
    for (const auto& mode : modes) {
      SCOPED_TRACE(std::string(mode.name) + ", trial " + std::to_string(trial));
      const std::uint64_t project = api.AddProject(alice, "p" + std::to_string(serial));
      std::vector<std::uint64_t> ids;
      for (int i = 0; i < 4; ++i)
        ids.push_back(IDOf(api.Upload(alice, project, "f.bin", std::to_string(serial++) + std::string(1000, 'x'))));
      // Five calls at once: number 0 deletes the project, numbers 1 to 4 delete one file each.
      // Their answers are ignored, since a file may already be gone with its project when its own
      // call arrives; only the counter afterwards matters.
      testutil::RunTogether(static_cast<int>(ids.size()) + 1, [&](int t) {
        if (t == 0)
          api.Call("DELETE", "/api/v1/projects/" + std::to_string(project), alice);
        else
          api.Call("DELETE", "/api/v1/files/" + std::to_string(ids[t - 1]) + mode.query, alice);
      });
      // Exactly 1000 in both modes, so a file in the recycle bin no longer counts either. A larger
      // value means a file was never taken off, a smaller one that it was taken off twice.
      ASSERT_EQ(api.UserUsed("alice"), static_cast<std::int64_t>(kept.size()));
    }
  }
}

// ---- uploads into projects not one's own ----

TEST(StorageHardening, UploadIsRefusedAsSoonAsItsProjectIsKnownBad) {
  FileApi api;
  const Headers alice = api.AddUser("alice"), bob = api.AddUser("bob");
  const std::uint64_t bobs = api.AddProject(bob, "bobs");
  const std::uint64_t disabled = api.AddProject(alice, "off");
  // The project is Alice's own, so the refusal expected for it can come only from its status and
  // not from ownership.
  ASSERT_TRUE(orm::Exec(api.DB(), "UPDATE projects SET status = 0 WHERE id = ?", {disabled}));
  // A project that does not exist draws the same message as somebody else's, so the answer does
  // not tell which numbers are in use.
  const struct {
    std::string projectID;
    std::string message;
  } cases[] = {
      {std::to_string(bobs), "没有操作权限"},
      {"987654", "没有操作权限"},
      {"not-a-number", "缺少项目ID"},
      {std::to_string(disabled), "项目已被禁用"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.projectID);
    // A name of its own for each case, so that the log query below counts that case's entry only.
    const std::string filename = "big" + std::to_string(n++) + ".bin";
    // The body announces 64 MiB but only its first two MiB are ever sent (the server reads large bodies
    // a MiB at a time and one ahead): the answer must come without the rest.
    const std::string prefix = PartHead(TextPart("project_id", "")) + tc.projectID + "\r\n" +
                               PartHead(FilePart(filename, "")) + std::string(2 << 20, 'x');
    // The request is written by hand because its Content-Length must promise more than is sent.
    std::string head = "POST /api/v1/files/upload HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& [k, v] : FormHeaders(alice)) head += k + ": " + v + "\r\n";
    // The promise is the size of the prefix plus 64 << 20, that is 67,108,864 bytes that never
    // follow.
    head += "Content-Length: " + std::to_string(prefix.size() + (64u << 20)) + "\r\n\r\n";
    HttpConnection conn(api.server.Port());
    ASSERT_TRUE(conn.SendRaw(head + prefix));
    // A server that waited for the announced length would have nothing to answer here, because the
    // connection stays open and no further byte comes.
    const auto answer = conn.Read(false, 30s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(FileApi::MessageOf(*answer), tc.message);
    EXPECT_EQ(api.Scalar("SELECT COUNT(*) FROM operation_logs WHERE action = 'upload' AND status = 0 AND "
                         "resource_name = ? AND error_message = ?",
                         {filename, tc.message}),
              1);
  }
  // A file sent before the project is still checked, once the body is in.
  const auto late = PostForm(api, alice, {FilePart("late.bin", "data"), TextPart("project_id", std::to_string(bobs))});
  EXPECT_EQ(FileApi::MessageOf(late), "没有操作权限");
  // After all five refusals, the four cut short and the late one with its complete body, there is
  // neither a record nor a charge to the user.
  EXPECT_EQ(api.Scalar("SELECT COUNT(*) FROM files"), 0);
  EXPECT_EQ(api.UserUsed("alice"), 0);
}

// ---- byte ranges ----

TEST(StorageHardening, RangesAreCoalescedAndCapped) {
  FileApi api;
  const Headers alice = api.AddUser("alice");
  std::string content;
  // The alphabet over and over, so the byte at offset i is 'a' + i % 26: offsets 0 to 5 read
  // "abcdef", and every expected body below can be worked out by hand.
  for (int i = 0; content.size() < 12 * 1024; ++i) content += static_cast<char>('a' + i % 26);
  const std::uint64_t id = IDOf(api.Upload(alice, api.AddProject(alice, "p"), "f.txt", content));
  const std::string size = std::to_string(content.size());

  // Builds n one-byte ranges, `step` apart: every(3, 2) is "bytes=0-0,2-2,4-4". With a step of 2 a
  // byte lies between neighbours, so none of them can be merged and the count sent is the count
  // that meets the limit.
  auto every = [](int n, int step) {
    std::string h = "bytes=";
    for (int i = 0; i < n; ++i) h += (i ? "," : "") + std::to_string(i * step) + "-" + std::to_string(i * step);
    return h;
  };
  // The limit of 32 applies to what is left after merging: 1001 copies of 0-0 become one range and
  // still get a 206. With 33 separate ranges the header is ignored and the whole file comes with a
  // 200.
  const struct {
    const char* name;
    std::string range;
    int status;
    std::string contentRange;  // of a single range; empty for none
    std::size_t parts;         // of a multipart answer; 0 for none
    std::string body;          // checked when not empty
  } cases[] = {
      {"one byte asked a thousand times", "bytes=0-0" + [] {
         std::string more;
         for (int i = 0; i < 1000; ++i) more += ",0-0";
         return more;
       }(),
       206, "bytes 0-0/" + size, 0, "a"},
      {"adjacent ranges", "bytes=0-1,2-3,4-5", 206, "bytes 0-5/" + size, 0, "abcdef"},
      {"overlapping ranges", "bytes=3-9,0-4", 206, "bytes 0-9/" + size, 0, "abcdefghij"},
      {"disjoint ranges in the order asked", "bytes=10-11,0-1", 206, "", 2, ""},
      {"as many ranges as allowed", every(32, 2), 206, "", 32, ""},
      {"more ranges than allowed", every(33, 2), 200, "", 0, content},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto r = api.Raw("GET", "/api/v1/files/" + std::to_string(id) + "/download", alice, {{"Range", tc.range}});
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.Header("Content-Range").value_or(""), tc.contentRange);
    if (!tc.body.empty()) EXPECT_EQ(r.body, tc.body);
    std::size_t parts = 0;
    // Counts the part headers inside the body. An answer with a single range carries Content-Range
    // among its response headers, so it counts 0 here, and the content is lower-case letters only
    // and cannot match.
    for (auto at = r.body.find("Content-Range: "); at != std::string::npos; at = r.body.find("Content-Range: ", at + 1))
      ++parts;
    EXPECT_EQ(parts, tc.parts);
  }
  // Disjoint ranges keep the order they were asked in.
  const auto r = api.Raw("GET", "/api/v1/files/" + std::to_string(id) + "/download", alice,
                         {{"Range", "bytes=10-11,0-1"}});
  // Merging must not leave the ranges sorted by offset: the part for 10-11 has to come before the
  // one for 0-1.
  EXPECT_LT(r.body.find("bytes 10-11/"), r.body.find("bytes 0-1/"));
}

// ---- part types and names ----

TEST(StorageHardening, OnlyWellFormedPartTypesAreStoredAndSent) {
  FileApi api;
  const Headers alice = api.AddUser("alice");
  const std::uint64_t project = api.AddProject(alice, "p");
  using namespace std::string_literals;
  // The s suffix matters for the type with a zero byte: as a plain literal it would end at that
  // byte and arrive as a valid text/plain.
  const struct {
    std::string type;
    std::string filename;
    std::string stored;  // also the Content-Type of the download
  } cases[] = {
      {"text/plain\vx"s, "a.bin", "application/octet-stream"},
      {"text/plain\0x"s, "b.bin", "application/octet-stream"},
      {"text/plain\x7f"s, "c.png", "image/png"},  // no type at all: the extension decides
      {"text/plain; charset=\"a\tb\x01\""s, "d.bin", "application/octet-stream"},
      {"text/pl ain", "e.bin", "application/octet-stream"},
      {"text/", "f.bin", "application/octet-stream"},
      {"caf\xc3\xa9/x", "g.bin", "application/octet-stream"},
      {"image/png", "h.bin", "image/png"},
      {"text/plain; charset=\"utf-8\"; q=1", "i.bin", "text/plain; charset=\"utf-8\"; q=1"},
      {"application/vnd.api+json", "j.bin", "application/vnd.api+json"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.filename);
    // The running number makes each content different, so no case shares a blob with an earlier
    // one.
    const auto r = PostForm(api, alice, {TextPart("project_id", std::to_string(project)),
                                         FilePart(tc.filename, "content " + std::to_string(n++), tc.type)});
    ASSERT_EQ(r.status, 200) << r.body;
    const auto rec = DataOf(r);
    EXPECT_EQ(rec.at("mime_type").as_string(), tc.stored);
    const auto got = api.Raw("GET", "/api/v1/files/" + std::to_string(IDOf(rec)) + "/download", alice);
    EXPECT_EQ(got.Header("Content-Type").value_or(""), tc.stored);
  }
  // A record stored before types were checked is sent as plain bytes.
  const auto legacy = IDOf(api.Upload(alice, project, "old.txt", "old"));
  // Writes past the check made on upload, so only the code that sends the file can still catch the
  // bad type.
  ASSERT_TRUE(orm::Exec(api.DB(), "UPDATE files SET mime_type = ? WHERE id = ?", {std::string("text/html\v"), legacy}));
  const auto got = api.Raw("GET", "/api/v1/files/" + std::to_string(legacy) + "/download", alice);
  EXPECT_EQ(got.Header("Content-Type").value_or(""), "application/octet-stream");
}

TEST(StorageHardening, NamesAndPathsMustBeWellFormedText) {
  FileApi api;
  const Headers alice = api.AddUser("alice");
  const std::uint64_t project = api.AddProject(alice, "p");
  // The path of two bytes is a three-byte character cut short; the last row begins its filename
  // with the same character in full, and is accepted.
  const struct {
    std::string filename;
    std::string path;
    std::string message;  // empty: accepted
  } cases[] = {
      {"\xff.txt", "", "文件名包含非法字符"},
      {"caf\xc3.txt", "", "文件名包含非法字符"},         // cut short
      {"\xc0\xae\xc0\xae.txt", "", "文件名包含非法字符"},  // overlong dots
      {"\xed\xa0\x80.txt", "", "文件名包含非法字符"},      // a surrogate
      {"a.txt", "docs/\xfe", "路径包含非法字符"},
      {"a.txt", "\xe6\x8a", "路径包含非法字符"},
      {"\xe6\x8a\xa5\xe5\x91\x8a.pdf", "\xe6\x96\x87\xe6\xa1\xa3", ""},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message + " " + std::to_string(n));
    const auto r = PostForm(api, alice, {TextPart("project_id", std::to_string(project)), TextPart("path", tc.path),
                                         FilePart(tc.filename, "content " + std::to_string(n++))});
    if (tc.message.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
      // The record's filename is the path and the name joined by a slash, with the bytes
      // unchanged.
      EXPECT_EQ(DataOf(r).at("filename").as_string(), tc.path + "/" + tc.filename);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(FileApi::MessageOf(r), tc.message);
    }
  }
  EXPECT_EQ(api.Scalar("SELECT COUNT(*) FROM files"), 1);
  // Only the accepted upload is charged: "content 6", so 9 bytes.
  EXPECT_EQ(api.UserUsed("alice"), api.Scalar("SELECT SUM(size) FROM files"));
  // The refusals are logged under names that keep the log's answers well-formed JSON.
  const auto logs = api.Call("GET", "/api/v1/admin/logs/operation?page_size=100", api.admin);
  // A raw byte such as 0xff in a logged name would make this answer invalid JSON and fail the
  // parse.
  ASSERT_EQ(logs.Code(), 0) << logs.raw;
  EXPECT_EQ(api.Scalar("SELECT COUNT(*) FROM operation_logs WHERE action = 'upload' AND status = 0"), 6);
}

// ---- pages ----

TEST(StorageHardening, PagesFarPastTheEndAreEmpty) {
  FileApi api;
  const Headers alice = api.AddUser("alice");
  api.Upload(alice, api.AddProject(alice, "p"), "f.txt", "data");
  // The largest signed 64-bit number. An offset worked out plainly as (page - 1) * page_size does
  // not fit for it, and a wrapped negative offset could bring back the first page.
  const std::string kFar = "page=9223372036854775807";
  const struct {
    std::string target;
    const Headers* who;
  } cases[] = {
      {"/api/v1/files?" + kFar, &alice},
      {"/api/v1/files?" + kFar + "&page_size=100", &alice},
      {"/api/v1/files?page=4611686018427387905&page_size=2", &alice},  // the product is exactly 2^63
      {"/api/v1/projects?" + kFar, &alice},
      {"/api/v1/admin/users?" + kFar, &api.admin},
      {"/api/v1/admin/logs/operation?" + kFar, &api.admin},
      {"/api/v1/admin/logs/system?" + kFar, &api.admin},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    const auto r = api.Call("GET", tc.target, *tc.who);
    ASSERT_EQ(r.Code(), 0) << r.raw;
    // The list must be an empty array and not null, while a total above zero shows that there were
    // rows to miss.
    EXPECT_TRUE(r.Data().at("list").as_array().empty()) << r.raw;
    EXPECT_GT(r.Data().at("total").to_number<std::int64_t>(), 0) << r.raw;
  }
}

// ---- files of secrets ----

TEST(StorageHardening, DatabaseJournalAndBackupsAreTheOwnersAlone) {
  FileApi api;
  const auto& cfg = api.server.app().cfg;
  ASSERT_EQ(api.Call("POST", "/api/v1/admin/backup", api.admin).Code(), 0);
  const auto backups = api.Call("GET", "/api/v1/admin/backups", api.admin);
  // Exactly one backup, so entry 0 below is the one just made.
  ASSERT_EQ(backups.Data().as_array().size(), 1u) << backups.raw;
  const fs::path backup = fs::path(cfg.Storage.Backups) / std::string(backups.Data().at(0).at("name").as_string());

  // SQLite keeps the -wal and -shm files while a database in WAL mode is open, so they are looked
  // at while the server still runs.
  for (const fs::path& secret : {fs::path(cfg.Database.Source), fs::path(cfg.Database.Source + "-wal"),
                                 fs::path(cfg.Database.Source + "-shm"), backup}) {
    SCOPED_TRACE(secret.string());
    EXPECT_EQ(ModeOf(secret), 0600u);
  }
  // The backup is a whole database, not the empty file it was written into.
  auto copy = Database::Open(backup.string());
  ASSERT_TRUE(copy.has_value());
  // An empty file also opens as a database but has no users table; the query then fails, value_or
  // gives 0 and the check fails.
  EXPECT_GT(orm::ScalarInt(**copy, "SELECT COUNT(*) FROM users", {}).value_or(0), 0);
  // The folders may be entered and listed by others, so the secrecy of the database and backups
  // rests on the mode of each file.
  for (const std::string& folder : {cfg.Storage.Backups, cfg.Storage.Root, cfg.Log.Dir})
    EXPECT_EQ(ModeOf(folder), 0755u) << folder;

  // A database left readable by everyone by an older version is closed off when it is opened.
  testutil::TempDir dir;
  const fs::path old = dir.Path() / "old.db";
  ASSERT_TRUE(Database::Open(old.string()).has_value());
  // Replaces the whole mode, so the file is readable by everyone before the second Open, and the
  // 0600 found afterwards must come from that call and not from the file's creation.
  fs::permissions(old, fs::perms(0644));
  ASSERT_TRUE(Database::Open(old.string()).has_value());
  EXPECT_EQ(ModeOf(old), 0600u);
}
