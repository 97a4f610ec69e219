/*
 * Receives an upload's content chunk by chunk into a temporary file while computing its MD5 and
 * SHA-256. Create opens the file and the digests, Write takes each chunk, Finish closes the file
 * and stores the digests, and the destructor removes what is left at the path. A process-wide set
 * of paths, guarded by a mutex, lets RemoveAllUnfinished delete the files of uploads whose objects
 * still exist.
 */
#include "service/staged_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "utils/text.hpp"

namespace corvessa::service {
namespace {

std::string ErrnoText() { return std::strerror(errno); }

// A digest context ready for input, or null.
EVP_MD_CTX* NewDigest(const EVP_MD* type) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx != nullptr && EVP_DigestInit_ex(ctx, type, nullptr) != 1) {
    // Freed here so that callers need only test for null.
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// The digest in lower-case hexadecimal digits.
std::optional<std::string> FinalHex(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // The length comes from the digest itself: MD5 gives 16 bytes and so 32 digits, SHA-256 gives 32
  // bytes and 64 digits.
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1) return std::nullopt;
  return ToHex(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace

// Takes over the descriptor and both digest contexts, which the destructor releases.
StagedUpload::StagedUpload(int fd, std::string path, std::string clientFilename, std::string contentType,
                           std::int64_t keepLimit, EVP_MD_CTX* md5, EVP_MD_CTX* sha256)
    : fd_(fd),
      path_(std::move(path)),
      clientFilename_(std::move(clientFilename)),
      contentType_(std::move(contentType)),
      keepLimit_(keepLimit),
      md5Digest_(md5),
      sha256Digest_(sha256) {}

namespace {

// The temporary files of the uploads under way in this process.
struct StagedFiles {
  std::mutex mu;
  std::unordered_set<std::string> paths;
};

StagedFiles& Staged() {
  // Made on first use, which the language guards against threads arriving at once.
  static StagedFiles files;
  return files;
}

}  // namespace

Result<std::unique_ptr<StagedUpload>> StagedUpload::Create(std::string clientFilename, std::string contentType,
                                                           std::int64_t keepLimit) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return StorageErr("temporary folder: " + ec.message());
  std::string pattern = (dir / "crv-upload-XXXXXX").string();
  // Replaces the X's in place, so pattern holds the real path from here on. O_CLOEXEC keeps the
  // descriptor out of programs the process starts.
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return StorageErr("create temporary file: " + ErrnoText());
  EVP_MD_CTX* md5 = NewDigest(EVP_md5());
  EVP_MD_CTX* sha256 = NewDigest(EVP_sha256());
  if (md5 == nullptr || sha256 == nullptr) {
    // Freeing a null context does nothing, so both calls are right whichever of the two failed.
    EVP_MD_CTX_free(md5);
    EVP_MD_CTX_free(sha256);
    close(fd);
    unlink(pattern.c_str());
    return Err("digest unavailable");
  }
  {
    std::lock_guard lock(Staged().mu);
    // The destructor unlinks only paths found in this set, so the file must be listed before the
    // object takes it over.
    Staged().paths.insert(pattern);
  }
  return std::unique_ptr<StagedUpload>(new StagedUpload(fd, std::move(pattern), std::move(clientFilename),
                                                        std::move(contentType), keepLimit, md5, sha256));
}

StagedUpload::~StagedUpload() {
  CloseFile();
  EVP_MD_CTX_free(md5Digest_);
  EVP_MD_CTX_free(sha256Digest_);
  // Held until after the unlink, so RemoveAllUnfinished cannot run between the erase and the
  // removal.
  std::lock_guard lock(Staged().mu);
  // Already removed by RemoveAllUnfinished, the name may belong to someone else's file by now.
  if (Staged().paths.erase(path_) == 0) return;
  // After a move into the blob store there is nothing left here, which is fine.
  unlink(path_.c_str());
}

void StagedUpload::RemoveAllUnfinished() {
  std::lock_guard lock(Staged().mu);
  for (const auto& path : Staged().paths) unlink(path.c_str());
  // With the set emptied, destructors that run later find no entry and leave the names alone.
  Staged().paths.clear();
}

void StagedUpload::CloseFile() {
  if (fd_ >= 0) close(fd_);
  // Makes a second call harmless and has Write refuse further chunks.
  fd_ = -1;
}

Status StagedUpload::Write(std::string_view chunk) {
  if (finished_ || fd_ < 0) return Err("write " + path_ + ": file already closed");
  const auto before = size_;
  // Compares against the room left, because adding first could overflow the signed size.
  if (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - size_) < chunk.size()) {
    return Err("upload: content too large");
  }
  size_ += static_cast<std::int64_t>(chunk.size());
  // Only what lies within the limit is kept; the rest is counted and dropped.
  if (before >= keepLimit_) return {};
  // With a limit of 10 and 8 bytes received, a chunk of 5 keeps 2 bytes while size_ becomes 13, so
  // the size can show that the limit was passed.
  chunk = chunk.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(keepLimit_ - before, chunk.size())));
  // Fed after the cut, so the digests cover the same bytes as the file and not the dropped rest.
  if (EVP_DigestUpdate(md5Digest_, chunk.data(), chunk.size()) != 1 ||
      EVP_DigestUpdate(sha256Digest_, chunk.data(), chunk.size()) != 1) {
    return Err("digest failed");
  }
  while (!chunk.empty()) {
    const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return StorageErr("write " + path_ + ": " + ErrnoText());
    }
    // One write may take fewer bytes than asked; the loop goes on with the rest.
    chunk.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status StagedUpload::Finish() {
  if (finished_) return {};
  // Set before the work, so the digests are finalised and the descriptor closed here only once.
  finished_ = true;
  auto md5 = FinalHex(md5Digest_);
  auto sha256 = FinalHex(sha256Digest_);
  // The result is checked because a delayed write error may first show when the file is closed.
  const int rc = close(fd_);
  fd_ = -1;
  if (rc != 0) return StorageErr("close " + path_ + ": " + ErrnoText());
  if (!md5 || !sha256) return Err("digest failed");
  md5_ = std::move(*md5);
  sha256_ = std::move(*sha256);
  return {};
}

}  // namespace corvessa::service
