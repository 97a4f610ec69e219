#pragma once
// Files of projects: the upload pipeline, reading and downloading stored files, the recycle bin and the
// temporary links that share a file without an account.
//
// An upload arrives in two halves. While the request body streams in, the file part goes through a
// StagedUpload: into a temporary file and the MD5 and SHA-256 digests in one pass, so memory stays flat whatever the
// size. Once the body has ended, FileService::Upload runs the checks on what was received and, when they
// pass, hands the content to the blob store and writes the record. The service never sees the request
// itself: the handler passes the form fields and the client address it read.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "model/records.hpp"
#include "repository/file.hpp"
#include "repository/project.hpp"
#include "repository/system.hpp"
#include "repository/user.hpp"
#include "service/blob_store.hpp"
#include "service/staged_upload.hpp"
#include "service/recent_downloads.hpp"
#include "service/system_log.hpp"
#include "utils/error.hpp"

namespace corvessa::service {

class WebhookService;

// A file's status: active, or in the recycle bin.
inline constexpr std::int8_t kFileActive = 1;
inline constexpr std::int8_t kFileTrashed = 0;
// What a traffic entry counts.
inline constexpr std::int8_t kTrafficUpload = 1;
inline constexpr std::int8_t kTrafficDownload = 2;

// The upper bound of an upload when the setting says nothing usable: 100 MiB.
inline constexpr std::int64_t kDefaultMaxFileSize = 104857600;

// A decimal number made of the digits 0 to 9 only: "empty" for no text, "invalid" for any other character
// or a value beyond 64 bits.
Result<std::uint64_t> strconvUint(std::string_view text);

// The type of content nothing more is known of.
inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The answer when a blob cannot be opened.
inline constexpr std::string_view kReadFailed = "文件读取失败";

// A file record with its content, ready to be sent.
struct OpenedFile {
  File file;
  std::unique_ptr<ContentReader> content;
  std::uint64_t linkID = 0;  // the share link it was opened through; 0: none
};

// A write is refused when the key does not name what its writer expects there (a conditional write):
// ErrPreconditionFailed, or ErrNotFound when a file is expected and the key names none.
extern const Error ErrPreconditionFailed;

// What the writer of a key expects to find under it before the write replaces it.
struct KeyCondition {
  bool absent = false;  // no active file
  // An active file with this entity tag (quoted or not); "*": any active file.
  std::optional<std::string> entityTag;
  // The entity tag of a stored file as the writer's protocol shows it.
  std::function<std::string(const File&)> tagOf;
};

// The text fields of an upload form and where it came from.
struct UploadForm {
  std::string Path;        // "path": the virtual folder, may be empty
  std::string Visibility;  // "visibility": "2" or "public" for public
  std::string ClientIP;
  // Written through the S3 door: the object's exact key, which also names the stored file as far as a
  // name can hold it (Path and the part's name are then not used), and what the object keeps beside its
  // content. Active files under the same key go to the recycle bin in the same write: an overwrite loses
  // nothing.
  std::optional<std::string> ObjectKey;
  std::string ObjectMeta;
  // With ObjectKey: what the key must name for the write to go ahead. Checked in the same write as the
  // record, so two writers racing for one key cannot both pass.
  std::optional<KeyCondition> Condition;
};

class FileService {
 public:
  // `webhooks` may be null: no events are sent then. Without a link repository of the container's the
  // service makes one over the file repository's database.
  FileService(std::shared_ptr<repository::FileRepo> fileRepo, std::shared_ptr<repository::ProjectRepo> projectRepo,
              std::shared_ptr<repository::UserRepo> userRepo, std::shared_ptr<repository::SettingRepo> settingRepo,
              std::shared_ptr<repository::TrafficRepo> trafficRepo, std::shared_ptr<BlobStore> blobs,
              std::shared_ptr<WebhookService> webhooks, std::shared_ptr<SystemLogWriter> sysLog,
              std::shared_ptr<repository::TempLinkRepo> tempLinkRepo = nullptr);

  // The first checks of an upload, which need only the project's id: the id (0: "缺少项目ID"), the
  // project and its owner (ErrForbidden), its status ("项目已被禁用"). Upload runs them first; a door may
  // run them too as soon as it knows the project, so a refused upload writes no file bytes.
  Result<std::uint64_t> CheckUploadTarget(std::uint64_t userID, std::uint64_t projectID);

  // The checks of an upload that its request settles before any content arrives: the target (as
  // CheckUploadTarget), the type of `clientFilename` (ErrFileTypeDenied) and the form's key condition. Upload
  // runs them again; a door runs them first, so that a refused upload reads none of its content.
  Status CheckUploadRequest(std::uint64_t userID, std::uint64_t projectID, const UploadForm& form,
                            std::string_view clientFilename);

