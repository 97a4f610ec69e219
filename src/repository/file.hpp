#pragma once
// Stored files, the temporary links that share them and the traffic they cause.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/records.hpp"
#include "repository/db.hpp"
#include "repository/system.hpp"

namespace corvessa::repository {

// What FileRepo::List selects. Zero and empty values do not filter, except Trashed, which always picks
// either the recycle bin or the active files.
struct FileListFilter {
  std::uint64_t UserID = 0;
  std::uint64_t ProjectID = 0;
  std::string Filename;  // substring of the name, matched with LIKE: its own % and _ act as wildcards
  std::string Prefix;    // virtual folder: the file named exactly so and everything below it
  bool Trashed = false;
  std::int8_t Visibility = 0;  // 1 or 2 filters; 0 or negative does not
  std::int64_t Page = 1;       // at least 1
  std::int64_t PageSize = 20;  // at least 1
};

// Number of files and the sum of their sizes in bytes.
struct FileStats {
  std::int64_t Count = 0;
  std::int64_t Size = 0;
};

// One calendar date (UTC, "YYYY-MM-DD") and traffic type with the bytes and entries of that day.
struct DailyTraffic {
  std::string Date;
  std::int64_t Type = 0;
  std::int64_t Size = 0;
  std::int64_t Count = 0;
};

// Bytes uploaded (type 1) and downloaded (type 2).
struct TrafficTotals {
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
};

// A blob that records point to, with the SHA-256 those records hold of its content (empty for records
// stored before the SHA-256 was kept).
struct StoredBlob {
  std::string StoredPath;
  std::string SHA256;
  friend bool operator==(const StoredBlob&, const StoredBlob&) = default;
};

class FileRepo {
 public:
  explicit FileRepo(std::shared_ptr<Database> db) : DB(std::move(db)) {}

  // Zero storage_type, visibility and status take their column defaults; the new id is written back.
  Status Create(File& file);
  // Without its project.
  Result<File> FindByID(std::uint64_t id);
  // Removes the row itself, not into the recycle bin. Gives the status the row had as it went, or nothing
  // when no row had that id: of two erasures of one file only one learns what it removed.
  Result<std::optional<std::int8_t>> Delete(std::uint64_t id);
  // Newest first, each file with its project (left empty when the project no longer exists).
  Result<Page<File>> List(const FileListFilter& filter);
  // Moves an active file into the recycle bin, stamping deleted_at and updated_at. False when no active
  // file had that id, so that of two concurrent moves only one goes on to lower the counters.
  Result<bool> SoftDelete(std::uint64_t id);
  // Takes a file out of the recycle bin. False when no file in the recycle bin had that id.
  Result<bool> Restore(std::uint64_t id);
  // Records of any status pointing at the blob, so a blob still held by a trashed record counts as used.
  Result<std::int64_t> CountByStoredPath(const std::string& storedPath);
  // The oldest record with that digest and a stored blob, of any status and any owner.
  Result<File> FindByMD5AndPath(const std::string& md5);
  // Each distinct blob, with the SHA-256 its records hold, among the records of any status with that MD5.
  Result<std::vector<StoredBlob>> BlobsByMD5(const std::string& md5);
  // Writes the SHA-256 into the records of the blob that hold none yet.
  Status FillSHA256(const std::string& storedPath, const std::string& sha256);
  // Every record of the project or user, any status, in the database's own order.
  Result<std::vector<File>> ListByProject(std::uint64_t projectID);
  Result<std::vector<File>> ListByUser(std::uint64_t userID);
  // The user's files in the recycle bin, the longest there first.
  Result<std::vector<File>> TrashedOfUser(std::uint64_t userID);
  // Every file moved into the recycle bin before `before`, the longest there first.
  Result<std::vector<File>> TrashedBefore(const Time& before);
  // Removes every record of the project (any status) with their share links, read and removed on the
  // writer's connection so that a record written earlier in the same batch goes too; gives the records
  // removed.
  Result<std::vector<File>> DeleteAllOfProject(std::uint64_t projectID);
  // Records of any status whose project no longer exists.
  Result<std::vector<File>> WithoutProject();
  // Active files only.
  Result<FileStats> StatsByProject(std::uint64_t projectID);
  Result<FileStats> StatsByUser(std::uint64_t userID);
  // Adds one in the database itself; updated_at stays.
  Status IncrDownloadCount(std::uint64_t id);

  // ---- by S3 key ----
  // The newest active file of the project under that key.
  Result<File> FindActiveByKey(std::uint64_t projectID, const std::string& key);
  // The ids of every active file of the project under that key.
  Result<std::vector<std::uint64_t>> ActiveIDsByKey(std::uint64_t projectID, const std::string& key);
  // Active files of the project in the byte order of their keys, from the first key after `after` that
  // starts with `prefix`; of several files under one key only the newest. At most `limit`.
  Result<std::vector<File>> ListByKey(std::uint64_t projectID, const std::string& prefix, const std::string& after,
                                      std::int64_t limit);

  std::shared_ptr<Database> DB;
};

// A share link with the file it opens; no file when it is gone.
struct LinkedFile {
  TempLink link;
  std::optional<File> file;
};

class TempLinkRepo {
 public:
  explicit TempLinkRepo(std::shared_ptr<Database> db) : DB(std::move(db)) {}

  Status Create(TempLink& link);
  Result<TempLink> FindByToken(const std::string& token);
  // Counts one use, checked against max_count and written in one statement, so that parallel uses can
  // never pass the limit together. False when the link is used up (or there is no such link); a
  // max_count of 0 or less never runs out.
  Result<bool> IncrUsed(std::uint64_t id);
  // Every link of the file.
  Status DeleteByFile(std::uint64_t fileID);

  // A page of links with their files, newest first: the user's, or every user's when userID is 0.
  Result<Page<LinkedFile>> List(std::uint64_t userID, std::int64_t page, std::int64_t pageSize);
  Result<TempLink> FindByID(std::uint64_t id);
  // Removes the link; false when there was none left to remove.
  Result<bool> Delete(std::uint64_t id);

  std::shared_ptr<Database> DB;
};

class TrafficRepo {
 public:
  explicit TrafficRepo(std::shared_ptr<Database> db) : DB(std::move(db)) {}

  // Stores the entry as given; created_at is set only when it is zero.
  Status Create(TrafficLog& entry);
  Status SetSize(std::uint64_t id, std::int64_t size);
  // One row per date and type with entries, from the calendar date `days` days back onwards (days at least
  // 1), latest date first; the order of the two types within a date is not fixed.
  Result<std::vector<DailyTraffic>> DailyStats(std::uint64_t userID, std::int64_t days);
  // The user's bytes by type over the same window, or over all time when days is 0 or less. Types other
  // than upload and download are ignored.
  Result<TrafficTotals> SumByUser(std::uint64_t userID, std::int64_t days);

  std::shared_ptr<Database> DB;
};

}  // namespace corvessa::repository
