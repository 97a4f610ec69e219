#pragma once
// Contents kept in memory: the blob store of unit tests that need no disk, and the second medium the
// blob-store contract runs against.
#include <map>
#include <mutex>
#include <string>

#include "service/blob_store.hpp"
#include "utils/reader.hpp"

namespace corvessa::testutil {

class MemoryBlobStore final : public service::BlobStore {
 public:
  Status Put(std::string_view storedPath, const std::string& localFile) override {
    auto source = OpenLocalFile(localFile);
    if (!source) return Err(source.error());
    std::string content;
    auto read = CopyContent(**source, 0, (*source)->Size(), [&](std::string_view piece) -> Status {
      content.append(piece);
      return {};
    });
    if (!read) return read;
    std::lock_guard lock(mu_);
    blobs_[std::string(storedPath)] = std::move(content);
    return {};
  }

  Result<std::unique_ptr<ContentReader>> Open(std::string_view storedPath) const override {
    std::lock_guard lock(mu_);
    const auto it = blobs_.find(std::string(storedPath));
    if (it == blobs_.end()) return Err(NotFoundError());
    return ReaderOf(it->second);
  }

  Result<std::uint64_t> Stat(std::string_view storedPath) const override {
    std::lock_guard lock(mu_);
    const auto it = blobs_.find(std::string(storedPath));
    if (it == blobs_.end()) return Err(NotFoundError());
    return it->second.size();
  }

  Status Remove(std::string_view storedPath) override {
    std::lock_guard lock(mu_);
    blobs_.erase(std::string(storedPath));
    return {};
  }

  Status SyncAll() override { return {}; }

  std::string Where(std::string_view storedPath) const override { return "memory:" + std::string(storedPath); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> blobs_;
};

}  // namespace corvessa::testutil
