/*
 * Implements the parts of blob storage that do not depend on the medium: building stored paths
 * from digests, hashing content through the virtual Open, and removing unused blobs under striped
 * locks. Locking maps a path back to its MD5, so both path forms of one digest reach the same
 * mutex. Removal takes that mutex itself, so callers must release theirs first.
 */
#include "service/blob_store.hpp"

#include <openssl/evp.h>

#include <functional>
#include <memory>

#include "utils/text.hpp"

namespace corvessa::service {
using namespace corvessa::repository;
namespace {

// The MD5 a stored path derives from: its last segment up to a "-".
std::string_view DigestOf(std::string_view storedPath) {
  const std::string_view name = BaseName(storedPath);
  // Without a "-", find gives npos and the whole name stays: "9e10" and "9e10-ab" both yield
  // "9e10".
  return name.substr(0, name.find('-'));
}

}  // namespace

std::string BlobStore::StoredPathOf(std::string_view md5) {
  return "blobs/" + std::string(md5.substr(0, 2)) + "/" + std::string(md5);
}

std::string BlobStore::StoredPathOf(std::string_view md5, std::string_view sha256) {
  return StoredPathOf(md5) + "-" + std::string(sha256);
}

Result<std::string> BlobStore::SHA256Of(std::string_view storedPath) const {
  auto reader = Open(storedPath);
  if (!reader) return Err(reader.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Err("sha256: digest unavailable");
  auto read = CopyContent(**reader, 0, (*reader)->Size(), [&](std::string_view piece) -> Status {
    if (EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1) return Err("sha256: digest failed");
    return {};
  });
  if (!read) return Err(read.error());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return Err("sha256: digest failed");
  return ToHex(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::unique_lock<std::mutex> BlobStore::Lock(std::string_view storedPath) const {
  // Different digests can share one of the mutexes, which are not recursive, so a thread must not
  // hold two of these locks at once.
  return std::unique_lock<std::mutex>(locks_[std::hash<std::string_view>{}(DigestOf(storedPath)) % kStripes]);
}

void BlobStore::RemoveUnreferenced(const std::set<std::string>& storedPaths, FileRepo& files) {
  for (const std::string& path : storedPaths) {
    // Released at the end of each pass, so two paths on the same mutex cannot deadlock.
    auto guard = Lock(path);
    const auto refs = files.CountByStoredPath(path);
    if (refs && *refs == 0) (void)Remove(path);
  }
}

}  // namespace corvessa::service
