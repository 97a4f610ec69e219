#pragma once
// The first medium of the blob store: the local folder under storage.root, one file per blob.
#include <string>

#include "service/blob_store.hpp"

namespace corvessa::service {

// The blobs as files under a folder of the local disk (storage.root), at their stored paths.
class FolderBlobStore final : public BlobStore {
 public:
  explicit FolderBlobStore(std::string root) : root_(std::move(root)) {}

  // Moves the file into place; when the move crosses volumes the content is copied instead (a half-written
  // copy is removed).
  Status Put(std::string_view storedPath, const std::string& localFile) override;
  Result<std::unique_ptr<ContentReader>> Open(std::string_view storedPath) const override;
  Result<std::uint64_t> Stat(std::string_view storedPath) const override;
  Status Remove(std::string_view storedPath) override;
  // Syncs the file system the folder is on (contents, new folders, moves).
  Status SyncAll() override;
  // The stored path joined to the root.
  std::string Where(std::string_view storedPath) const override;

 private:
  std::string root_;
};

}  // namespace corvessa::service
