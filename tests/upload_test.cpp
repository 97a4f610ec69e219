// The upload pipeline: a multipart body streamed through the handler into the staged file, the checks in
// their order, the blob store, the records and the counters. Served by a real server on a free port, with a
// stand-in for the authentication guard that takes the caller from a header.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "api/answer.hpp"
#include "api/caller.hpp"
#include "apperr/apperr.hpp"
#include "config/config.hpp"
#include "controller/file.hpp"
#include "http/engine.hpp"
#include "http/server.hpp"
#include "middleware/auth.hpp"
#include "repository/file.hpp"
#include "repository/orm.hpp"
#include "repository/project.hpp"
#include "repository/user.hpp"
#include "service/folder_blob_store.hpp"
#include "service/file.hpp"
#include "service/services.hpp"
#include "support/app_parts.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "utils/text.hpp"
#include "support/services_access.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::api;
using namespace corvessa::middleware;
using namespace corvessa::controller;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
using testutil::HttpConnection;
using testutil::HttpResponse;

namespace {

// Starts with dashes of its own; the two dashes of a delimiter are added in front of them.
constexpr std::string_view kBoundary = "----corvessa-test-boundary";
constexpr std::string_view kEmptyMD5 = "d41d8cd98f00b204e9800998ecf8427e";

// The optional filename decides the kind of part: an empty name still makes a file part, while
// nullopt makes a text field.
struct Part {
  std::string name;
  std::optional<std::string> filename;  // set for a file part
  std::string content;
  std::string type;  // the part's Content-Type; none when empty
};

// Writes each part as delimiter, headers, blank line and content. Names go in unescaped, so a test
// can send percent codes or control characters exactly as given. With close set to false the final
// delimiter is left out, and more parts can be appended by hand.
std::string Multipart(const std::vector<Part>& parts, bool close = true) {
  std::string body;
  for (const Part& p : parts) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n";
    if (!p.type.empty()) body += "Content-Type: " + p.type + "\r\n";
    body += "\r\n" + p.content + "\r\n";
  }
  if (close) body += "--" + std::string(kBoundary) + "--\r\n";
  return body;
}

// Always uses the field name "file", the one the handler looks for.
Part FilePart(std::string filename, std::string content, std::string type = "application/octet-stream") {
  return {"file", std::move(filename), std::move(content), std::move(type)};
}
Part TextPart(std::string name, std::string value) { return {std::move(name), std::nullopt, std::move(value), ""}; }

std::string MultipartType() { return "multipart/form-data; boundary=" + std::string(kBoundary); }

// The code starts at -1, which is neither the success code 0 nor the refusal code 1, so an answer
// that could not be read is never taken for either.
struct Answer {
  int status = 0;
  std::int64_t code = -1;
  std::string message;
  json::object data;
};

