#pragma once
// Where file contents live: one blob per distinct content, named by a stored path that derives from its
// digest ("blobs/<first two digest characters>/<md5>"), shared by every record with that content. MD5 can
// be made to collide, so a different content with an MD5 already stored gets "<md5>-<sha256>" beside it.
//
// BlobStore is the seam between the services and the medium: the local folder under storage.root today,
// other media later. Nothing outside a store opens, names or lists what is inside it; the services ask for
// a stored path and get content back.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "repository/file.hpp"
#include "utils/error.hpp"
#include "utils/reader.hpp"

namespace corvessa::service {

class BlobStore {
 public:
  virtual ~BlobStore() = default;

  // "blobs/9e/9e107d9d372bb6826bd81d3542a419d6" for that digest.
  static std::string StoredPathOf(std::string_view md5);
  // "blobs/9e/9e107d9d372bb6826bd81d3542a419d6-<sha256>": a content whose MD5 names another content's blob.
  static std::string StoredPathOf(std::string_view md5, std::string_view sha256);

  // Puts the content of a local file (a staged upload's temporary file) at the stored path, replacing what
  // is there. The store may take the file itself rather than copy it: afterwards the local file may be
  // gone. Nothing is synced here: a record may name the blob only once SyncAll has run after this.
  virtual Status Put(std::string_view storedPath, const std::string& localFile) = 0;
  // The blob opened for reading by position; a missing blob is an error of kind NotFound.
  virtual Result<std::unique_ptr<ContentReader>> Open(std::string_view storedPath) const = 0;
  // The blob's size; a missing blob is an error of kind NotFound.
  virtual Result<std::uint64_t> Stat(std::string_view storedPath) const = 0;
  // Removes the blob; a blob that is already gone is no error.
  virtual Status Remove(std::string_view storedPath) = 0;
  // Makes everything put since the last call durable: one flush for all the blobs a batch of writes
  // placed, before their records are committed.
  virtual Status SyncAll() = 0;
  // Where the blob lives, as the system log names it when it cannot be read.
  virtual std::string Where(std::string_view storedPath) const = 0;

  // True when the blob is there.
  bool Exists(std::string_view storedPath) const { return Stat(storedPath).has_value(); }
  // The SHA-256 of the blob's content as 64 lower-case hexadecimal digits, read from the store.
  Result<std::string> SHA256Of(std::string_view storedPath) const;

  // Serialises, per stored path, the decision to reuse a blob (and the insert of the record that points
  // to it) with the decision to erase it, so that no record is ever left pointing to a removed blob. All
  // blobs of one MD5 share a lock, since an upload chooses among them.
  std::unique_lock<std::mutex> Lock(std::string_view storedPath) const;

  // Removes each of the blobs that no file record names any more, after their records were deleted. The
  // count and the removal happen under Lock, so an upload cannot start reusing a blob in between. A blob
  // whose count fails stays, and a failed removal is ignored: a leftover blob costs only disk space.
  void RemoveUnreferenced(const std::set<std::string>& storedPaths, repository::FileRepo& files);

 private:
  static constexpr std::size_t kStripes = 64;
  mutable std::array<std::mutex, kStripes> locks_;
};

}  // namespace corvessa::service
