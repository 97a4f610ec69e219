// The disk under the server fills up or turns read-only: the request answers an error, nothing half-done
// stays behind (temporary file, blob, record, counters, backup), and the server works again once the disk
// does. The faults are real: small tmpfs mounts, which only root may make.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "repository/db.hpp"
#include "support/file_api.hpp"
#include "support/temp_dir.hpp"

using namespace corvessa;
using namespace corvessa::testutil;
namespace fs = std::filesystem;

namespace {

// A tmpfs of a given size at a folder, unmounted at the end.
class Tmpfs {
 public:
  Tmpfs(fs::path at, std::size_t bytes) : at_(std::move(at)) {
    fs::create_directories(at_);
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", at_.c_str(), "tmpfs", 0, opts.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~Tmpfs() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Error() const { return error_; }
  const fs::path& Path() const { return at_; }

  bool ReadOnly(bool on) {
    const unsigned long flags = MS_REMOUNT | (on ? MS_RDONLY : 0);
    return mount("tmpfs", at_.c_str(), "tmpfs", flags, nullptr) == 0;
  }

  // Takes every free byte with one file.
  void Fill() {
    const int fd = open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'f');
    for (std::size_t piece = block.size(); piece > 0;) {
      if (write(fd, block.data(), piece) < 0) piece /= 2;
    }
    close(fd);
  }
  void Unfill() { fs::remove(at_ / "filler"); }
  // Gives back that many bytes of what Fill took.
  void Free(std::uintmax_t bytes) {
    const fs::path filler = at_ / "filler";
    const auto size = fs::file_size(filler);
    fs::resize_file(filler, size > bytes ? size - bytes : 0);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

std::size_t FilesIn(const fs::path& dir, std::string_view prefix = "") {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && it->path().filename().string().starts_with(prefix)) ++n;
  return n;
}

constexpr std::size_t kDisk = 1 << 20;

// The server's storage (blobs, backups) on one tmpfs, its database on another, its temporary folder on the
// storage disk or apart from it.
class DiskFault : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "mounting the small disks these tests fill needs root";
    storage_.emplace(dir_.Path() / "disk", kDisk);
    data_.emplace(dir_.Path() / "data", 8 * kDisk);
    if (!storage_->Mounted() || !data_->Mounted())
      GTEST_SKIP() << "no tmpfs could be mounted here: " << storage_->Error() << data_->Error();
    if (const char* prev = std::getenv("TMPDIR")) previousTmp_ = prev;
    fs::create_directories(dir_.Path() / "tmp");
  }
  void TearDown() override {
    api_.reset();
    if (previousTmp_)
      setenv("TMPDIR", previousTmp_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  // Starts the server; uploads stage their content on the storage disk when `tempOnDisk`.
  void Start(bool tempOnDisk) {
    tmp_ = tempOnDisk ? storage_->Path() / "tmp" : dir_.Path() / "tmp";
    fs::create_directories(tmp_);
    setenv("TMPDIR", tmp_.c_str(), 1);
    TestServerOptions opts;
    opts.extraConfig = "storage:\n  root: " + (storage_->Path() / "files").string() +
                       "\n  backups: " + (storage_->Path() / "backups").string() +
                       "\ndatabase:\n  source: " + (data_->Path() / "data.db").string() + "\n";
    api_ = std::make_unique<FileApi>(opts);
    owner_ = api_->AddUser("dora");
    project_ = api_->AddProject(owner_, "p");
  }

  ApiAnswer TryUpload(const std::string& content) {
    const std::string b = "----disk-fault-boundary";
    const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"project_id\"\r\n\r\n" +
                             std::to_string(project_) + "\r\n--" + b +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n" +
                             content + "\r\n--" + b + "--\r\n";
    Headers headers = owner_;
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + b);
    return CallApi(api_->server, "POST", "/api/v1/files/upload", headers, body);
  }

  // A refused upload leaves nothing: no temporary file, no blob, no record, no counter raised.
  void ExpectNothingLeft() {
    EXPECT_EQ(FilesIn(tmp_, "crv-upload-"), 0u);
    EXPECT_EQ(FilesIn(storage_->Path() / "files"), 0u);
    EXPECT_EQ(api_->Scalar("SELECT COUNT(*) FROM files"), 0);
    EXPECT_EQ(api_->ProjectUsed(project_), 0);
    EXPECT_EQ(api_->Scalar("SELECT storage_used FROM users WHERE username = 'dora'"), 0);
  }

  void ExpectUploadWorks() {
    auto a = TryUpload("after the fault");
    EXPECT_EQ(a.Code(), 0) << a.raw;
    EXPECT_EQ(api_->Scalar("SELECT COUNT(*) FROM files"), 1);
    EXPECT_EQ(api_->ProjectUsed(project_), 15);
  }

  // An upload larger than the disk's room fails with the system's reason and leaves nothing.
  void UploadFillingTheDisk(bool tempOnDisk) {
    Start(tempOnDisk);
    auto a = TryUpload(std::string(2 * kDisk, 'x'));
    EXPECT_NE(a.Code(), 0) << a.raw;
    EXPECT_NE(a.Message().find("No space left on device"), std::string::npos) << a.raw;
    ExpectNothingLeft();
    ExpectUploadWorks();
  }

  TempDir dir_;
  std::optional<Tmpfs> storage_, data_;
  std::optional<std::string> previousTmp_;
  fs::path tmp_;
  std::unique_ptr<FileApi> api_;
  Headers owner_;
  std::uint64_t project_ = 0;
};

TEST_F(DiskFault, AnUploadStagedOnAFullDiskLeavesNothing) { UploadFillingTheDisk(true); }

TEST_F(DiskFault, AnUploadCopiedOntoAFullDiskLeavesNothing) { UploadFillingTheDisk(false); }

TEST_F(DiskFault, ABackupOntoAFullDiskLeavesNoFileAndWorksOnceThereIsRoom) {
  Start(false);
  storage_->Fill();
  auto a = CallApi(api_->server, "POST", "/api/v1/admin/backup", api_->admin);
  EXPECT_NE(a.Code(), 0) << a.raw;
  EXPECT_EQ(FilesIn(storage_->Path() / "backups"), 0u);

  storage_->Unfill();
  a = CallApi(api_->server, "POST", "/api/v1/admin/backup", api_->admin);
  EXPECT_EQ(a.Code(), 0) << a.raw;
  EXPECT_EQ(FilesIn(storage_->Path() / "backups"), 1u);
}

TEST_F(DiskFault, AReadOnlyStorageFolderAnswersErrorsUntilItIsWritableAgain) {
  Start(false);
  ASSERT_TRUE(storage_->ReadOnly(true));
  auto a = TryUpload("while read-only");
  EXPECT_NE(a.Code(), 0) << a.raw;
  ExpectNothingLeft();

  ASSERT_TRUE(storage_->ReadOnly(false));
  ExpectUploadWorks();
}

TEST_F(DiskFault, ADatabaseThatCannotGrowAnswersErrorsAndStaysWhole) {
  Start(false);
  std::int64_t stored = 0;
  // A little more room for the journal each round, so that the disk runs out at each write of an upload in
  // turn: the counters, the record, the traffic and log entries.
  for (int pages = 0; pages < 24; ++pages) {
    SCOPED_TRACE("room for " + std::to_string(pages) + " pages");
    data_->Fill();
    data_->Free(static_cast<std::uintmax_t>(pages) * 4096);
    auto a = TryUpload("content " + std::to_string(100 + pages));
    if (a.Code() == 0)
      ++stored;
    else
      EXPECT_NE(a.Message().find("database or disk is full"), std::string::npos) << a.raw;
    EXPECT_EQ(api_->Scalar("SELECT COUNT(*) FROM files"), stored) << a.raw;
    // Counters hold exactly what the records hold, and every record has its blob and no blob lacks one.
    EXPECT_EQ(api_->ProjectUsed(project_), api_->Scalar("SELECT COALESCE(SUM(size), 0) FROM files")) << a.raw;
    EXPECT_EQ(api_->Scalar("SELECT storage_used FROM users WHERE username = 'dora'"),
              api_->Scalar("SELECT COALESCE(SUM(size), 0) FROM files")) << a.raw;
    EXPECT_EQ(FilesIn(storage_->Path() / "files"),
              static_cast<std::size_t>(api_->Scalar("SELECT COUNT(DISTINCT stored_path) FROM files")));
    EXPECT_EQ(FilesIn(tmp_, "crv-upload-"), 0u);
  }
  EXPECT_LT(stored, 24) << "the database never ran out of room";

  data_->Unfill();
  auto check = api_->DB().Run([](Conn& c) -> Result<std::string> {
    return c.Raw().execAndGet("PRAGMA integrity_check").getString();
  });
  ASSERT_TRUE(check.has_value()) << check.error().What();
  EXPECT_EQ(*check, "ok");
  auto a = TryUpload("after the fault");
  EXPECT_EQ(a.Code(), 0) << a.raw;
  EXPECT_EQ(api_->Scalar("SELECT COUNT(*) FROM files"), stored + 1);
}

}  // namespace