// Runs the upload route on a real server in its own thread, while the test thread sends requests
// and inspects the same database and folders through the repositories. Each test has its own
// database, storage folder and temporary folder, so the counts start from zero.
class UploadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A temporary folder of our own, so leftovers of this test (and only of it) are visible.
    if (const char* prev = std::getenv("TMPDIR")) previousTmp_ = prev;
    tmp_ = dir_.Path() / "tmp";
    fs::create_directories(tmp_);
    // Set before the server thread starts, so no other thread of the fixture reads the environment
    // while it changes.
    setenv("TMPDIR", tmp_.c_str(), 1);

    db_ = testutil::OpenMigrated(dir_, true);
    svc_ = std::make_unique<Services>(cfg_, db_, parts_.log, parts_.tokens);
    files_ = std::make_shared<FileRepo>(db_);
    projects_ = std::make_shared<ProjectRepo>(db_);
    users_ = std::make_shared<UserRepo>(db_);
    blobs_ = std::make_shared<FolderBlobStore>((dir_.Path() / "storage").string());
    // Built by hand so that it writes to this fixture's blob store. It shares the settings
    // repository of svc_, the one SetSetting writes to, which is how a changed limit reaches the
    // service.
    service_ = std::make_shared<FileService>(files_, projects_, users_, testutil::Stores(*svc_).settingRepo,
                                             std::make_shared<TrafficRepo>(db_), blobs_, nullptr, testutil::Stores(*svc_).sysLog);
    controller_ = std::make_unique<FileController>(svc_.get(), service_);

    // Two handlers run in turn: the first identifies the caller, the second does the upload.
    engine_.Handle("POST", "/upload",
                   {[](http::Context& c) {
                      // Stands in for the authentication guard: the caller's id from a header.
                      const std::string id(c.Header("X-User-ID"));
                      // Returning without Next() ends the chain, so the upload handler does not
                      // run for a caller without an id.
                      if (id.empty()) {
                        Fail(c, As(ErrorKind::Unauthenticated, "未认证"));
                        return;
                      }
                      c.Set(std::string(kAuthUserID), static_cast<std::uint64_t>(std::stoull(id)));
                      c.Next();
                    },
                    [this](http::Context& c) { controller_->Upload(c); }});
    server_ = std::make_unique<http::Server>(engine_);
    // Port 0 lets the system pick a free port, so the real number can only be read after
    // listening.
    ASSERT_TRUE(server_->Listen(0));
    port_ = server_->Port();
    // The thread uses members of the fixture, so TearDown has to stop the server and join it
    // before they are destroyed.
    thread_ = std::thread([this] { (void)server_->Run(); });

    // 1 << 20 is 1 MiB, far above the small uploads, so a quota refusal comes only in tests that
    // set up tighter limits.
    alice_ = AddUser("alice", 1 << 20);
    bob_ = AddUser("bob", 1 << 20);
    aliceProject_ = AddProject(alice_, "a", 1 << 20);
    bobProject_ = AddProject(bob_, "b", 1 << 20);
  }
  void TearDown() override {
    // Stop has to come before the join, which waits for Run to return. The environment is restored
    // after that, once the server thread is gone, and a variable that was unset before is removed
    // again.
    server_->Stop();
    thread_.join();
    if (previousTmp_)
      setenv("TMPDIR", previousTmp_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  std::uint64_t AddUser(const std::string& name, std::int64_t limit) {
    User u;
    u.Username = name;
    u.Email = name + "@example.com";
    // No login takes place here, so the hash need not be a real one.
    u.PasswordHash = "x";
    u.RoleID = 3;
    u.StorageLimit = limit;
    EXPECT_TRUE(users_->Create(u));
    return u.ID;
  }
  // Status 1 is an enabled project, and 2 is used below for a disabled one.
  std::uint64_t AddProject(std::uint64_t owner, const std::string& name, std::int64_t limit, std::int8_t status = 1) {
    Project p;
    p.UserID = owner;
    p.Name = name;
    p.StorageLimit = limit;
    p.Status = status;
    EXPECT_TRUE(projects_->Create(p));
    return p.ID;
  }
  // UpdateValues passes over keys that have no row, so a misspelled key would change nothing and
  // still succeed here.
  void SetSetting(const std::string& key, const std::string& value) {
    ASSERT_TRUE(testutil::Stores(*svc_).settingRepo->UpdateValues({{key, value}}));
  }

  // Turns the reply into an Answer. A missing or malformed reply is recorded as a failure and
  // returned with code -1, so a caller's own checks still run. It keeps its working state in local
  // variables, and the concurrency test calls it from many threads through Upload.
  Answer Post(std::uint64_t user, const std::string& body, const std::string& contentType = MultipartType()) {
    auto r = testutil::Fetch(port_, "POST", "/upload",
                             {{"X-User-ID", std::to_string(user)}, {"Content-Type", contentType}}, body);
    Answer a;
    if (!r) {
      ADD_FAILURE() << "no answer";
      return a;
    }
    a.status = r->status;
    boost::system::error_code ec;
    // With an error code the parser reports bad JSON instead of throwing, and the message below
    // can show the body.
    auto v = json::parse(r->body, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "not JSON: " << r->body;
      return a;
    }
    a.code = v.at("code").as_int64();
    a.message = v.at("message").as_string().c_str();
    // Without a data object in the reply the member stays empty, so reading a field with at()
    // would throw; tests check the code first.
    if (auto* d = v.as_object().if_contains("data"); d && d->is_object()) a.data = d->as_object();
    return a;
  }
  // A plain upload of `content` named `filename` into the project.
  Answer Upload(std::uint64_t user, std::uint64_t project, const std::string& filename, const std::string& content,
                std::vector<Part> extra = {}) {
    // The project id goes first and the file last, with the extra fields in between.
    std::vector<Part> parts{TextPart("project_id", std::to_string(project))};
    for (auto& p : extra) parts.push_back(std::move(p));
    parts.push_back(FilePart(filename, content));
    return Post(user, Multipart(parts));
  }

  std::int64_t ProjectUsed(std::uint64_t id) { return projects_->FindByID(id)->StorageUsed; }
  std::int64_t UserUsed(std::uint64_t id) { return users_->FindByID(id)->StorageUsed; }
  std::int64_t FileCount() { return orm::Count<File>(*db_, "", {}).value_or(-1); }
  // Counts by the prefix the staging code gives its files, so other entries in the folder do not
  // matter.
  std::size_t Leftovers() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp_))
      if (e.path().filename().string().starts_with("crv-upload-")) ++n;
    return n;
  }
  std::size_t Blobs() {
    const fs::path root = dir_.Path() / "storage" / "blobs";
    // The blobs folder may not exist before a first blob is stored, and the iterator would throw
    // on a missing folder.
    if (!fs::exists(root)) return 0;
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) ++n;
    return n;
  }
  // Nothing of a refused upload may remain: no temporary file, no blob, no record, no counter change.
  void ExpectNothingLeft() {
    // Holds only while no upload to the two standard projects has succeeded in the test, because
    // it expects totals of zero and not unchanged ones.
    EXPECT_EQ(Leftovers(), 0u);
    EXPECT_EQ(Blobs(), 0u);
    EXPECT_EQ(FileCount(), 0);
    for (auto id : {aliceProject_, bobProject_}) EXPECT_EQ(ProjectUsed(id), 0);
    for (auto id : {alice_, bob_}) EXPECT_EQ(UserUsed(id), 0);
  }

  // Declared first and so destroyed last: the database and the blob store, which live in this
  // folder, are gone before it is removed.
  testutil::TempDir dir_;
  fs::path tmp_;
  std::optional<std::string> previousTmp_;
  testutil::AppParts parts_;
  Config cfg_;
  std::shared_ptr<Database> db_;
  std::unique_ptr<Services> svc_;
  std::shared_ptr<FileRepo> files_;
  std::shared_ptr<ProjectRepo> projects_;
  std::shared_ptr<UserRepo> users_;
  std::shared_ptr<BlobStore> blobs_;
  std::shared_ptr<FileService> service_;
  std::unique_ptr<FileController> controller_;
  // Declared before the server that is built on it, so it outlives the server.
  http::Engine engine_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::uint64_t alice_ = 0, bob_ = 0, aliceProject_ = 0, bobProject_ = 0;
};

}  // namespace

