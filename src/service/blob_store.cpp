#include "service/blob_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include <openssl/evp.h>

#include "utils/text.hpp"

namespace corvessa::service {
using namespace corvessa::repository;
namespace {

constexpr std::size_t kHashChunk = 256 * 1024;

std::string ErrnoText() { return std::strerror(errno); }

// The MD5 a stored path derives from: its last segment up to a "-".
std::string_view DigestOf(std::string_view storedPath) {
  const std::string_view name = BaseName(storedPath);
  return name.substr(0, name.find('-'));
}

}  // namespace

Status copyFile(const std::string& src, const std::string& dst) {
  const int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return StorageErr("open " + src + ": " + ErrnoText());
  const int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    const std::string err = "open " + dst + ": " + ErrnoText();
    close(in);
    return StorageErr(err);
  }
  char buf[256 * 1024];
  Status result;
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result = StorageErr("read " + src + ": " + ErrnoText());
      break;
    }
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = write(out, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        result = StorageErr("write " + dst + ": " + ErrnoText());
        break;
      }
      off += w;
    }
    if (!result) break;
  }
  if (result && fsync(out) != 0) result = StorageErr("sync " + dst + ": " + ErrnoText());
  if (close(out) != 0 && result) result = StorageErr("close " + dst + ": " + ErrnoText());
  close(in);
  return result;
}

std::string BlobStore::StoredPathOf(std::string_view md5) {
  return "blobs/" + std::string(md5.substr(0, 2)) + "/" + std::string(md5);
}

std::string BlobStore::StoredPathOf(std::string_view md5, std::string_view sha256) {
  return StoredPathOf(md5) + "-" + std::string(sha256);
}

std::string BlobStore::AbsolutePath(std::string_view storedPath) const {
  return (std::filesystem::path(root_) / std::string(storedPath)).string();
}

bool BlobStore::Exists(std::string_view storedPath) const {
  struct stat st {};
  return stat(AbsolutePath(storedPath).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status BlobStore::Adopt(const std::string& tempPath, std::string_view storedPath) const {
  const std::filesystem::path target = AbsolutePath(storedPath);
  const std::filesystem::path folder = target.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return StorageErr("mkdir " + folder.string() + ": " + ec.message());
  std::filesystem::permissions(folder, std::filesystem::perms(0755), ec);
  if (rename(tempPath.c_str(), target.c_str()) == 0) return {};
  // Another volume: copy the content instead, and never leave half a blob behind.
  if (auto st = copyFile(tempPath, target.string()); !st) {
    unlink(target.c_str());
    return st;
  }
  return {};
}

Status BlobStore::SyncAll() const {
  // An empty root is the working folder, as for the stored paths themselves.
  const std::string dir = root_.empty() ? "." : root_;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return StorageErr("open " + dir + ": " + ErrnoText());
  Status result;
  if (syncfs(fd) != 0) result = StorageErr("sync " + dir + ": " + ErrnoText());
  close(fd);
  return result;
}

Status BlobStore::Remove(std::string_view storedPath) const {
  const std::string path = AbsolutePath(storedPath);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return StorageErr("remove " + path + ": " + ErrnoText());
  return {};
}

Result<std::string> BlobStore::SHA256Of(std::string_view storedPath) const {
  const std::string path = AbsolutePath(storedPath);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return StorageErr("open " + path + ": " + ErrnoText());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Result<std::string> result = Err("sha256: digest unavailable");
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1) {
    auto buf = std::make_unique<char[]>(kHashChunk);
    for (;;) {
      const ssize_t n = read(fd, buf.get(), kHashChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = StorageErr("read " + path + ": " + ErrnoText());
        break;
      }
      if (n == 0) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        if (EVP_DigestFinal_ex(ctx.get(), out, &len) == 1)
          result = ToHex(std::string_view(reinterpret_cast<const char*>(out), len));
        break;
      }
      if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n)) != 1) break;
    }
  }
  close(fd);
  return result;
}

std::unique_lock<std::mutex> BlobStore::Lock(std::string_view storedPath) const {
  return std::unique_lock<std::mutex>(locks_[std::hash<std::string_view>{}(DigestOf(storedPath)) % kStripes]);
}

void BlobStore::RemoveUnreferenced(const std::set<std::string>& storedPaths, FileRepo& files) const {
  for (const std::string& path : storedPaths) {
    auto guard = Lock(path);
    const auto refs = files.CountByStoredPath(path);
    if (refs && *refs == 0) (void)Remove(path);
  }
}

}  // namespace corvessa::service