  // The size limit of one file ("max_file_size"), read before a part starts streaming.
  std::int64_t MaxFileSize();

  // Stores the staged part (finished) as a new file of one of the caller's projects. The checks run in
  // this order: project id ("缺少项目ID"), ownership (ErrForbidden), status ("项目已被禁用"), size
  // (ErrFileTooLarge), type (ErrFileTypeDenied), project quota, user (ErrNotFound), user quota
  // (ErrQuotaExceeded), names. Both quota checks reserve the bytes in the same statement, so concurrent
  // uploads never push a counter past its limit; every failure gives the reservation back. `alongside`
  // (the operation-log entry, say) runs in the same write as the record, given the new file. `release`
  // runs first in that write, before the quota checks: room held for this content elsewhere (the parts of
  // an upload in parts) is given back there, so the bytes never count twice; its failure fails the upload.
  // A project deleted before the write is refused as a missing one (ErrForbidden). The form's key condition
  // is checked in the write, before the quotas (ErrPreconditionFailed, ErrNotFound).
  Result<File> Upload(std::uint64_t userID, std::uint64_t projectID, const UploadForm& form, StagedUpload& part,
                      const std::function<void(const File&)>& alongside = {},
                      const std::function<Status()>& release = {});
  // A new file of one of the caller's projects holding the content of `source` (a file the caller may
  // read): no bytes are copied, the record shares the blob. The same checks and quotas as an upload, and
  // the form's key replaces what it names as in Upload.
  // `contentType` is the new file's type as the client gave it (empty: by the name's extension).
  Result<File> Copy(std::uint64_t userID, const File& source, std::uint64_t projectID, const UploadForm& form,
                    std::string_view contentType, const std::function<void(const File&)>& alongside = {});
  // The stored name of an S3 key: the folder part cleaned as an upload's path, then the last segment ("unnamed"
  // when the key ends with a slash).
  static std::string FilenameOfKey(std::string_view key);

  // ---- stored files (file_ops.cpp) ----

  // The active file under the exact key in the project; ErrNotFound when there is none.
  Result<File> FindByKey(std::uint64_t projectID, const std::string& key);
  // Active files of the project whose keys start with `prefix`, in key order, after `after`; at most `limit`.
  Result<std::vector<File>> ListByKey(std::uint64_t projectID, const std::string& prefix, const std::string& after,
                                      std::int64_t limit);
  // Moves every active file under the key into the recycle bin, as Delete does for each; gives the files
  // moved. A key that names nothing, or files someone else moved first, are no failure.
  Result<std::vector<File>> TrashKey(std::uint64_t userID, std::uint64_t projectID, const std::string& key);

  // The record, whatever its status, when the caller owns it or is an administrator; ErrNotFound when
  // there is none, ErrForbidden when it is someone else's.
  Result<File> GetInfo(std::uint64_t userID, std::uint64_t id, bool isAdmin);
  // Newest first, each with its project. A caller who is not an administrator sees only their own files,
  // whatever owner the filter names; a page below 1 becomes 1, a page size below 1 becomes 20.
  Result<repository::Page<File>> List(std::uint64_t userID, bool isAdmin, repository::FileListFilter filter);
  // An active file of the caller's (or any, for an administrator) with its content opened for reading.
  // ErrFileDeleted for a file in the recycle bin; "文件读取失败" when the blob cannot be opened, after an
  // error entry in the system log.
  Result<OpenedFile> Open(std::uint64_t userID, std::uint64_t id, bool isAdmin);
  // Settles whether an answer about to send content from `firstByte` of an opened file is a download of
  // its own, and counts it when it is: the link's use (under its limit: else ErrLinkExpired), the file's
  // download count, and one traffic entry of the file's full size under the file's owner, whoever fetched
  // it. One that starts at the first byte counts. One that starts later is a piece of a download already
  // counted when this client counted one of the same file (or link) within the hour, and records nothing,
  // as long as the pieces riding on that download (`length` bytes each) add up to at most one copy of the
  // file; otherwise it counts as well, and meets the link's limit. Failures to record are ignored.
  // `alongside` (an operation-log entry, say) runs in the same write as the count, when there is one. True
  // when this fetch was counted.
  Result<bool> StartDownload(const OpenedFile& opened, const std::string& clientIP, std::uint64_t firstByte,
                             std::uint64_t length, const std::function<void()>& alongside = {});
  // Moves the file into the recycle bin (lowering both storage counters), or with `permanent` erases it:
  // the record, its temporary links, the counters when it was active, the blob once nothing else uses it,
  // and the event "file.delete". Gives the record as it was before.
  Result<File> Delete(std::uint64_t userID, std::uint64_t id, bool isAdmin, bool permanent);
  // Takes the file out of the recycle bin when its project and its owner have room for it again.
  Status Restore(std::uint64_t userID, std::uint64_t id, bool isAdmin);
  // Erases for good every file that went into the recycle bin more than `days` days ago, each logged as
  // an erasure in the system log; gives how many went.
  std::size_t PurgeTrash(std::int64_t days);
  // Erases records whose project no longer exists, as erasing a file does (reported only, without
  // `repair`); gives how many there were.
  std::size_t EraseOrphans(bool repair);