// ---- the checks, in their order ----

TEST_F(UploadFixture, UploadChecksRunInOrderAndLeaveNothing) {
  // Each later case breaks more than one rule and expects the message of the rule checked first.
  // That is how the order of the checks becomes visible.
  const std::uint64_t disabled = AddProject(alice_, "off", 1 << 20, 2);
  const std::uint64_t tiny = AddProject(alice_, "tiny", 4);
  // Limits in bytes: 8 for a file and 4 for the tiny project. The 9-byte content breaks both,
  // while "12345" with 5 bytes passes the size check and breaks only the quota.
  SetSetting("max_file_size", "8");
  SetSetting("allowed_file_types", "txt");
  const std::string big(9, 'x');
  // The project id must be plain digits above zero that fit the number type; signs, spaces,
  // trailing letters and overflow are treated like a missing id. A project that does not exist
  // gets the same answer as another user's. In the last three cases the project stays the same,
  // and fixing the size and then the type brings up the next message.
  const struct {
    std::string projectID;
    std::string filename, content;
    std::string want;
  } cases[] = {
      {"", "a.txt", "hi", "缺少项目ID"},
      {"0", "a.txt", "hi", "缺少项目ID"},
      {"12a", "a.txt", "hi", "缺少项目ID"},
      {"-1", "a.txt", "hi", "缺少项目ID"},
      {" 1", "a.txt", "hi", "缺少项目ID"},
      {"99999999999999999999999", "a.txt", "hi", "缺少项目ID"},
      // Ownership comes before everything about the file itself.
      {std::to_string(bobProject_), "a.exe", big, apperr::ErrForbidden.What()},
      {"424242", "a.txt", "hi", apperr::ErrForbidden.What()},
      {std::to_string(disabled), "a.exe", big, "项目已被禁用"},
      // Size before type, type before quota.
      {std::to_string(tiny), "a.exe", big, apperr::ErrFileTooLarge.What()},
      {std::to_string(tiny), "a.exe", "12345", apperr::ErrFileTypeDenied.What()},
      {std::to_string(tiny), "a.txt", "12345", apperr::ErrQuotaExceeded.What()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.projectID + " " + tc.filename);
    const auto a = Post(alice_, Multipart({TextPart("project_id", tc.projectID), FilePart(tc.filename, tc.content)}));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.code, 1);
    EXPECT_EQ(a.message, tc.want);
    // Runs after every case, so a leftover is reported with the case that caused it.
    ExpectNothingLeft();
    EXPECT_EQ(ProjectUsed(tiny), 0);
  }
  // Every refusal is in the operation log with the client's file name.
  auto failures = orm::Count<OperationLog>(*db_, "action = 'upload' AND status = 0 AND resource_name IN "
                                                 "('a.txt', 'a.exe')",
                                           {});
  // One entry per case, including those refused for an unusable project id.
  EXPECT_EQ(failures.value_or(0), static_cast<std::int64_t>(std::size(cases)));
}

TEST_F(UploadFixture, UploadUserQuotaRefusalGivesTheProjectBytesBack) {
  // The project has room for 100 bytes but the user only for 5. Six bytes therefore pass the
  // project's quota and fail the user's, and the project's counter must be back at 0 afterwards.
  const std::uint64_t carol = AddUser("carol", 5);
  const std::uint64_t project = AddProject(carol, "c", 100);
  auto a = Upload(carol, project, "a.txt", "123456");
  EXPECT_EQ(a.message, apperr::ErrQuotaExceeded.What());
  EXPECT_EQ(ProjectUsed(project), 0);
  EXPECT_EQ(UserUsed(carol), 0);
  // Exactly reaching both limits is allowed.
  a = Upload(carol, project, "a.txt", "12345");
  EXPECT_EQ(a.code, 0) << a.message;
  EXPECT_EQ(ProjectUsed(project), 5);
  EXPECT_EQ(UserUsed(carol), 5);
}

