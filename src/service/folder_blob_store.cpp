/*
 * Keeps blobs as plain files under one root folder, each operation finding its file by joining the
 * stored path to that root. Put takes over a finished local file by renaming it, or copies it when
 * the rename fails. A renamed blob is not synced on its own: SyncAll flushes the whole file system
 * that holds the root.
 */
#include "service/folder_blob_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace corvessa::service {
namespace {

std::string ErrnoText() { return std::strerror(errno); }

// Copies a file's content to dst (created or truncated, 0644) and forces it to disk.
Status CopyFile(const std::string& src, const std::string& dst) {
  auto in = OpenLocalFile(src);
  if (!in) return StorageErr("open " + src + ": " + in.error().What());
  const int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return StorageErr("open " + dst + ": " + ErrnoText());
  Status result = CopyContent(**in, 0, (*in)->Size(), [&](std::string_view piece) -> Status {
    while (!piece.empty()) {
      const ssize_t w = write(out, piece.data(), piece.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return StorageErr("write " + dst + ": " + ErrnoText());
      }
      // write may take only part of a piece: if 4 of 10 bytes went out, the next round sends the
      // remaining 6.
      piece.remove_prefix(static_cast<std::size_t>(w));
    }
    return {};
  });
  if (result && fsync(out) != 0) result = StorageErr("sync " + dst + ": " + ErrnoText());
  // Closed on failure too, so the descriptor is released; the first error is the one kept.
  if (close(out) != 0 && result) result = StorageErr("close " + dst + ": " + ErrnoText());
  return result;
}

}  // namespace

std::string FolderBlobStore::Where(std::string_view storedPath) const {
  return (std::filesystem::path(root_) / std::string(storedPath)).string();
}

Status FolderBlobStore::Put(std::string_view storedPath, const std::string& localFile) {
  const std::filesystem::path target = Where(storedPath);
  const std::filesystem::path folder = target.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return StorageErr("mkdir " + folder.string() + ": " + ec.message());
  // Sets the mode whatever the umask left, on the innermost folder only; a failure here does not
  // stop the Put.
  std::filesystem::permissions(folder, std::filesystem::perms(0755), ec);
  // A rename consumes localFile and replaces a file already at the target in one step; the copy
  // below leaves localFile where it was.
  if (rename(localFile.c_str(), target.c_str()) == 0) return {};
  // Another volume: copy the content instead, and never leave half a blob behind.
  if (auto st = CopyFile(localFile, target.string()); !st) {
    unlink(target.c_str());
    return st;
  }
  return {};
}

Result<std::unique_ptr<ContentReader>> FolderBlobStore::Open(std::string_view storedPath) const {
  return OpenLocalFile(Where(storedPath));
}

Result<std::uint64_t> FolderBlobStore::Stat(std::string_view storedPath) const {
  struct stat st {};
  if (stat(Where(storedPath).c_str(), &st) != 0) {
    // ENOTDIR means a parent in the path is itself a file, so no blob can exist below it.
    if (errno == ENOENT || errno == ENOTDIR) return Err(NotFoundError());
    return StorageErr("stat " + Where(storedPath) + ": " + ErrnoText());
  }
  if (!S_ISREG(st.st_mode)) return Err(NotFoundError());
  return static_cast<std::uint64_t>(st.st_size);
}

Status FolderBlobStore::SyncAll() {
  // An empty root is the working folder, as for the stored paths themselves.
  const std::string dir = root_.empty() ? "." : root_;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return StorageErr("open " + dir + ": " + ErrnoText());
  Status result;
  if (syncfs(fd) != 0) result = StorageErr("sync " + dir + ": " + ErrnoText());
  close(fd);
  return result;
}

Status FolderBlobStore::Remove(std::string_view storedPath) {
  const std::string path = Where(storedPath);
  // A blob already gone counts as removed, so repeating a removal succeeds.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return StorageErr("remove " + path + ": " + ErrnoText());
  return {};
}

}  // namespace corvessa::service
