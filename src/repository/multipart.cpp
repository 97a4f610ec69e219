#include "repository/multipart.hpp"

#include "repository/orm.hpp"

namespace corvessa::repository {

Status MultipartRepo::Create(MultipartUpload& upload) { return orm::Insert(*DB, upload); }

Result<MultipartUpload> MultipartRepo::FindByUploadID(const std::string& uploadID) {
  return orm::First<MultipartUpload>(*DB, "upload_id = ?", {uploadID});
}

Result<std::vector<MultipartUpload>> MultipartRepo::ListByProject(std::uint64_t projectID, const std::string& prefix,
                                                                  const std::string& afterKey,
                                                                  const std::string& afterUploadID,
                                                                  std::int64_t limit) {
  orm::Query q{"project_id = ? AND (object_key > ? OR (object_key = ? AND upload_id > ?))",
               {projectID, afterKey, afterKey, afterUploadID},
               "object_key ASC, upload_id ASC",
               limit};
  if (!prefix.empty()) {
    // substr rather than LIKE, whose wildcards a prefix may hold.
    q.where += " AND substr(object_key, 1, ?) = ?";
    q.args.emplace_back(static_cast<std::int64_t>(prefix.size()));
    q.args.emplace_back(prefix);
  }
  return orm::Find<MultipartUpload>(*DB, q);
}

Result<std::vector<MultipartUpload>> MultipartRepo::ListBegunBefore(const Time& before) {
  return orm::Find<MultipartUpload>(*DB, {"created_at < ?", {before}, "id ASC"});
}

Result<std::vector<MultipartUpload>> MultipartRepo::ListAllOfProject(std::uint64_t projectID) {
  return orm::Find<MultipartUpload>(*DB, {"project_id = ?", {projectID}, "id ASC"});
}

Result<std::string> MultipartRepo::PutPart(MultipartPart& part) {
  return DB->Atomically([&]() -> Result<std::string> {
    auto upload = orm::First<MultipartUpload>(*DB, "id = ?", {part.UploadRef});
    if (!upload) return std::unexpected(upload.error());
    auto old = orm::First<MultipartPart>(*DB, "upload_ref = ? AND part_number = ?", {part.UploadRef, part.PartNumber});
    std::string replaced;
    if (old) {
      replaced = old->StoredPath;
      part.ID = old->ID;
      part.CreatedAt = Now();
      if (auto st = orm::Save(*DB, part); !st) return std::unexpected(st.error());
    } else {
      if (auto st = orm::Insert(*DB, part); !st) return std::unexpected(st.error());
    }
    return replaced;
  });
}

Result<std::vector<MultipartPart>> MultipartRepo::Parts(std::uint64_t uploadRef, std::int64_t afterNumber,
                                                        std::int64_t limit) {
  return orm::Find<MultipartPart>(
      *DB, {"upload_ref = ? AND part_number > ?", {uploadRef, afterNumber}, "part_number ASC", limit});
}

Result<std::pair<bool, std::vector<std::string>>> MultipartRepo::Delete(std::uint64_t uploadRef) {
  return DB->Atomically([&]() -> Result<std::pair<bool, std::vector<std::string>>> {
    std::vector<std::string> paths;
    auto parts = orm::Find<MultipartPart>(*DB, {"upload_ref = ?", {uploadRef}});
    if (!parts) return std::unexpected(parts.error());
    for (const MultipartPart& p : *parts) paths.push_back(p.StoredPath);
    if (auto st = orm::Write(*DB, "DELETE FROM multipart_parts WHERE upload_ref = ?", {uploadRef}); !st)
      return std::unexpected(st.error());
    auto removed = orm::Exec(*DB, "DELETE FROM multipart_uploads WHERE id = ?", {uploadRef});
    if (!removed) return std::unexpected(removed.error());
    return std::pair{*removed > 0, std::move(paths)};
  });
}

}  // namespace corvessa::repository