TEST_F(UploadFixture, UploadSizeLimitIsInclusive) {
  SetSetting("max_file_size", "10");
  // Eleven bytes against a limit of 10 are refused, and exactly 10 are accepted below.
  auto a = Upload(alice_, aliceProject_, "over.bin", std::string(11, 'o'));
  EXPECT_EQ(a.message, apperr::ErrFileTooLarge.What());
  ExpectNothingLeft();
  a = Upload(alice_, aliceProject_, "exact.bin", std::string(10, 'e'));
  EXPECT_EQ(a.code, 0) << a.message;
  EXPECT_EQ(a.data["size"].as_int64(), 10);
  // A limit that is no positive number falls back to 100 MiB.
  SetSetting("max_file_size", "-5");
  EXPECT_EQ(service_->MaxFileSize(), kDefaultMaxFileSize);
  // The setting is read leniently: leading space and plus sign are accepted and reading stops at
  // the first non-digit, which gives 12.
  SetSetting("max_file_size", " +12abc");
  EXPECT_EQ(service_->MaxFileSize(), 12);
}

// ---- what a successful upload writes ----

TEST_F(UploadFixture, UploadStoresRecordBlobCountersAndTraffic) {
  // Follows one upload through the answer, the record, the blob on disk, both counters and the two
  // logs.
  const auto a = Upload(alice_, aliceProject_, "hello.txt", "hello world", {TextPart("visibility", "public")});
  ASSERT_EQ(a.status, 200) << a.message;
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.data.at("filename").as_string(), "hello.txt");
  EXPECT_EQ(a.data.at("md5").as_string(), "5eb63bbbe01eeed093cb22bb8f5acdc3");
  EXPECT_EQ(a.data.at("size").as_int64(), 11);
  // The word "public" is stored as 2; an upload without the field gets 1.
  EXPECT_EQ(a.data.at("visibility").as_int64(), 2);
  EXPECT_EQ(a.data.at("status").as_int64(), 1);
  // The storage path and the project record are internal and must not appear in the answer.
  EXPECT_FALSE(a.data.contains("stored_path"));
  EXPECT_FALSE(a.data.contains("project"));

  auto rec = files_->FindByID(static_cast<std::uint64_t>(a.data.at("id").as_int64()));
  ASSERT_TRUE(rec);
  // The path comes from the MD5 alone: the folder is its first two hex digits and the file name is
  // the whole digest. Equal contents therefore meet at the same path, whatever their names.
  EXPECT_EQ(rec->StoredPath, "blobs/5e/5eb63bbbe01eeed093cb22bb8f5acdc3");
  std::ifstream blob(dir_.Path() / "storage" / rec->StoredPath);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(blob), {}), "hello world");
  EXPECT_EQ(ProjectUsed(aliceProject_), 11);
  EXPECT_EQ(UserUsed(alice_), 11);
  EXPECT_EQ(Leftovers(), 0u);
  // Type 1 is the traffic of an upload.
  EXPECT_EQ(orm::Count<TrafficLog>(*db_, "type = 1 AND size = 11 AND file_id = ?", {rec->ID}).value_or(0), 1);
  EXPECT_EQ(orm::Count<OperationLog>(*db_, "action = 'upload' AND status = 1 AND resource_id = ? AND "
                                           "resource_name = 'hello.txt'",
                                     {rec->ID})
                .value_or(0),
            1);
}

