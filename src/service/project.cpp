#include "service/project.hpp"

#include <set>
#include <vector>

#include "apperr/apperr.hpp"
#include "service/file.hpp"
#include "service/multipart.hpp"
#include "utils/text.hpp"

namespace corvessa::service {
using namespace corvessa::config;
using namespace corvessa::repository;

ProjectService::ProjectService(const Config& c, std::shared_ptr<ProjectRepo> projects,
                               std::shared_ptr<FileRepo> files, std::shared_ptr<TempLinkRepo> links,
                               std::shared_ptr<UserRepo> users, std::shared_ptr<SettingRepo> settings,
                               std::shared_ptr<BlobStore> blobStore, std::shared_ptr<MultipartService> parts)
    : cfg(c),
      projectRepo(std::move(projects)),
      fileRepo(std::move(files)),
      tempLinkRepo(std::move(links)),
      userRepo(std::move(users)),
      settingRepo(std::move(settings)),
      blobs(std::move(blobStore)),
      multipart(std::move(parts)) {}

std::int64_t ProjectService::defaultLimit() {
  return settingRepo->PositiveInt("default_project_limit", kDefaultProjectLimit);
}

Result<Project> ProjectService::Create(std::uint64_t userID, const std::string& name, const std::string& description,
                                       std::int64_t storageLimit) {
  if (name.empty() || CountChars(name) > kMaxProjectNameChars) return Err("项目名称不能为空且不超过100字符");
  // A failed lookup lets the insert go ahead: the unique index over owner and name still stands guard.
  if (projectRepo->FindByName(userID, name)) return Err(apperr::ErrProjectExists);
  Project p;
  p.UserID = userID;
  p.Name = name;
  p.Description = description;
  p.StorageLimit = storageLimit > 0 ? storageLimit : defaultLimit();
  p.Status = 1;
  p.StorageUsed = 0;
  if (auto st = projectRepo->Create(p); !st) return Err(st.error());
  return p;
}

Result<Project> ProjectService::Get(std::uint64_t userID, std::uint64_t id, bool isAdmin) {
  auto p = projectRepo->FindByID(id);
  if (!p) return Err(apperr::ErrNotFound);
  if (!isAdmin && p->UserID != userID) return Err(apperr::ErrForbidden);
  return p;
}

Result<Page<Project>> ProjectService::List(std::uint64_t userID, const std::string& keyword, bool all,
                                           std::int64_t page, std::int64_t pageSize) {
  return projectRepo->List(userID, keyword, all, page, pageSize);
}

Result<Project> ProjectService::Update(std::uint64_t userID, std::uint64_t id, bool isAdmin, const std::string& name,
                                       const std::string& description, std::int64_t storageLimit) {
  auto p = Get(userID, id, isAdmin);
  if (!p) return p;
  if (!name.empty() && name != p->Name) {
    // The owner's namespace counts, not the caller's: an administrator renames within the owner's names.
    if (projectRepo->FindByName(p->UserID, name)) return Err(apperr::ErrProjectExists);
    p->Name = name;
  }
  if (!description.empty()) p->Description = description;
  if (storageLimit > 0) p->StorageLimit = storageLimit;
  if (auto st = projectRepo->Update(*p); !st) return Err(st.error());
  return p;
}

Result<Project> ProjectService::FindOwn(std::uint64_t userID, const std::string& name) {
  auto p = projectRepo->FindByName(userID, name);
  if (!p && p.error().IsNotFound()) return Err(apperr::ErrNotFound);
  return p;
}

Result<std::vector<Project>> ProjectService::ListOwn(std::uint64_t userID) { return projectRepo->ListByUser(userID); }

Result<bool> ProjectService::IsEmpty(std::uint64_t projectID) {
  auto active = fileRepo->StatsByProject(projectID);
  if (!active) return Err(active.error());
  return active->Count == 0;
}

Status ProjectService::Delete(std::uint64_t userID, std::uint64_t id, bool isAdmin) {
  auto p = Get(userID, id, isAdmin);
  if (!p) return Err(p.error());
  const std::uint64_t owner = p->UserID;

  // One write: the project's records (the recycle bin included) with their share links, its unfinished
  // uploads in parts, the owner's counter and the project row stand or fall together, and a reader never
  // sees the project half gone. An upload into the project committed before this write goes with it; one
  // after finds no project and is refused.
  std::set<std::string> storedPaths;
  std::vector<std::string> partPaths;
  auto st = projectRepo->DB->Atomically([&]() -> Status {
    auto files = fileRepo->DeleteAllOfProject(id);
    if (!files) return Err(files.error());
    // Trashed files left the owner's counter when they went to the recycle bin.
    std::int64_t activeBytes = 0;
    for (const File& f : *files) {
      if (f.Status == kFileActive) activeBytes += f.Size;
      if (!f.StoredPath.empty()) storedPaths.insert(f.StoredPath);
    }
    if (activeBytes != 0)
      if (auto st = userRepo->UpdateStorageUsed(owner, -activeBytes); !st) return st;
    if (multipart) {
      auto parts = multipart->DropAllOf(id);
      if (!parts) return Err(parts.error());
      partPaths = std::move(*parts);
    }
    return projectRepo->Delete(id);
  });
  if (!st) return st;
  blobs->RemoveUnreferenced(storedPaths, *fileRepo);
  for (const std::string& path : partPaths) (void)blobs->Remove(path);
  return {};
}

}  // namespace corvessa::service
