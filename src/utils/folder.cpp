/*
 * Folders are made from the top down by a recursive helper that reports a std::error_code, which
 * the public function turns into a worded error. Tightening a file's permissions works on one open
 * descriptor throughout, so the mode read and the mode changed belong to the same file. The two
 * operations share no state.
 */
#include "utils/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace corvessa::inline utils {
namespace {

namespace fs = std::filesystem;

// With only "a" present, "a/b/c" recurses to "a/b", finds "a", then makes "a/b" and "a/b/c" on the
// way back.
std::error_code makeFolderTree(std::string dir) {
  // "a/b/" names the same folder as "a/b"; without the slash parent_path() moves upwards.
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  }
  const std::string parent = fs::path(dir).parent_path().string();
  // A bare name has an empty parent and "/" is its own parent; both end the recursion.
  if (!parent.empty() && parent != dir) {
    if (const auto ec = makeFolderTree(parent)) return ec;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // Saved first because the stat below may overwrite errno.
    const int err = errno;
    // Made by someone else in the meantime, or a name like "a/.." that only now resolves.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return {err, std::system_category()};
  }
  return {};
}

}  // namespace

Status MakeFolderTree(const std::string& dir) {
  if (const auto ec = makeFolderTree(dir)) return Err(fmt::format("创建目录 {} 失败: {}", dir, ec.message()));
  return {};
}

Status KeepPrivate(const std::string& path, bool create) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    if (errno == ENOENT && !create) return {};
    return Err(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  struct stat st {};
  Status result;
  // The mode is changed only when group or others hold some bit: 0644 & 07700 leaves 0600.
  if (::fstat(fd, &st) != 0) {
    result = Err(fmt::format("stat {}: {}", path, std::strerror(errno)));
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) {
    result = Err(fmt::format("chmod {}: {}", path, std::strerror(errno)));
  }
  ::close(fd);
  return result;
}

}  // namespace corvessa::inline utils