// Equal content from different users gives two records with the same path and one blob on disk.
// Each side is still charged the full 14 bytes.
TEST_F(UploadFixture, UploadSameContentAcrossUsersSharesOneBlob) {
  const std::string content = "shared content";
  const auto a = Upload(alice_, aliceProject_, "one.txt", content);
  const auto b = Upload(bob_, bobProject_, "two.txt", content);
  ASSERT_EQ(a.code, 0) << a.message;
  ASSERT_EQ(b.code, 0) << b.message;
  auto ra = files_->FindByID(static_cast<std::uint64_t>(a.data.at("id").as_int64()));
  auto rb = files_->FindByID(static_cast<std::uint64_t>(b.data.at("id").as_int64()));
  ASSERT_TRUE(ra && rb);
  EXPECT_NE(ra->ID, rb->ID);
  EXPECT_EQ(ra->MD5, rb->MD5);
  EXPECT_EQ(ra->StoredPath, rb->StoredPath);
  EXPECT_EQ(Blobs(), 1u);
  // Counters count records, not blobs.
  for (auto [project, user] : {std::pair{aliceProject_, alice_}, std::pair{bobProject_, bob_}}) {
    EXPECT_EQ(ProjectUsed(project), static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(UserUsed(user), static_cast<std::int64_t>(content.size()));
  }
  EXPECT_EQ(Leftovers(), 0u);
}

TEST_F(UploadFixture, UploadRewritesAMissingBlobAndStoresEmptyFiles) {
  auto a = Upload(alice_, aliceProject_, "a.txt", "content");
  ASSERT_EQ(a.code, 0) << a.message;
  const auto rec = files_->FindByID(static_cast<std::uint64_t>(a.data.at("id").as_int64()));
  ASSERT_TRUE(rec);
  const fs::path blob = dir_.Path() / "storage" / rec->StoredPath;
  // Removes the blob behind the repository's back while its record stays. The next upload of the
  // same content must look at the disk and not trust the record, or the new file would have no
  // content.
  fs::remove(blob);
  a = Upload(bob_, bobProject_, "b.txt", "content");
  ASSERT_EQ(a.code, 0) << a.message;
  ASSERT_TRUE(fs::exists(blob));
  EXPECT_EQ(fs::file_size(blob), 7u);
  // The new record points to the same path, so the rewritten blob serves the first record again as
  // well.
  EXPECT_EQ(files_->FindByID(static_cast<std::uint64_t>(a.data.at("id").as_int64()))->StoredPath, rec->StoredPath);

  // An empty file is a valid upload: it gets the MD5 of zero bytes and a blob of its own like
  // other contents.
  a = Upload(alice_, aliceProject_, "empty", "");
  ASSERT_EQ(a.code, 0) << a.message;
  EXPECT_EQ(a.data.at("md5").as_string(), kEmptyMD5);
  EXPECT_EQ(a.data.at("size").as_int64(), 0);
  EXPECT_TRUE(fs::exists(dir_.Path() / "storage" / "blobs" / "d4" / std::string(kEmptyMD5)));
}

// ---- names, visibility and types ----

TEST_F(UploadFixture, UploadNamesAndVisibility) {
  // The path field keeps its folders but loses "." and ".." steps, so "../docs/./a" becomes
  // "docs/a". Of the file name only the last segment counts, with slash and backslash both as
  // separators and a drive prefix dropped; if nothing usable remains, the name is "unnamed".
  // Visibility is 2 only for exactly "2" or "public"; other values such as "Public" quietly give
  // 1.
  const struct {
    std::optional<std::string> path, visibility;
    std::string filename;
    std::string wantName;
    std::int64_t wantVisibility;
  } cases[] = {
      {"../docs/./a", std::nullopt, "x.txt", "docs/a/x.txt", 1},
      {std::nullopt, "2", "x.txt", "x.txt", 2},
      {"", "public", ".", "unnamed", 2},
      {std::nullopt, "Public", "..", "unnamed", 1},
      {std::nullopt, "pub", "C:\\Users\\me\\report.pdf", "report.pdf", 1},
      {"in", std::nullopt, "../../etc/passwd", "in/passwd", 1},
      {std::nullopt, std::nullopt, "D:", "unnamed", 1},
      {std::nullopt, std::nullopt, "C:notes.md", "notes.md", 1},
      {"\\win\\dir\\", std::nullopt, "a/b/../c.txt", "win/dir/c.txt", 1},
      // A browser's form encoding of a quote; other escapes are part of the name.
      {std::nullopt, std::nullopt, "say %22hi%22 100%25.txt", "say \"hi\" 100%25.txt", 1},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.filename);
    std::vector<Part> extra;
    if (tc.path) extra.push_back(TextPart("path", *tc.path));
    if (tc.visibility) extra.push_back(TextPart("visibility", *tc.visibility));
    // The running number makes each content different, so no case reuses the blob of an earlier
    // one.
    const auto a = Upload(alice_, aliceProject_, tc.filename, "content " + std::to_string(n++), extra);
    ASSERT_EQ(a.code, 0) << a.message;
    EXPECT_EQ(a.data.at("filename").as_string(), tc.wantName);
    EXPECT_EQ(a.data.at("visibility").as_int64(), tc.wantVisibility);
  }
}

TEST_F(UploadFixture, UploadRefusesControlCharactersInNames) {
  // The third name carries its line break as %0D%0A. It is refused like the raw tab, so the check
  // has to see the decoded name.
  for (const auto& [path, filename] : {std::pair<std::string, std::string>{"", "a\tb.txt"}, {"x\ty", "a.txt"}, {"", "two%0D%0Alines.txt"}}) {
    const auto a = Post(alice_, Multipart({TextPart("project_id", std::to_string(aliceProject_)), TextPart("path", path),
                                           FilePart(filename, "data")}));
    EXPECT_EQ(a.status, 400);
    // Either message will do, since the character sits in the path in one case and in the file
    // name in the others.
    EXPECT_TRUE(a.message == "文件名包含非法字符" || a.message == "路径包含非法字符") << a.message;
    ExpectNothingLeft();
  }
}

