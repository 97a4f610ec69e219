#pragma once
// Uploads in parts: a client sends one content as numbered parts, in any order and over any time, then
// completes the upload. Parts wait in the blob store ("multipart/..."), recorded in the database;
// completing an upload joins the chosen parts in order into one staged content, which then becomes a file
// through the same path as any upload (quotas, deduplication, the recycle bin for what the key named
// before, webhooks, logs). Uploads nobody completes or aborts go after kLifetimeSeconds, and with their
// project or their owner when either is deleted.
//
// A completed upload leaves a record of what it was completed from and the entity tag it got, kept for at
// least kCompletionKeptSeconds: a client that lost the answer and completes the same upload again with the
// same parts gets the same answer, and nothing is stored twice. The sizes of the parts stay with the file
// for as long as it exists, so that one part of it can be read on its own.
//
// Parts take room as they arrive: each part's bytes are held in the project's and the owner's storage
// counters (checked against their limits in the same statement uploads use), at most kMaxParts parts and
// the file size limit per upload. The room is given back when a part is replaced, when the upload goes,
// and at completion, in the same write that charges the finished file, so its bytes count once.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "repository/multipart.hpp"
#include "repository/project.hpp"
#include "repository/user.hpp"
#include "service/blob_store.hpp"
#include "service/file.hpp"
#include "service/staged_upload.hpp"
#include "utils/error.hpp"
#include "utils/time.hpp"

namespace corvessa::service {

// The refusals of uploads in parts, recognised by identity; each door words them its own way.
extern const Error ErrNoSuchUpload;    // no such upload of the caller's, into that project under that key
extern const Error ErrPartOrder;       // the parts named are not in ascending order
extern const Error ErrPartMissing;     // a part named was never stored, or its entity tag differs
extern const Error ErrPartTooSmall;    // a part other than the last is below kMinPartSize
extern const Error ErrPartNumber;      // a part number outside 1..kMaxParts
extern const Error ErrNoSuchPart;      // a part number past the parts a stored object was made of

class MultipartService {
 public:
  static constexpr std::int64_t kMinPartSize = 5 * 1024 * 1024;
  static constexpr std::int64_t kLifetimeSeconds = 7 * 24 * 3600;
  static constexpr std::int64_t kMaxParts = 10000;
  static constexpr std::int64_t kCompletionKeptSeconds = 3600;

  using Clock = std::function<Time()>;

  MultipartService(std::shared_ptr<repository::MultipartRepo> repo, std::shared_ptr<FileService> files,
                   std::shared_ptr<repository::ProjectRepo> projects, std::shared_ptr<repository::UserRepo> users,
                   std::shared_ptr<BlobStore> blobs, Clock clock = Now);

  // Begins an upload of `key` into one of the caller's projects, with the type and the stored metadata the
  // file will get. The project's checks as an upload's target run when the upload completes.
  Result<MultipartUpload> Create(std::uint64_t userID, std::uint64_t projectID, const std::string& key,
                                 const std::string& contentType, const std::string& objectMeta);
  // The caller's upload `uploadID` into the project under the key; ErrNoSuchUpload otherwise.
  Result<MultipartUpload> Find(std::uint64_t userID, std::uint64_t projectID, std::string_view key,
                               const std::string& uploadID);
  // Stores the staged content (finished) as part `number`, replacing a part of that number. Refused with
  // ErrPartNumber, ErrFileTooLarge when the parts together pass the file size limit, ErrQuotaExceeded when
  // the project or the owner has no room for the part's bytes.
  Result<MultipartPart> PutPart(const MultipartUpload& upload, std::int64_t number, StagedUpload& content);
  // The parts in the order of their numbers, from after `afterNumber`; at most `limit` (-1: all).
  Result<std::vector<MultipartPart>> Parts(const MultipartUpload& upload, std::int64_t afterNumber = 0,
                                           std::int64_t limit = -1);
  // The uploads into the project whose keys start with `prefix`, in the order of key then upload id, after
  // (afterKey, afterUploadID) (an empty upload id: after every upload under afterKey); at most `limit`.
  Result<std::vector<MultipartUpload>> List(std::uint64_t projectID, const std::string& prefix,
                                            const std::string& afterKey, const std::string& afterUploadID,
                                            std::int64_t limit);