  // ---- temporary links (temp_link.cpp) ----

  // A link to an active file of the caller's (or any, for an administrator), valid for expiresIn seconds
  // (0 or less: the setting "temp_link_max_age"), at most seven days. An empty password makes a link
  // without one; maxCount 0 or less never runs out.
  Result<TempLink> CreateTempLink(std::uint64_t userID, std::uint64_t fileID, bool isAdmin,
                                  const std::string& password, std::int64_t maxCount, std::int64_t expiresIn);
  // The file behind a usable link, its content open; the use is counted by StartDownload. Checks in this
  // order: the link exists and has not expired or run out (ErrLinkExpired; a link that ran out still
  // serves the rest of a download, `continuing`, to the client whose download used it up within the
  // hour), the password (ErrLinkPassword), the file is active (ErrNotFound), the blob opens ("文件读取失败").
  Result<OpenedFile> ResolveTempLink(const std::string& token, const std::string& password,
                                     const std::string& clientIP, bool continuing);

  // The setting parsed by its leading decimal integer; `def` when missing, unreadable or not positive.
  std::int64_t settingInt(const std::string& key, std::int64_t def);
  // Whether the file name's extension is in the comma-separated list ("*" or an empty list allows all).
  static bool checkTypeAllowed(std::string_view filename, std::string_view allowed);
  // The stored name of an upload: the cleaned virtual folder, "/", and the last segment of the client's
  // name (a drive designation such as "C:" dropped; "unnamed" when nothing usable remains).
  static std::string storedFilename(std::string_view virtualPath, std::string_view clientFilename);
  // The type recorded for an upload: the part's own type unless it is empty or
  // "application/octet-stream", in which case the base name's extension decides when it is known. A
  // part's type that is not a well-formed media type counts as "application/octet-stream".
  static std::string mimeTypeOf(std::string_view baseName, std::string_view partType);

 private:
  // The stored path for a staged content, under the blob store's lock of its MD5: the blob of records with
  // the same MD5 and SHA-256 when it is on disk, else the content moved into a blob of its own.
  // `placed` tells whether the content was moved into a new blob.
  Result<std::string> placeContent(const StagedUpload& part, bool& placed);
  // Opens the record's blob for reading; the error carries the system's reason.
  Result<std::unique_ptr<ContentReader>> openBlob(const File& file);
  // Erases a record for good, with everything that hangs on it.
  Status erase(const File& file);
  // Erases the user's oldest files in the recycle bin until what is left there fits within the user's
  // storage limit: the recycle bin is storage too.
  void boundTrash(std::uint64_t userID);
  // ErrFileTypeDenied unless the setting "allowed_file_types" allows the name's extension.
  Status checkType(std::string_view clientFilename);
  // The checks of an upload or copy that need no content, and the record they would write.
  Result<File> prepareRecord(std::uint64_t userID, std::uint64_t projectID, const UploadForm& form,
                             std::string_view clientFilename, std::string_view contentType, std::int64_t size,
                             std::int64_t sizeLimit, std::string& badName);
  // Writes the record in one job with its quotas, the replacement of its key, its traffic entry and
  // `alongside`. The owners of what the key named before, now in their recycle bins, are added to
  // `trashedBy`: the caller bounds those bins (boundTrash) once it holds no blob lock, since bounding erases
  // blobs under their own locks, and one of them may be the lock the caller holds.
  Status commitRecord(File& file, const std::string& badName, bool placedBlob, const UploadForm& form,
                      bool countTraffic, const std::function<void(const File&)>& alongside,
                      std::vector<std::uint64_t>& trashedBy, const std::function<Status()>& release = {});
  // The event "file.upload" and the system-log entry of a new file.
  void announceUpload(const File& file);

  std::shared_ptr<repository::FileRepo> fileRepo;
  std::shared_ptr<repository::ProjectRepo> projectRepo;
  std::shared_ptr<repository::UserRepo> userRepo;
  std::shared_ptr<repository::SettingRepo> settingRepo;
  std::shared_ptr<repository::TrafficRepo> trafficRepo;
  std::shared_ptr<BlobStore> blobs;
  std::shared_ptr<WebhookService> webhooks;
  std::shared_ptr<SystemLogWriter> sysLog;
  std::shared_ptr<repository::TempLinkRepo> tempLinkRepo;
  RecentDownloads recent;
  std::mutex trashMu;  // one bound of a recycle bin at a time, so two never erase past the limit together
};

}  // namespace corvessa::service
