#pragma once
// The content-addressed store under storage.root: one file per distinct content, at
// "blobs/<first two digest characters>/<md5>", shared by every record with that content. MD5 can be made
// to collide, so a different content with an MD5 already stored gets "<md5>-<sha256>" in the same folder.
#include <array>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "repository/file.hpp"
#include "utils/error.hpp"

namespace corvessa::service {

// Copies a file's content to dst (created or truncated, 0644) and forces it to disk.
Status copyFile(const std::string& src, const std::string& dst);

class BlobStore {
 public:
  explicit BlobStore(std::string root) : root_(std::move(root)) {}

  // "blobs/9e/9e107d9d372bb6826bd81d3542a419d6" for that digest.
  static std::string StoredPathOf(std::string_view md5);
  // "blobs/9e/9e107d9d372bb6826bd81d3542a419d6-<sha256>": a content whose MD5 names another content's blob.
  static std::string StoredPathOf(std::string_view md5, std::string_view sha256);
  // The stored path joined to the root.
  std::string AbsolutePath(std::string_view storedPath) const;
  // True when a regular file lies at the stored path.
  bool Exists(std::string_view storedPath) const;
  // Moves the temporary file to the stored path, replacing what is there; when the move crosses volumes
  // the content is copied instead (a half-written copy is removed). Nothing is synced here: a record may
  // name the blob only once SyncAll has run after this.
  Status Adopt(const std::string& tempPath, std::string_view storedPath) const;
  // Syncs everything written to the blob store's file system (contents, new folders, moves): one flush
  // for all the blobs a batch of writes placed, before their records are committed.
  Status SyncAll() const;
  // Removes the blob; a blob that is already gone is no error.
  Status Remove(std::string_view storedPath) const;
  // The SHA-256 of the blob's content, read from disk, as 64 lower-case hexadecimal digits.
  Result<std::string> SHA256Of(std::string_view storedPath) const;

  // Serialises, per stored path, the decision to reuse a blob (and the insert of the record that points
  // to it) with the decision to erase it, so that no record is ever left pointing to a removed blob. All
  // blobs of one MD5 share a lock, since an upload chooses among them.
  std::unique_lock<std::mutex> Lock(std::string_view storedPath) const;

  // Removes each of the blobs that no file record names any more, after their records were deleted. The
  // count and the removal happen under Lock, so an upload cannot start reusing a blob in between. A blob
  // whose count fails stays, and a failed removal is ignored: a leftover blob costs only disk space.
  void RemoveUnreferenced(const std::set<std::string>& storedPaths, repository::FileRepo& files) const;

 private:
  static constexpr std::size_t kStripes = 64;
  std::string root_;
  mutable std::array<std::mutex, kStripes> locks_;
};

}  // namespace corvessa::service