TEST(UploadTypes, AllowedListCases) {
  // Only the last extension of the last path segment is compared, ignoring case, so the dot in
  // "dir.d/file" does not count. A name without an extension is allowed under every list shown. An
  // empty list or a "*" entry allows everything. A dot before an entry is ignored at the start of
  // the list or right after a comma, but in "jpg, .png" the space before the dot keeps png from
  // matching.
  const struct {
    std::string filename, allowed;
    bool want;
  } cases[] = {
      {"a.PNG", "jpg, png", true},     {"a.gif", "jpg, png", false},   {"README", "jpg, png", true},
      {"a.", "jpg, png", true},        {"a.png", ".jpg,.png", true},   {"a.jpg", ".jpg,.png", true},
      {"x.png", "jpg, .png", false},   {"x.jpg", "jpg, .png", true},   {"x.exe", "*", true},
      {"x.exe", "", true},             {"x.exe", "  * ", true},        {"x.exe", "jpg,*", true},
      {"x.png", "image/png", false},   {"dir.d/file", "jpg", true},    {"dir.d\\file", "jpg", true},
      {"x.tar.GZ", " GZ ", true},      {"x.png", " .png", true},       {"x.png", "jpg,  .png", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(FileService::checkTypeAllowed(tc.filename, tc.allowed), tc.want) << tc.filename << " / " << tc.allowed;
  }
}

TEST(UploadTypes, MimeTypeFromPartOrExtension) {
  // A specific type sent with the part wins, even against the extension. An absent or generic
  // octet-stream type is replaced by the one for the extension, ignoring case. If the extension is
  // unknown or missing, the sent type stays, which may be empty.
  const struct {
    std::string base, partType, want;
  } cases[] = {
      {"photo.JPG", "application/octet-stream", "image/jpeg"},
      {"photo.JPG", "", "image/jpeg"},
      {"data.nosuchext", "application/octet-stream", "application/octet-stream"},
      {"data.nosuchext", "", ""},
      {"photo.jpg", "text/plain", "text/plain"},
      {"README", "", ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(FileService::mimeTypeOf(tc.base, tc.partType), tc.want) << tc.base << " / " << tc.partType;
  }
}

TEST_F(UploadFixture, UploadMimeTypeThroughTheForm) {
  auto a = Post(alice_, Multipart({TextPart("project_id", std::to_string(aliceProject_)),
                                   FilePart("photo.JPG", "jpeg bytes", "application/octet-stream")}));
  ASSERT_EQ(a.code, 0) << a.message;
  EXPECT_EQ(a.data.at("mime_type").as_string(), "image/jpeg");
  // Only the type sent matters, never the content.
  a = Post(alice_, Multipart({TextPart("project_id", std::to_string(aliceProject_)),
                              FilePart("a.png", "\x89PNG\r\n\x1a\n", "text/plain")}));
  ASSERT_EQ(a.code, 0) << a.message;
  // The bytes start with a PNG signature and the name ends in .png, yet the sent type is kept.
  EXPECT_EQ(a.data.at("mime_type").as_string(), "text/plain");
}

// Only ASCII digits are accepted, so the full-width digit is refused although it looks like a 1.
// The last entry is 2 to the power of 64, one more than 64 bits can hold. Empty input has an error
// of its own.
TEST(UploadNumbers, StrconvUint) {
  EXPECT_EQ(strconvUint("42").value_or(0), 42u);
  EXPECT_EQ(strconvUint("").error().What(), "empty");
  for (const char* bad : {"+1", "-1", " 1", "1 ", "12a", "１", "18446744073709551616"})
    EXPECT_EQ(strconvUint(bad).error().What(), "invalid") << bad;
}

// ---- concurrency ----

TEST_F(UploadFixture, UploadConcurrentUploadsNeverExceedTheQuota) {
  constexpr int kSize = 100;
  // 700 bytes for the user against 1000 for each project, so seven uploads of 100 bytes fit
  // however they are spread over the two projects.
  const std::uint64_t dave = AddUser("dave", 7 * kSize);  // the user's limit binds before the project's
  const std::uint64_t project = AddProject(dave, "d", 10 * kSize);
  const std::uint64_t other = AddProject(dave, "e", 10 * kSize);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&, i] {
      // Below 26 threads each one sends a different letter, so no two uploads share a blob.
      std::string content(kSize, static_cast<char>('a' + i % 26));
      // Every third upload goes to the second project, 8 of the 24. The user's quota has to hold
      // across both projects.
      const auto a = Upload(dave, i % 3 == 0 ? other : project, "f" + std::to_string(i), content);
      if (a.code == 0)
        ++ok;
      else
        EXPECT_EQ(a.message, apperr::ErrQuotaExceeded.What());
    });
  }
  // The totals are read only after all uploads have ended, since reservations may come and go
  // while they run.
  for (auto& t : threads) t.join();
  // Exactly seven: an eighth would exceed the quota, and fewer would mean that room was refused
  // although it was free.
  EXPECT_EQ(ok.load(), 7);
  EXPECT_EQ(UserUsed(dave), 7 * kSize);
  // Bytes reserved on a project by an upload the user's quota then refused went back.
  EXPECT_EQ(ProjectUsed(project) + ProjectUsed(other), 7 * kSize);
  // Refused uploads leave no record, so the count of files agrees with the count of successes.
  EXPECT_EQ(FileCount(), 7);
  EXPECT_EQ(Leftovers(), 0u);
}

