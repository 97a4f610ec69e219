// Stored files after their upload: reading, downloading, the recycle bin and erasure.
#include <algorithm>
#include <boost/json/object.hpp>

#include <set>
#include <utility>

#include "apperr/apperr.hpp"
#include "service/file.hpp"
#include "service/system_log.hpp"
#include "service/webhook.hpp"
#include "utils/time.hpp"

namespace corvessa::service {
using namespace corvessa::repository;
namespace {

constexpr std::int64_t kDefaultPageSize = 20;

}  // namespace

// ---- FileService ----

Result<std::unique_ptr<ContentReader>> FileService::openBlob(const File& file) { return blobs->Open(file.StoredPath); }

Result<File> FileService::GetInfo(std::uint64_t userID, std::uint64_t id, bool isAdmin) {
  auto file = fileRepo->FindByID(id);
  if (!file) return Err(apperr::ErrNotFound);
  if (!isAdmin && file->UserID != userID) return Err(apperr::ErrForbidden);
  return file;
}

Result<Page<File>> FileService::List(std::uint64_t userID, bool isAdmin, FileListFilter filter) {
  if (!isAdmin) filter.UserID = userID;
  if (filter.Page <= 0) filter.Page = 1;
  if (filter.PageSize <= 0) filter.PageSize = kDefaultPageSize;
  return fileRepo->List(filter);
}

Result<File> FileService::FindByKey(std::uint64_t projectID, const std::string& key) {
  auto file = fileRepo->FindActiveByKey(projectID, key);
  if (!file && file.error().IsNotFound()) return Err(apperr::ErrNotFound);
  return file;
}

Result<std::vector<File>> FileService::ListByKey(std::uint64_t projectID, const std::string& prefix,
                                                 const std::string& after, std::int64_t limit) {
  return fileRepo->ListByKey(projectID, prefix, after, limit);
}

Result<std::vector<File>> FileService::TrashKey(std::uint64_t userID, std::uint64_t projectID, const std::string& key) {
  auto ids = fileRepo->ActiveIDsByKey(projectID, key);
  if (!ids) return Err(ids.error());
  std::vector<File> trashed;
  for (const std::uint64_t id : *ids) {
    auto removed = Delete(userID, id, false, false);
    if (!removed) {
      // Someone else moved it first: it is gone all the same.
      if (removed.error().Is(apperr::ErrFileDeleted) || removed.error().Is(apperr::ErrNotFound)) continue;
      return Err(removed.error());
    }
    trashed.push_back(std::move(*removed));
  }
  return trashed;
}

Result<OpenedFile> FileService::Open(std::uint64_t userID, std::uint64_t id, bool isAdmin) {
  auto file = GetInfo(userID, id, isAdmin);
  if (!file) return Err(file.error());
  if (file->Status != kFileActive) return Err(apperr::ErrFileDeleted);
  auto content = openBlob(*file);
  if (!content) {
    // An erasure that ran between the lookup and the open took the bytes with it: the file is gone, which
    // is what the caller is told, not a failure of the storage.
    auto again = fileRepo->FindByID(id);
    if (!again && again.error().IsNotFound()) return Err(apperr::ErrNotFound);
    if (again && again->Status != kFileActive) return Err(apperr::ErrFileDeleted);
    sysLog->Error("storage", "打开文件失败 path=%s err=%v", blobs->Where(file->StoredPath), content.error());
    return Err(std::string(kReadFailed));
  }
  return OpenedFile{std::move(*file), std::move(*content)};
}

Result<bool> FileService::StartDownload(const OpenedFile& opened, const std::string& clientIP,
                                        std::uint64_t firstByte, std::uint64_t length,
                                        const std::function<void()>& alongside) {
  const File& file = opened.file;
  const RecentDownloads::Key key{opened.linkID != 0, opened.linkID != 0 ? opened.linkID : file.ID, clientIP};
  if (firstByte > 0 && recent.Ride(key, length)) return false;
  TrafficLog traffic;
  traffic.UserID = file.UserID;
  traffic.ProjectID = file.ProjectID;
  traffic.FileID = file.ID;
  traffic.Type = kTrafficDownload;
  // A download is the file, however it is fetched: in ranges, in parallel pieces, or cut off early.
  traffic.Size = file.Size;
  traffic.IP = clientIP;
  traffic.CreatedAt = Now();
  // The link's use, the download counter, the traffic entry and what goes alongside are one write.
  auto counted = fileRepo->DB->Atomically([&]() -> Status {
    // Several uses may have passed the link's check at once; the count decides which of them fit under the
    // limit. A failure to count lets the use through rather than refuse a valid link.
    if (opened.linkID != 0) {
      auto used = tempLinkRepo->IncrUsed(opened.linkID);
      if (used && !*used) return Err(apperr::ErrLinkExpired);
    }
    (void)fileRepo->IncrDownloadCount(file.ID);
    (void)trafficRepo->Create(traffic);
    if (alongside) alongside();
    return {};
  });
  if (!counted && counted.error().Is(apperr::ErrLinkExpired)) return Err(counted.error());
  // What rides on this download afterwards: at most one more copy, enough to finish or resume it.
  recent.Remember(key, file.Size > 0 ? static_cast<std::uint64_t>(file.Size) : 0);
  return true;
}

Status FileService::erase(const File& file) {
  auto st = fileRepo->DB->Atomically([&]() -> Status {
    auto removed = fileRepo->Delete(file.ID);
    if (!removed) return Err(removed.error());
    // Someone else erased it a moment ago and has done the rest.
    if (!*removed) return Err(apperr::ErrNotFound);
    (void)tempLinkRepo->DeleteByFile(file.ID);
    // The status the row had when it went: a file that reached the recycle bin meanwhile has already given
    // its bytes back.
    if (**removed == kFileActive) {
      (void)projectRepo->UpdateStorageUsed(file.ProjectID, -file.Size);
      (void)userRepo->UpdateStorageUsed(file.UserID, -file.Size);
    }
    return {};
  });
  if (!st) return st;
  blobs->RemoveUnreferenced({file.StoredPath}, *fileRepo);

  if (webhooks) {
    boost::json::object data;
    data["file_id"] = file.ID;
    data["filename"] = file.Filename;
    data["permanent"] = true;
    webhooks->Dispatch(file.UserID, file.ProjectID, kEventFileDelete, data);
  }
  return {};
}

Result<File> FileService::Delete(std::uint64_t userID, std::uint64_t id, bool isAdmin, bool permanent) {
  auto file = GetInfo(userID, id, isAdmin);
  if (!file) return file;
  if (permanent) {
    if (auto st = erase(*file); !st) return Err(st.error());
    return file;
  }

  if (file->Status == kFileTrashed) return Err(apperr::ErrFileDeleted);
  auto st = fileRepo->DB->Atomically([&]() -> Status {
    auto moved = fileRepo->SoftDelete(id);
    if (!moved) return Err(moved.error());
    // Only the request that actually moved the file lowers the counters.
    if (!*moved) return Err(fileRepo->FindByID(id) ? apperr::ErrFileDeleted : apperr::ErrNotFound);
    (void)projectRepo->UpdateStorageUsed(file->ProjectID, -file->Size);
    (void)userRepo->UpdateStorageUsed(file->UserID, -file->Size);
    return {};
  });
  if (!st) return Err(st.error());
  boundTrash(file->UserID);
  return file;
}

void FileService::boundTrash(std::uint64_t userID) {
  std::lock_guard lock(trashMu);
  auto user = userRepo->FindByID(userID);
  if (!user) return;
  auto trashed = fileRepo->TrashedOfUser(userID);
  if (!trashed) return;
  std::int64_t total = 0;
  for (const File& f : *trashed) total += f.Size;
  for (const File& f : *trashed) {
    if (total <= user->StorageLimit) break;
    total -= f.Size;
    if (!erase(f)) continue;
    sysLog->Info("storage", "回收站超出用户#%d 的存储上限，永久删除最早的文件 %s (%d字节)", userID, f.Filename, f.Size);
  }
}

std::size_t FileService::PurgeTrash(std::int64_t days) {
  Time before = Now();
  before.sec -= days * 24 * 3600;
  auto old = fileRepo->TrashedBefore(before);
  if (!old) return 0;
  std::size_t erased = 0;
  for (const File& f : *old) {
    if (!erase(f)) continue;
    ++erased;
    sysLog->Info("storage", "回收站文件超过%d天，永久删除用户#%d 的文件 %s (%d字节)", days, f.UserID, f.Filename, f.Size);
  }
  return erased;
}

std::size_t FileService::EraseOrphans(bool repair) {
  auto orphans = fileRepo->WithoutProject();
  if (!orphans) return 0;
  if (repair)
    for (const File& f : *orphans) (void)erase(f);
  return orphans->size();
}

Status FileService::Restore(std::uint64_t userID, std::uint64_t id, bool isAdmin) {
  auto file = GetInfo(userID, id, isAdmin);
  if (!file) return Err(file.error());
  if (file->Status != kFileTrashed) return Err("文件不在回收站中");

  // Checking a quota and raising its counter is one statement, as for uploads, so a restore and an upload
  // cannot both take the last free bytes; the counters and the record change together. A project or owner
  // that cannot be read is not checked.
  const auto charge = [&](auto& repo, std::uint64_t ownerID) -> Status {
    if (!repo.FindByID(ownerID)) {
      (void)repo.UpdateStorageUsed(ownerID, file->Size);
      return {};
    }
    auto room = repo.AddStorageWithinLimit(ownerID, file->Size);
    if (!room) return Err(room.error());
    if (!*room) return Err(apperr::ErrQuotaExceeded);
    return {};
  };
  return fileRepo->DB->Atomically([&]() -> Status {
    if (auto st = charge(*projectRepo, file->ProjectID); !st) return st;
    if (auto st = charge(*userRepo, file->UserID); !st) return st;
    auto restored = fileRepo->Restore(id);
    if (!restored) return Err(restored.error());
    if (!*restored) return Err(fileRepo->FindByID(id) ? MakeError("文件不在回收站中") : apperr::ErrNotFound);
    return {};
  });
}

}  // namespace corvessa::service
