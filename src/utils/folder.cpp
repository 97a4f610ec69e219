#include "utils/folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace corvessa::inline utils {
namespace {

namespace fs = std::filesystem;

std::error_code makeFolderTree(std::string dir) {
  // "a/b/" names the same folder as "a/b"; without the slash parent_path() moves upwards.
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  }
  const std::string parent = fs::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (const auto ec = makeFolderTree(parent)) return ec;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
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

}  // namespace corvessa::inline utils
