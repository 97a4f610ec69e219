/*
 * Stores multipart uploads, their parts, the records of completions and the part sizes of
 * completed files, turning each call into statements of the record layer. An upload has two
 * identifiers: the text upload_id used for lookups from outside, and the numeric row id that its
 * parts carry as upload_ref. Single-statement calls pass the orm result straight on, failures
 * included. Changes that must read rows before replacing or removing them do so within one Write
 * or Atomically call.
 */
#include "repository/multipart.hpp"

#include "repository/listing.hpp"
#include "repository/orm.hpp"

namespace corvessa::repository {

Status MultipartRepo::Create(MultipartUpload& upload) { return orm::Insert(*DB, upload); }

Result<MultipartUpload> MultipartRepo::FindByUploadID(const std::string& uploadID) {
  return orm::First<MultipartUpload>(*DB, "upload_id = ?", {uploadID});
}

// Pages by position instead of offset, so rows added or removed before the marker do not shift the
// next page. After ("a", "u5") come the uploads of "a" with ids above "u5", then those of later
// keys; after ("a", "") the next key is the first one above "a".
Result<std::vector<MultipartUpload>> MultipartRepo::ListByProject(std::uint64_t projectID, const std::string& prefix,
                                                                  const std::string& afterKey,
                                                                  const std::string& afterUploadID,
                                                                  std::int64_t limit) {
  orm::Query q{"project_id = ?", {projectID}, "object_key ASC, upload_id ASC", limit};
  // Without an upload id, every upload under afterKey is passed.
  if (afterUploadID.empty())
    listing::Where(q, "object_key > ?", {afterKey});
  else
    listing::Where(q, "(object_key > ? OR (object_key = ? AND upload_id > ?))", {afterKey, afterKey, afterUploadID});
  listing::StartsWith(q, "object_key", prefix);
  return orm::Find<MultipartUpload>(*DB, q);
}

Result<std::vector<MultipartUpload>> MultipartRepo::ListBegunBefore(const Time& before) {
  return orm::Find<MultipartUpload>(*DB, {"created_at < ?", {before}, "id ASC"});
}

Result<std::vector<MultipartUpload>> MultipartRepo::ListAllOfProject(std::uint64_t projectID) {
  return orm::Find<MultipartUpload>(*DB, {"project_id = ?", {projectID}, "id ASC"});
}

Result<std::vector<MultipartUpload>> MultipartRepo::ListAllOfUser(std::uint64_t userID) {
  return orm::Find<MultipartUpload>(*DB, {"user_id = ?", {userID}, "id ASC"});
}

// With no projects at all, the subquery is empty and every upload matches.
Result<std::vector<MultipartUpload>> MultipartRepo::ListWithoutProject() {
  return orm::Find<MultipartUpload>(*DB, {"project_id NOT IN (SELECT id FROM projects)", {}, "id ASC"});
}

Result<std::int64_t> MultipartRepo::TotalSize(std::uint64_t uploadRef) {
  // On the writer's connection: inside a write job the parts written earlier in its batch count.
  return DB->Write([&](Conn& c) -> Result<std::int64_t> {
    // SUM over no rows is NULL, so COALESCE makes an upload without parts count as 0 bytes.
    return orm::ScalarInt(c, "SELECT COALESCE(SUM(size), 0) FROM multipart_parts WHERE upload_ref = ?", {uploadRef});
  });
}

// The upload is looked up in the same Atomically call as the write, so that a part is not recorded
// under an upload already removed.
Result<std::optional<MultipartPart>> MultipartRepo::PutPart(MultipartPart& part) {
  return DB->Atomically([&]() -> Result<std::optional<MultipartPart>> {
    auto upload = orm::First<MultipartUpload>(*DB, "id = ?", {part.UploadRef});
    if (!upload) return std::unexpected(upload.error());
    auto old = orm::First<MultipartPart>(*DB, "upload_ref = ? AND part_number = ?", {part.UploadRef, part.PartNumber});
    std::optional<MultipartPart> replaced;
    if (old) {
      replaced = *old;
      // Save finds its row by id, so the part takes over the old row's id; the copy in `replaced`
      // keeps the old values for the caller.
      part.ID = old->ID;
      // Save refreshes only updated_at, and a replaced part counts as newly created.
      part.CreatedAt = Now();
      if (auto st = orm::Save(*DB, part); !st) return std::unexpected(st.error());
    } else {
      if (auto st = orm::Insert(*DB, part); !st) return std::unexpected(st.error());
    }
    return replaced;
  });
}

// Part numbers may have gaps: with parts 1, 3 and 7, afterNumber 1 and limit 1 give part 3. A
// negative limit adds no LIMIT clause.
Result<std::vector<MultipartPart>> MultipartRepo::Parts(std::uint64_t uploadRef, std::int64_t afterNumber,
                                                        std::int64_t limit) {
  return orm::Find<MultipartPart>(
      *DB, {"upload_ref = ? AND part_number > ?", {uploadRef, afterNumber}, "part_number ASC", limit});
}

Result<std::vector<std::pair<MultipartUpload, std::vector<MultipartPart>>>> MultipartRepo::DeleteAllOfProject(
    std::uint64_t projectID) {
  using Removed = std::vector<std::pair<MultipartUpload, std::vector<MultipartPart>>>;
  // The Conn forms used here throw on database failure, which is why no result is checked between
  // the steps.
  return DB->Write([&](Conn& c) -> Result<Removed> {
    Removed out;
    for (MultipartUpload& u : orm::Find<MultipartUpload>(c, {"project_id = ?", {projectID}, "id ASC"})) {
      // Read before the rows are deleted, and u.ID is used before u is moved into the result.
      auto parts = orm::Find<MultipartPart>(c, {"upload_ref = ?", {u.ID}});
      orm::Exec(c, "DELETE FROM multipart_parts WHERE upload_ref = ?", {u.ID});
      out.emplace_back(std::move(u), std::move(parts));
    }
    orm::Exec(c, "DELETE FROM multipart_uploads WHERE project_id = ?", {projectID});
    return out;
  });
}

// A second call for the same upload deletes 0 upload rows and so gives false.
Result<std::pair<bool, std::vector<MultipartPart>>> MultipartRepo::Delete(std::uint64_t uploadRef) {
  return DB->Atomically([&]() -> Result<std::pair<bool, std::vector<MultipartPart>>> {
    auto parts = orm::Find<MultipartPart>(*DB, {"upload_ref = ?", {uploadRef}});
    if (!parts) return std::unexpected(parts.error());
    if (auto st = orm::Write(*DB, "DELETE FROM multipart_parts WHERE upload_ref = ?", {uploadRef}); !st)
      return std::unexpected(st.error());
    auto removed = orm::Exec(*DB, "DELETE FROM multipart_uploads WHERE id = ?", {uploadRef});
    if (!removed) return std::unexpected(removed.error());
    return std::pair{*removed > 0, std::move(*parts)};
  });
}

// Insert stamps only created_at and updated_at; completed_at, which RemoveCompletionsBefore
// compares, has to be set in the record beforehand.
Status MultipartRepo::RecordCompletion(MultipartCompletion& done) { return orm::Insert(*DB, done); }

Result<MultipartCompletion> MultipartRepo::FindCompletion(const std::string& uploadID) {
  return orm::First<MultipartCompletion>(*DB, "upload_id = ?", {uploadID});
}

Status MultipartRepo::RemoveCompletionsBefore(const Time& before) {
  return orm::Write(*DB, "DELETE FROM multipart_completions WHERE completed_at < ?", {before});
}

Status MultipartRepo::RecordObjectParts(ObjectParts& parts) { return orm::Insert(*DB, parts); }

Result<ObjectParts> MultipartRepo::ObjectPartsOf(std::uint64_t fileID) {
  return orm::First<ObjectParts>(*DB, "file_id = ?", {fileID});
}

}  // namespace corvessa::repository