// ---- bad input ----

TEST_F(UploadFixture, UploadBadBodiesGetAClearAnswerAndLeaveNothing) {
  const std::string pid = std::to_string(aliceProject_);
  // A correct body that several cases reuse with a wrong header or a missing end, so that the
  // damage is the only difference.
  const std::string file = Multipart({TextPart("project_id", pid), FilePart("a.txt", "data")});
  // Damaged or incomplete forms share one answer, that the file field is missing; only a second
  // file part has its own message. Taking 8 characters off the end removes the closing dashes and
  // line break and also the last four letters of the boundary, so the final delimiter is never
  // recognised.
  const struct {
    std::string label, contentType, body, want;
  } cases[] = {
      {"not multipart", "application/json", R"({"project_id":1})", "缺少上传文件字段file"},
      {"no boundary", "multipart/form-data", file, "缺少上传文件字段file"},
      {"no file part", MultipartType(), Multipart({TextPart("project_id", pid)}), "缺少上传文件字段file"},
      {"file under another name", MultipartType(),
       Multipart({TextPart("project_id", pid), {"upload", "a.txt", "data", ""}}), "缺少上传文件字段file"},
      {"no closing delimiter", MultipartType(), file.substr(0, file.size() - 8), "缺少上传文件字段file"},
      {"cut inside the file part", MultipartType(), file.substr(0, file.find("data") + 2), "缺少上传文件字段file"},
      {"part without disposition", MultipartType(),
       "--" + std::string(kBoundary) + "\r\nContent-Type: text/plain\r\n\r\nx\r\n--" + std::string(kBoundary) + "--",
       "缺少上传文件字段file"},
      {"control character in file name", MultipartType(),
       Multipart({TextPart("project_id", pid), FilePart("a\x01.txt", "data")}), "缺少上传文件字段file"},
      {"repeated file part", MultipartType(),
       Multipart({TextPart("project_id", pid), FilePart("a.txt", "one"), FilePart("b.txt", "two")}),
       "上传文件字段file重复"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // All of these are answered as ordinary refusals with status 400 and code 1, not as server
    // errors or dropped connections.
    const auto a = Post(alice_, tc.body, tc.contentType);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.code, 1);
    EXPECT_EQ(a.message, tc.want);
    ExpectNothingLeft();
  }
}

TEST_F(UploadFixture, UploadCutOffMidBodyLeavesNoTemporaryFile) {
  // Builds an open form: the project field, then the headers of a file part and 3 MiB of content
  // with no delimiter after it.
  const std::string head = Multipart({TextPart("project_id", std::to_string(aliceProject_))}, false) + "--" +
                           std::string(kBoundary) +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n" +
                           std::string(3 * 1024 * 1024, 'z');  // more than one read piece of the handler
  {
    HttpConnection conn(port_);
    ASSERT_TRUE(conn.Connected());
    // Content-Length promises 10000000 bytes while little more than 3 MiB follow, so the server
    // keeps waiting for the rest until the connection closes.
    ASSERT_TRUE(conn.SendRaw("POST /upload HTTP/1.1\r\nHost: localhost\r\nX-User-ID: " + std::to_string(alice_) +
                             "\r\nContent-Type: " + MultipartType() + "\r\nContent-Length: 10000000\r\n\r\n" + head));
    // The part is being staged: its temporary file exists.
    for (int i = 0; i < 200 && Leftovers() == 0; ++i) std::this_thread::sleep_for(10ms);
    // Without this check the test could pass without a file ever having been staged. The loop
    // above waits up to two seconds for it.
    ASSERT_EQ(Leftovers(), 1u);
  }  // the client goes away mid-body
  // The server notices the lost connection in its own time, so the cleanup is polled for up to
  // three seconds before the final check.
  for (int i = 0; i < 300 && Leftovers() != 0; ++i) std::this_thread::sleep_for(10ms);
  ExpectNothingLeft();
}

