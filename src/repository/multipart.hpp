#pragma once
// S3 multipart uploads under way and their parts.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/records.hpp"
#include "repository/db.hpp"
#include "utils/error.hpp"

namespace corvessa::repository {

class MultipartRepo {
 public:
  explicit MultipartRepo(std::shared_ptr<Database> db) : DB(std::move(db)) {}

  Status Create(MultipartUpload& upload);
  Result<MultipartUpload> FindByUploadID(const std::string& uploadID);
  // Uploads into the project whose keys start with `prefix`, in the order of key then upload id, after
  // (afterKey, afterUploadID) (an empty upload id: after every upload under afterKey); at most `limit`.
  Result<std::vector<MultipartUpload>> ListByProject(std::uint64_t projectID, const std::string& prefix,
                                                     const std::string& afterKey, const std::string& afterUploadID,
                                                     std::int64_t limit);
  // Every upload begun before `before`, or into the project when projectID is not 0.
  Result<std::vector<MultipartUpload>> ListBegunBefore(const Time& before);
  Result<std::vector<MultipartUpload>> ListAllOfProject(std::uint64_t projectID);
  Result<std::vector<MultipartUpload>> ListAllOfUser(std::uint64_t userID);
  // Uploads whose project no longer exists.
  Result<std::vector<MultipartUpload>> ListWithoutProject();

  // Records the part, replacing one of the same number; gives the replaced part (none when there was
  // none). ErrNotFound-like failure when the upload is gone meanwhile.
  Result<std::optional<MultipartPart>> PutPart(MultipartPart& part);
  // The bytes of every part of the upload.
  Result<std::int64_t> TotalSize(std::uint64_t uploadRef);
  // The parts in the order of their numbers, from after `afterNumber`; at most `limit` (-1: all).
  Result<std::vector<MultipartPart>> Parts(std::uint64_t uploadRef, std::int64_t afterNumber = 0,
                                           std::int64_t limit = -1);
  // Removes every upload into the project with its parts, on the writer's connection (uploads begun
  // earlier in the same batch go too); gives each upload with its parts.
  Result<std::vector<std::pair<MultipartUpload, std::vector<MultipartPart>>>> DeleteAllOfProject(
      std::uint64_t projectID);
  // Removes the upload with its parts; gives the parts, whose files the caller removes. Nothing (an empty
  // list and false) when another request removed it first.
  Result<std::pair<bool, std::vector<MultipartPart>>> Delete(std::uint64_t uploadRef);

  // Keeps what a completion answered, for a client that completes the same upload again.
  Status RecordCompletion(MultipartCompletion& done);
  Result<MultipartCompletion> FindCompletion(const std::string& uploadID);
  // Removes the records of completions made before `before`.
  Status RemoveCompletionsBefore(const Time& before);

  // The part sizes of a file completed from parts; they go with the file (see FileRepo).
  Status RecordObjectParts(ObjectParts& parts);
  // Not found for a file stored whole.
  Result<ObjectParts> ObjectPartsOf(std::uint64_t fileID);

  std::shared_ptr<Database> DB;
};

}  // namespace corvessa::repository
