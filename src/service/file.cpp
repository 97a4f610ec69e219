#include "service/file.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <mutex>

#include "apperr/apperr.hpp"
#include "service/system_log.hpp"
#include "service/webhook.hpp"
#include "utils/mime.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace corvessa::service {
using namespace corvessa::repository;
namespace {

constexpr std::int8_t kProjectEnabled = 1;
constexpr std::int8_t kVisibilityPrivate = 1;
constexpr std::int8_t kVisibilityPublic = 2;

bool HasControl(std::string_view s) {
  return std::ranges::any_of(s, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool IsCleanName(std::string_view s) { return !HasControl(s) && IsUTF8(s); }

// Whether the active files under a key are what its writer expects there.
Status CheckKeyCondition(const std::vector<File>& current, const KeyCondition& condition) {
  if (condition.absent && !current.empty()) return Err(ErrPreconditionFailed);
  if (condition.entityTag) {
    if (current.empty()) return Err(apperr::ErrNotFound);
    const std::string_view want = Unquoted(*condition.entityTag);
    const bool matches = want == "*" || std::ranges::any_of(current, [&](const File& f) {
                           return condition.tagOf && Unquoted(condition.tagOf(f)) == want;
                         });
    if (!matches) return Err(ErrPreconditionFailed);
  }
  return {};
}

bool IsDriveLetter(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

// The last segment of a cleaned client file name without a leading drive designation ("C:a.txt" is
// "a.txt"); "unnamed" when nothing usable is left.
std::string BaseNameOf(std::string_view clientFilename) {
  const std::string cleaned = SanitizePath(clientFilename);
  std::string_view base = BaseName(cleaned);
  if (IsDriveLetter(base)) base.remove_prefix(2);
  if (base.empty() || base == "." || base == "/" || base == "..") return "unnamed";
  return std::string(base);
}

}  // namespace

Result<std::uint64_t> strconvUint(std::string_view text) {
  if (text.empty()) return Err("empty");
  const auto v = ParseUint64(text);
  if (!v) return Err("invalid");
  return *v;
}

const Error ErrPreconditionFailed{ErrorKind::Business, "the key does not name what the write expects",
                                  &ErrPreconditionFailed};

// ---- FileService ----

FileService::FileService(std::shared_ptr<FileRepo> fileRepo, std::shared_ptr<ProjectRepo> projectRepo,
                         std::shared_ptr<UserRepo> userRepo, std::shared_ptr<SettingRepo> settingRepo,
                         std::shared_ptr<TrafficRepo> trafficRepo, std::shared_ptr<BlobStore> blobs,
                         std::shared_ptr<WebhookService> webhooks, std::shared_ptr<SystemLogWriter> sysLog,
                         std::shared_ptr<TempLinkRepo> tempLinkRepo)
    : fileRepo(std::move(fileRepo)),
      projectRepo(std::move(projectRepo)),
      userRepo(std::move(userRepo)),
      settingRepo(std::move(settingRepo)),
      trafficRepo(std::move(trafficRepo)),
      blobs(std::move(blobs)),
      webhooks(std::move(webhooks)),
      sysLog(std::move(sysLog)),
      tempLinkRepo(tempLinkRepo ? std::move(tempLinkRepo) : std::make_shared<TempLinkRepo>(this->fileRepo->DB)) {}

std::int64_t FileService::MaxFileSize() { return settingInt("max_file_size", kDefaultMaxFileSize); }

std::int64_t FileService::settingInt(const std::string& key, std::int64_t def) {
  return settingRepo->PositiveInt(key, def);
}

bool FileService::checkTypeAllowed(std::string_view filename, std::string_view allowed) {
  allowed = TrimSpace(allowed);
  if (allowed.empty() || allowed == "*") return true;
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos || filename.find_first_of("/\\", dot) != std::string_view::npos) return true;
  const std::string ext = AsciiLower(filename.substr(dot + 1));
  if (ext.empty()) return true;
  for (;;) {
    const auto comma = allowed.find(',');
    std::string_view item = allowed.substr(0, comma);
    // The dot goes before the blanks: " .png" keeps its dot and never matches.
    if (item.starts_with('.')) item.remove_prefix(1);
    const std::string normalised = AsciiLower(TrimSpace(item));
    if (normalised == "*" || normalised == ext) return true;
    if (comma == std::string_view::npos) break;
    allowed.remove_prefix(comma + 1);
  }
  return false;
}

std::string FileService::storedFilename(std::string_view virtualPath, std::string_view clientFilename) {
  const std::string folder = SanitizePath(virtualPath);
  const std::string base = BaseNameOf(clientFilename);
  return folder.empty() ? base : folder + "/" + base;
}

std::string FileService::mimeTypeOf(std::string_view baseName, std::string_view partType) {
  // What the client sent goes out again in download headers: anything but a well-formed media type is
  // no type at all.
  if (!partType.empty() && !IsMediaType(partType)) partType = kOctetStream;
  if (!partType.empty() && partType != kOctetStream) return std::string(partType);
  const auto dot = baseName.rfind('.');
  if (dot == std::string_view::npos) return std::string(partType);
  std::string byExtension = ContentTypeByExtension(baseName.substr(dot));
  return byExtension.empty() ? std::string(partType) : byExtension;
}

Result<std::uint64_t> FileService::CheckUploadTarget(std::uint64_t userID, std::uint64_t projectID) {
  if (projectID == 0) return Err("缺少项目ID");
  auto project = projectRepo->FindByID(projectID);
  // Administrators get no exception: uploads go only into one's own projects.
  if (!project || project->UserID != userID) return Err(apperr::ErrForbidden);
  if (project->Status != kProjectEnabled) return Err("项目已被禁用");
  return projectID;
}

Status FileService::checkType(std::string_view clientFilename) {
  auto allowed = settingRepo->GetValue("allowed_file_types");
  if (!checkTypeAllowed(clientFilename, allowed ? *allowed : std::string("*"))) return Err(apperr::ErrFileTypeDenied);
  return {};
}

Status FileService::CheckUploadRequest(std::uint64_t userID, std::uint64_t projectID, const UploadForm& form,
                                       std::string_view clientFilename) {
  if (auto target = CheckUploadTarget(userID, projectID); !target) return Err(target.error());
  if (auto st = checkType(clientFilename); !st) return st;
  if (!form.ObjectKey || !form.Condition) return {};
  std::vector<File> current;
  auto file = fileRepo->FindActiveByKey(projectID, *form.ObjectKey);
  if (file) {
    current.push_back(std::move(*file));
  } else if (!file.error().IsNotFound()) {
    return Err(file.error());
  }
  return CheckKeyCondition(current, *form.Condition);
}

Result<std::string> FileService::placeContent(const StagedUpload& part, bool& placed) {
  const std::string& md5 = part.MD5();
  const std::string& sha256 = part.SHA256();
  auto known = fileRepo->BlobsByMD5(md5);
  if (!known) return Err(known.error());
  const std::string primary = BlobStore::StoredPathOf(md5);
  // The MD5's own path is spoken for once records of some other (or unknown) content point to it.
  bool primaryTaken = false;
  for (const StoredBlob& blob : *known) {
    const bool present = blobs->Exists(blob.StoredPath);
    if (present && blob.SHA256 == sha256) return blob.StoredPath;
    if (present && blob.SHA256.empty()) {
      // Stored before the SHA-256 was kept: the blob itself tells whether it holds this content, and its
      // records learn the answer so the blob is read only once.
      if (auto actual = blobs->SHA256Of(blob.StoredPath); actual && *actual == sha256) {
        (void)fileRepo->FillSHA256(blob.StoredPath, sha256);
        return blob.StoredPath;
      }
    }
    if (blob.StoredPath == primary && blob.SHA256 != sha256) primaryTaken = true;
  }
  const std::string target = primaryTaken ? BlobStore::StoredPathOf(md5, sha256) : primary;
  if (auto st = blobs->Put(target, part.TempPath()); !st) return Err(st.error());
  placed = true;
  return target;
}

std::string FileService::FilenameOfKey(std::string_view key) {
  const auto slash = key.rfind('/');
  if (slash == std::string_view::npos) return storedFilename("", key);
  return storedFilename(key.substr(0, slash), key.substr(slash + 1));
}

Result<File> FileService::prepareRecord(std::uint64_t userID, std::uint64_t projectID, const UploadForm& form,
                                        std::string_view clientFilename, std::string_view contentType,
                                        std::int64_t size, std::int64_t sizeLimit, std::string& badName) {
  auto target = CheckUploadTarget(userID, projectID);
  if (!target) return Err(target.error());
  if (size > sizeLimit) return Err(apperr::ErrFileTooLarge);

  if (auto st = checkType(clientFilename); !st) return Err(st.error());

  // Names go into JSON answers and headers as they are: only well-formed text without control bytes. A
  // refused quota is reported first.
  badName.clear();
  if (!IsCleanName(clientFilename)) badName = "文件名包含非法字符";
  else if (!IsCleanName(form.Path)) badName = "路径包含非法字符";
  else if (form.ObjectKey && !IsCleanName(*form.ObjectKey)) badName = "文件名包含非法字符";

  File file;
  file.ProjectID = *target;
  file.UserID = userID;
  file.Size = size;
  file.Visibility = (form.Visibility == "2" || form.Visibility == "public") ? kVisibilityPublic : kVisibilityPrivate;
  file.DownloadCount = 0;
  file.Status = kFileActive;
  if (badName.empty()) {
    file.Filename = form.ObjectKey ? FilenameOfKey(*form.ObjectKey) : storedFilename(form.Path, clientFilename);
    file.MimeType = mimeTypeOf(BaseNameOf(clientFilename), contentType);
    if (form.ObjectKey) file.ObjectKey = *form.ObjectKey;
    file.ObjectMeta = form.ObjectMeta;
  }
  return file;
}

Status FileService::commitRecord(File& file, const std::string& badName, bool placedBlob, const UploadForm& form,
                                 bool countTraffic, const std::function<void(const File&)>& alongside,
                                 std::vector<std::uint64_t>& trashedBy, const std::function<Status()>& release) {
  TrafficLog traffic;
  traffic.UserID = file.UserID;
  traffic.ProjectID = file.ProjectID;
  traffic.Type = kTrafficUpload;
  traffic.Size = file.Size;
  traffic.IP = form.ClientIP;
  traffic.CreatedAt = Now();

  // Checking a quota and raising its counter is one statement, so that two uploads cannot both pass the
  // check on the same free space; the quotas, the record and its traffic are one write, all or nothing.
  // What the key named before goes to the recycle bin first, so that the space it frees counts; a write
  // that expects something else there goes no further.
  std::vector<std::uint64_t> replacedOwners;
  auto st = fileRepo->DB->Atomically([&]() -> Status {
    if (release)
      if (auto st = release(); !st) return st;
    if (badName.empty() && !file.ObjectKey.empty()) {
      auto replaced = fileRepo->ActiveIDsByKey(file.ProjectID, file.ObjectKey);
      if (!replaced) return Err(replaced.error());
      std::vector<File> current;
      for (const std::uint64_t id : *replaced) {
        auto old = fileRepo->FindByID(id);
        if (!old) return Err(old.error());
        current.push_back(std::move(*old));
      }
      if (form.Condition)
        if (auto held = CheckKeyCondition(current, *form.Condition); !held) return held;
      for (const File& old : current) {
        auto moved = fileRepo->SoftDelete(old.ID);
        if (!moved) return Err(moved.error());
        if (!*moved) continue;
        (void)projectRepo->UpdateStorageUsed(old.ProjectID, -old.Size);
        (void)userRepo->UpdateStorageUsed(old.UserID, -old.Size);
        replacedOwners.push_back(old.UserID);
      }
    }
    auto projectRoom = projectRepo->AddStorageWithinLimit(file.ProjectID, file.Size);
    if (!projectRoom) return Err(projectRoom.error());
    if (!*projectRoom) {
      // A project deleted after the first checks went in a write before this one: the upload goes nowhere.
      auto exists = projectRepo->ExistsForWrite(file.ProjectID);
      if (exists && !*exists) return Err(apperr::ErrForbidden);
      return Err(apperr::ErrQuotaExceeded);
    }
    if (auto user = userRepo->FindByID(file.UserID); !user) return Err(apperr::ErrNotFound);
    auto userRoom = userRepo->AddStorageWithinLimit(file.UserID, file.Size);
    if (!userRoom) return Err(userRoom.error());
    if (!*userRoom) return Err(apperr::ErrQuotaExceeded);
    if (!badName.empty()) return Err(badName);
    // A new blob is on disk before the record naming it is committed: one sync for the whole batch.
    if (placedBlob) (void)fileRepo->DB->SyncBeforeCommit();
    if (auto st = fileRepo->Create(file); !st) return st;
    if (countTraffic) {
      traffic.FileID = file.ID;
      (void)trafficRepo->Create(traffic);
    }
    if (alongside) alongside(file);
    return {};
  });
  if (st) trashedBy.insert(trashedBy.end(), replacedOwners.begin(), replacedOwners.end());
  return st;
}

Result<File> FileService::Upload(std::uint64_t userID, std::uint64_t projectID, const UploadForm& form,
                                 StagedUpload& part, const std::function<void(const File&)>& alongside,
                                 const std::function<Status()>& release) {
  std::string badName;
  auto prepared = prepareRecord(userID, projectID, form, part.ClientFilename(), part.ContentType(), part.Size(),
                                part.KeepLimit(), badName);
  if (!prepared) return prepared;
  if (!part.Finished()) return Err("上传内容不完整");
  File file = std::move(*prepared);
  const std::string& md5 = part.MD5();
  file.MD5 = md5;
  file.SHA256 = part.SHA256();

  Status recorded;
  std::vector<std::uint64_t> trashedBy;
  {
    // Held until the record exists, so an erase of this digest cannot slip in between the check that the
    // blob is there and the record that relies on it. Stored paths always derive from the digest.
    const auto lock = blobs->Lock(BlobStore::StoredPathOf(md5));
    bool placed = false;
    if (badName.empty()) {
      auto stored = placeContent(part, placed);
      if (!stored) return Err(stored.error());
      file.StoredPath = std::move(*stored);
    }
    recorded = commitRecord(file, badName, placed, form, true, alongside, trashedBy, release);
  }
  for (const std::uint64_t owner : trashedBy) boundTrash(owner);
  if (!recorded) {
    // A blob placed for this upload alone goes again; one that other records use stays.
    if (!file.StoredPath.empty()) blobs->RemoveUnreferenced({file.StoredPath}, *fileRepo);
    return Err(recorded.error());
  }
  announceUpload(file);
  return file;
}

Result<File> FileService::Copy(std::uint64_t userID, const File& source, std::uint64_t projectID,
                               const UploadForm& form, std::string_view contentType,
                               const std::function<void(const File&)>& alongside) {
  const std::string base = form.ObjectKey ? BaseNameOf(FilenameOfKey(*form.ObjectKey)) : BaseNameOf(source.Filename);
  std::string badName;
  auto prepared = prepareRecord(userID, projectID, form, base, contentType, source.Size, MaxFileSize(), badName);
  if (!prepared) return prepared;
  File file = std::move(*prepared);
  file.MD5 = source.MD5;
  file.SHA256 = source.SHA256;
  file.StoredPath = source.StoredPath;
  Status recorded;
  std::vector<std::uint64_t> trashedBy;
  {
    // The blob must still be there when the record that shares it is written.
    const auto lock = blobs->Lock(BlobStore::StoredPathOf(source.MD5));
    if (!blobs->Exists(source.StoredPath)) return Err(std::string(kReadFailed));
    recorded = commitRecord(file, badName, false, form, false, alongside, trashedBy);
  }
  for (const std::uint64_t owner : trashedBy) boundTrash(owner);
  if (!recorded) return Err(recorded.error());
  announceUpload(file);
  return file;
}

void FileService::announceUpload(const File& file) {
  if (webhooks) {
    boost::json::object data;
    data["file_id"] = file.ID;
    data["filename"] = file.Filename;
    data["size"] = file.Size;
    data["md5"] = file.MD5;
    data["project_id"] = file.ProjectID;
    webhooks->Dispatch(file.UserID, file.ProjectID, kEventFileUpload, data);
  }
  sysLog->Info("storage", "用户#%d 上传文件 %s (%d字节)", file.UserID, file.Filename, file.Size);
}

}  // namespace corvessa::service