  // A part as the client names it when completing: its number and entity tag (quoted or not).
  struct ChosenPart {
    std::int64_t number = 0;
    std::string etag;
  };
  struct Completed {
    std::string etag;      // the MD5 of the parts' MD5s, "-" and their count
    bool repeated = false;  // answered from the record of an earlier completion; nothing was stored
  };
  // Gives the stored metadata of the file from what the upload was begun with and the entity tag.
  using MetaFor = std::function<std::string(std::string_view beginMeta, const std::string& etag)>;
  // Completes the caller's upload `uploadID` into the project under the key: joins the chosen parts, checked
  // first (ascending numbers, each stored with that entity tag, all but the last at least kMinPartSize,
  // together within the file size limit), into one file stored as an upload of the caller's with `form`.
  // The upload is gone once the file is stored; on a failure it stays, for the client to complete again
  // once the cause is gone. An upload completed already is answered from its record: the same entity tag
  // for the same parts, ErrPartMissing for others; ErrNoSuchUpload once the record has gone too.
  Result<Completed> Complete(std::uint64_t userID, std::uint64_t projectID, std::string_view key,
                             const std::string& uploadID, const std::vector<ChosenPart>& chosen, UploadForm form,
                             const MetaFor& metaFor, const std::function<void(const File&)>& alongside = {});

  // Where part `number` of a stored file lies within its content. A file stored whole is one part.
  struct PartSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::int64_t count = 1;       // the parts of the file
    bool fromParts = false;        // the file was completed from parts
  };
  // ErrNoSuchPart for a number past the file's parts.
  Result<PartSpan> PartOf(const File& file, std::int64_t number);

  // Removes the upload with its parts. An upload another request removed first is no failure.
  void Abort(const MultipartUpload& upload);
  // Ends every unfinished upload into the project, as the project goes.
  void AbortAllOf(std::uint64_t projectID);
  // The same as one step of a bigger write job (the project's deletion): the uploads and their parts go
  // and give their room back in the caller's write; the stored paths of the parts are given back, for the
  // caller to remove once that write has committed.
  Result<std::vector<std::string>> DropAllOf(std::uint64_t projectID);
  // Ends every unfinished upload of the user, as the user goes.
  void AbortAllOfUser(std::uint64_t userID);
  // Ends uploads whose project no longer exists; gives how many there were.
  std::size_t AbortOrphans(bool repair);
  // Removes the uploads begun more than kLifetimeSeconds ago, and the records of completions made more
  // than kCompletionKeptSeconds ago.
  void RemoveStale();

 private:
  Result<Completed> join(std::uint64_t userID, const MultipartUpload& upload, const std::vector<ChosenPart>& chosen,
                         UploadForm form, const MetaFor& metaFor, const std::function<void(const File&)>& alongside);
  Result<Completed> repeated(std::uint64_t userID, std::uint64_t projectID, std::string_view key,
                             const std::string& uploadID, const std::vector<ChosenPart>& chosen);

  std::shared_ptr<repository::MultipartRepo> repo;
  std::shared_ptr<FileService> files;
  std::shared_ptr<repository::ProjectRepo> projects;
  std::shared_ptr<repository::UserRepo> users;
  std::shared_ptr<BlobStore> blobs;
  Clock clock;
};

// The content of a range of a stored content, staged as a new upload of `name` (a part copied from an
// object, say).
Result<std::unique_ptr<StagedUpload>> StageRange(ContentReader& source, std::uint64_t offset, std::uint64_t length,
                                                 std::string name, std::int64_t keepLimit);

}  // namespace corvessa::service
