#pragma once
// The content of a write (PutObject, UploadPart) on its way to disk. Internal to s3/.
#include <cstdint>
#include <memory>
#include <string>

#include "s3/call.hpp"
#include "service/file.hpp"

namespace corvessa::s3 {

// Streams the request's payload into a staged upload named `name`, at most `limit` bytes, and checks it
// against what the request announced: its length, its Content-MD5 and the SHA-256 it signed. On any
// failure nothing of it stays on disk.
S3Result<std::unique_ptr<service::StagedUpload>> StageContent(Call& call, std::string name, std::string contentType,
                                                              std::int64_t limit);

}  // namespace corvessa::s3
