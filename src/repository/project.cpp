/*
 * Reads and writes project rows through the shared database handle, handing failures back in the
 * returned Status or Result. Update leaves the storage counter alone; the counter is changed by
 * two separate methods that add to it inside SQL, one unconditional and one bound to the quota.
 */
#include "repository/project.hpp"

#include "repository/listing.hpp"
#include "repository/orm.hpp"

namespace corvessa::repository {

Status ProjectRepo::Create(Project& project) { return orm::Insert(*DB, project); }

Result<Project> ProjectRepo::FindByID(std::uint64_t id) { return orm::First<Project>(*DB, "id = ?", {id}); }

Result<Project> ProjectRepo::FindByName(std::uint64_t userID, const std::string& name) {
  return orm::First<Project>(*DB, "user_id = ? AND name = ?", {userID, name});
}

Result<Page<Project>> ProjectRepo::List(std::uint64_t userID, const std::string& keyword, bool all,
                                        std::int64_t page, std::int64_t pageSize) {
  orm::Query q;
  if (!all) listing::Where(q, "user_id = ?", {userID});
  if (!keyword.empty()) listing::Where(q, "name LIKE ?", {"%" + keyword + "%"});
  return DB->Run([&](Conn& c) -> Result<Page<Project>> {
    Page<Project> out;
    // Counted from the conditions alone, before NewestFirst puts the page into q, so total covers
    // the matches on other pages too.
    out.total = orm::Count<Project>(c, q.where, q.args);
    listing::NewestFirst(q, page, pageSize);
    out.list = orm::Find<Project>(c, q);
    return out;
  });
}

Status ProjectRepo::Update(Project& project) {
  // Taken once so that row and record carry the same time; the record gets it only after the write
  // succeeded.
  const Time now = Now();
  auto st = orm::Write(*DB,
                       "UPDATE projects SET name = ?, description = ?, storage_limit = ?, updated_at = ? "
                       "WHERE id = ?",
                       {project.Name, project.Description, project.StorageLimit, now, project.ID});
  if (st) project.UpdatedAt = now;
  return st;
}

Status ProjectRepo::Delete(std::uint64_t id) { return orm::Write(*DB, "DELETE FROM projects WHERE id = ?", {id}); }

Result<bool> ProjectRepo::ExistsForWrite(std::uint64_t id) {
  return DB->Write([&](Conn& c) -> Result<bool> {
    return orm::ScalarInt(c, "SELECT COUNT(*) FROM projects WHERE id = ?", {id}) > 0;
  });
}

Status ProjectRepo::UpdateStorageUsed(std::uint64_t id, std::int64_t delta) {
  return orm::Write(*DB, "UPDATE projects SET storage_used = storage_used + ? WHERE id = ?", {delta, id});
}

Result<bool> ProjectRepo::AddStorageWithinLimit(std::uint64_t id, std::int64_t delta) {
  // delta is bound twice, for the sum and for the check. With 90 used and a limit of 100, a delta
  // of 10 passes (100 <= 100), while 11 matches no row and gives false.
  auto changed = orm::Exec(
      *DB, "UPDATE projects SET storage_used = storage_used + ? WHERE id = ? AND storage_used + ? <= storage_limit",
      {delta, id, delta});
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

Result<std::vector<Project>> ProjectRepo::ListByUser(std::uint64_t userID) {
  return orm::Find<Project>(*DB, {"user_id = ?", {userID}});
}

}  // namespace corvessa::repository