TEST_F(UploadFixture, UploadUnauthenticatedIsRefusedBeforeTheBody) {
  // The guard answers first; the handler never stages anything.
  auto r = testutil::Fetch(port_, "POST", "/upload", {{"Content-Type", MultipartType()}},
                           Multipart({TextPart("project_id", "1"), FilePart("a.txt", "data")}));
  ASSERT_TRUE(r);
  // A missing login is 401, unlike the 400 of the refusals made by the upload itself.
  EXPECT_EQ(r->status, 401);
  ExpectNothingLeft();
}

// ---- the staged part ----

TEST(UploadStaging, PastTheLimitBytesAreCountedNotKept) {
  // Kept outside the inner block so that the file can be looked up after its owner is gone.
  std::string path;
  {
    // With a limit of 4, the pieces of 3, 4 and 3 bytes leave "abcd" in the file while the size
    // still counts all 10. The true size lets a caller see that the limit was passed, and
    // Complete() turns false because bytes were dropped.
    auto staged = StagedUpload::Create("a.bin", "", 4);
    ASSERT_TRUE(staged) << staged.error().What();
    path = (*staged)->TempPath();
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("crv-upload-"));
    ASSERT_TRUE((*staged)->Write("abc"));
    ASSERT_TRUE((*staged)->Write("defg"));
    ASSERT_TRUE((*staged)->Write("hij"));
    ASSERT_TRUE((*staged)->Finish());
    EXPECT_EQ((*staged)->Size(), 10);
    EXPECT_FALSE((*staged)->Complete());
    EXPECT_EQ(fs::file_size(path), 4u);
    // After Finish() the upload is closed and refuses further writes.
    EXPECT_FALSE((*staged)->Write("more"));
  }
  // The temporary file goes with the object that staged it, without an explicit delete.
  EXPECT_FALSE(fs::exists(path));
}

// A large content in pieces of every size, cut by the limit or not: the digests and the file are those of
// what was kept, in order.
TEST(UploadStaging, LargeContentsKeepTheirOrderAndDigests) {
  // The 7 extra bytes keep the length from being a multiple of a usual buffer size, so a short
  // last block is covered as well.
  std::string content(11 * 1024 * 1024 + 7, '\0');
  // A varied pattern, so that pieces swapped, lost or repeated change the content and do not go
  // unnoticed as they would among equal bytes.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  // Hashes the data in a single call, as an independent reference for the digests that
  // StagedUpload builds up piece by piece.
  const auto digest = [](std::string_view data, const EVP_MD* type) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, type, nullptr);
    return ToHex(std::string_view(reinterpret_cast<const char*>(out), len));
  };
  // 64 MiB holds the whole content, and 9 MiB cuts off the last 2 MiB and 7 bytes.
  for (const std::int64_t limit : {std::int64_t{64} << 20, std::int64_t{9} << 20}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    auto staged = StagedUpload::Create("a.bin", "", limit);
    ASSERT_TRUE(staged);
    std::size_t at = 0, piece = 1;
    while (at < content.size()) {
      const std::size_t n = std::min(content.size() - at, piece);
      ASSERT_TRUE((*staged)->Write(std::string_view(content).substr(at, n)));
      at += n;
      // Runs through 1, 8, 57, 400, 2801 and so on, then wraps around below 400010. The added 1
      // keeps the piece from becoming 0, which would make the loop endless.
      piece = piece * 7 % 400009 + 1;  // from a byte to ~400 KiB
    }
    ASSERT_TRUE((*staged)->Finish());
    // The size is that of everything written, but both digests cover only the part up to the
    // limit, the same bytes the file holds.
    const std::string_view kept = std::string_view(content).substr(0, std::min<std::size_t>(content.size(), limit));
    EXPECT_EQ((*staged)->Size(), static_cast<std::int64_t>(content.size()));
    EXPECT_EQ((*staged)->MD5(), digest(kept, EVP_md5()));
    EXPECT_EQ((*staged)->SHA256(), digest(kept, EVP_sha256()));
    std::ifstream in((*staged)->TempPath(), std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Compared as a plain condition, so that a failure does not print megabytes of content.
    EXPECT_TRUE(written == kept) << "the staged file differs from the content";
  }
}

TEST(UploadStaging, DigestMatchesTheContentWrittenInPieces) {
  auto staged = StagedUpload::Create("a.bin", "", 1 << 20);
  ASSERT_TRUE(staged);
  // Splits "hello world" at arbitrary places, even inside a word. The digest must equal that of
  // the whole text, the same value the stored upload above has.
  for (const char* piece : {"hello", " ", "wor", "ld"}) ASSERT_TRUE((*staged)->Write(piece));
  ASSERT_TRUE((*staged)->Finish());
  // The 11 bytes stay below the limit of 1 MiB, so nothing was dropped.
  EXPECT_TRUE((*staged)->Complete());
  EXPECT_EQ((*staged)->MD5(), "5eb63bbbe01eeed093cb22bb8f5acdc3");
  EXPECT_EQ(fs::file_size((*staged)->TempPath()), 11u);
}
