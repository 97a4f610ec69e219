#pragma once
// A content on its way in: streamed into a temporary file and through its digests in one pass, so memory
// stays flat whatever the size. Uploads of every door stage their content here before the file service
// checks it and hands it to the blob store.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace corvessa::service {

// One file part on its way in: a temporary file "crv-upload-*" in the system's temporary folder, removed
// when the object goes (a file already moved into the blob store is simply no longer there). Past
// `keepLimit` bytes nothing more is written, but bytes are still counted: such a part is refused for its
// size anyway, and the disk is spared what would be thrown away.
class StagedUpload {
 public:
  // Creates the temporary file; an error carries the system's text.
  static Result<std::unique_ptr<StagedUpload>> Create(std::string clientFilename, std::string contentType,
                                                      std::int64_t keepLimit);
  ~StagedUpload();
  StagedUpload(const StagedUpload&) = delete;
  StagedUpload& operator=(const StagedUpload&) = delete;

  // The next piece of the content.
  Status Write(std::string_view chunk);
  // The content is complete: closes the file and fixes the digest. Further writes are refused.
  Status Finish();

  // Removes the temporary files of every upload of this process still under way: a stopping server cannot
  // wait for all of them to end, and what it leaves in the shared temporary folder nobody would remove.
  static void RemoveAllUnfinished();

  bool Finished() const { return finished_; }
  const std::string& TempPath() const { return path_; }
  const std::string& ClientFilename() const { return clientFilename_; }
  const std::string& ContentType() const { return contentType_; }
  // Bytes received, kept or not.
  std::int64_t Size() const { return size_; }
  // The size limit in force when the part began, which the size check uses.
  std::int64_t KeepLimit() const { return keepLimit_; }
  // False when the content outgrew the limit and the file holds only its beginning.
  bool Complete() const { return size_ <= keepLimit_; }
  // 32 lower-case hexadecimal digits; empty before Finish.
  const std::string& MD5() const { return md5_; }
  // 64 lower-case hexadecimal digits; empty before Finish.
  const std::string& SHA256() const { return sha256_; }

 private:
  StagedUpload(int fd, std::string path, std::string clientFilename, std::string contentType,
               std::int64_t keepLimit, EVP_MD_CTX* md5, EVP_MD_CTX* sha256);
  void CloseFile();

  int fd_ = -1;
  std::string path_;
  std::string clientFilename_;
  std::string contentType_;
  std::int64_t keepLimit_;
  std::int64_t size_ = 0;
  EVP_MD_CTX* md5Digest_ = nullptr;
  EVP_MD_CTX* sha256Digest_ = nullptr;
  std::string md5_;
  std::string sha256_;
  bool finished_ = false;
};

}  // namespace corvessa::service
