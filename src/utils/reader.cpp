/*
 * Content is read by offset through one interface, whether it sits in an open file or in a string
 * held in memory. Opening a file checks the descriptor first and then hands it to a reader that
 * closes it on destruction. Neither reader keeps a current position, so each read depends only on
 * its own offset and length.
 */
#include "utils/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace corvessa::inline utils {
namespace {

class LocalFile final : public ContentReader {
 public:
  // Takes ownership of fd. The size is fixed here and does not follow later changes to the file.
  LocalFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~LocalFile() override { ::close(fd_); }
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  std::uint64_t Size() const override { return size_; }

  // Repeats pread until len bytes are in or the file ends, so a short count means the end was
  // reached. For a 100-byte file, offset 90 and len 20 give 10 bytes, then 0, and the result is
  // 10.
  Result<std::size_t> ReadAt(std::uint64_t offset, char* buf, std::size_t len) override {
    std::size_t got = 0;
    while (got < len) {
      const ssize_t n = ::pread(fd_, buf + got, len - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return StorageErr(std::strerror(errno));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

  int LocalDescriptor() const override { return fd_; }

 private:
  int fd_;
  std::uint64_t size_;
};

class InMemory final : public ContentReader {
 public:
  explicit InMemory(std::string content) : content_(std::move(content)) {}
  std::uint64_t Size() const override { return content_.size(); }
  Result<std::size_t> ReadAt(std::uint64_t offset, char* buf, std::size_t len) override {
    // std::string::copy throws when the offset is past the end, so such reads return 0 here.
    if (offset >= content_.size()) return 0;
    return content_.copy(buf, len, static_cast<std::size_t>(offset));
  }

 private:
  std::string content_;
};

}  // namespace

std::unique_ptr<ContentReader> ReaderOf(std::string content) { return std::make_unique<InMemory>(std::move(content)); }

Result<std::unique_ptr<ContentReader>> OpenLocalFile(const std::string& path, int extraFlags, std::int64_t* modTime) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the file type is checked
  // below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extraFlags);
  if (fd < 0) {
    const int e = errno;
    return Err(Error{e == ENOENT ? ErrorKind::NotFound : ErrorKind::Storage, std::strerror(e), nullptr});
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Kept before close, which may change errno.
    const int e = errno;
    ::close(fd);
    return StorageErr(std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return StorageErr("not a regular file");
  }
  if (modTime != nullptr) *modTime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  // The size on disk, not a recorded one, so that content differing from its record is never over-read.
  return std::make_unique<LocalFile>(fd, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace corvessa::inline utils
