#include "repository/file.hpp"

#include <algorithm>
#include <unordered_map>

#include "repository/listing.hpp"
#include "repository/orm.hpp"

namespace corvessa::repository {
namespace {

// Reads the projects of all the files with one query and attaches them; a file whose project is gone
// keeps none.
void AttachProjects(Conn& c, std::vector<File>& files) {
  std::vector<std::uint64_t> ids;
  for (const File& f : files) ids.push_back(f.ProjectID);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  const auto projects = orm::FindIn<Project>(c, "id", ids);
  std::unordered_map<std::uint64_t, const Project*> byID;
  for (const Project& p : projects) byID.emplace(p.ID, &p);
  for (File& f : files) {
    const auto it = byID.find(f.ProjectID);
    if (it == byID.end()) f.Project.reset();
    else f.Project = *it->second;
  }
}

Result<FileStats> ActiveStats(Database& db, const std::string& where, std::uint64_t id) {
  return db.Run([&](Conn& c) -> Result<FileStats> {
    const std::vector<Value> args{id};
    Stmt s(c, "SELECT COUNT(*) as count, COALESCE(SUM(size),0) as size FROM files WHERE " + where, args);
    FileStats out;
    if (s.Step()) {
      out.Count = s.Int(0);
      out.Size = s.Int(1);
    }
    return out;
  });
}

}  // namespace

// ---- FileRepo ----

Status FileRepo::Create(File& file) {
  if (file.ObjectKey.empty()) file.ObjectKey = file.Filename;
  return orm::Insert(*DB, file);
}

Result<File> FileRepo::FindByID(std::uint64_t id) { return orm::First<File>(*DB, "id = ?", {id}); }

Result<std::optional<std::int8_t>> FileRepo::Delete(std::uint64_t id) {
  const std::vector<Value> args{id};
  return DB->Write([&](Conn& c) -> Result<std::optional<std::int8_t>> {
    // The row's status comes back from the removal itself, not from an earlier read that a concurrent move
    // to the recycle bin could have outdated.
    Stmt s(c, "DELETE FROM files WHERE id = ? RETURNING status", args);
    std::optional<std::int8_t> status;
    while (s.Step()) status = static_cast<std::int8_t>(s.Int(0));
    orm::Exec(c, "DELETE FROM object_parts WHERE file_id = ?", {id});
    return status;
  });
}

Result<Page<File>> FileRepo::List(const FileListFilter& filter) {
  orm::Query q;
  if (filter.UserID > 0) listing::Where(q, "user_id = ?", {filter.UserID});
  if (filter.ProjectID > 0) listing::Where(q, "project_id = ?", {filter.ProjectID});
  if (!filter.Filename.empty()) listing::Where(q, "filename LIKE ?", {"%" + filter.Filename + "%"});
  // The name itself or anything below it as a folder: "docs" must not take in "docs2/..." or "docsa.txt".
  if (!filter.Prefix.empty())
    listing::Where(q, "(filename = ? OR filename LIKE ?)", {filter.Prefix, filter.Prefix + "/%"});
  listing::Where(q, filter.Trashed ? "status = 0" : "status = 1");
  if (filter.Visibility > 0) listing::Where(q, "visibility = ?", {filter.Visibility});

  return DB->Run([&](Conn& c) -> Result<Page<File>> {
    Page<File> out;
    out.total = orm::Count<File>(c, q.where, q.args);
    listing::NewestFirst(q, filter.Page, filter.PageSize);
    out.list = orm::Find<File>(c, q);
    AttachProjects(c, out.list);
    return out;
  });
}

Result<bool> FileRepo::SoftDelete(std::uint64_t id) {
  const Time now = Now();
  auto changed = orm::Exec(
      *DB, "UPDATE files SET status = 0, deleted_at = ?, updated_at = ? WHERE id = ? AND status = 1", {now, now, id});
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

Result<bool> FileRepo::Restore(std::uint64_t id) {
  auto changed = orm::Exec(
      *DB, "UPDATE files SET deleted_at = NULL, status = 1, updated_at = ? WHERE id = ? AND status = 0", {Now(), id});
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

Result<std::int64_t> FileRepo::CountByStoredPath(const std::string& storedPath) {
  return orm::Count<File>(*DB, "stored_path = ?", {storedPath});
}

Result<File> FileRepo::FindByMD5AndPath(const std::string& md5) {
  return orm::First<File>(*DB, "md5 = ? AND stored_path != ''", {md5});
}

Result<std::vector<StoredBlob>> FileRepo::BlobsByMD5(const std::string& md5) {
  const std::vector<Value> args{md5};
  return DB->Run([&](Conn& c) -> Result<std::vector<StoredBlob>> {
    Stmt s(c,
           "SELECT DISTINCT stored_path, COALESCE(sha256, '') FROM files WHERE md5 = ? AND stored_path != '' "
           "ORDER BY stored_path",
           args);
    std::vector<StoredBlob> out;
    while (s.Step()) out.push_back({s.Text(0), s.Text(1)});
    return out;
  });
}

Status FileRepo::FillSHA256(const std::string& storedPath, const std::string& sha256) {
  return orm::Write(*DB, "UPDATE files SET sha256 = ? WHERE stored_path = ? AND COALESCE(sha256, '') = ''",
                    {sha256, storedPath});
}

Result<std::vector<File>> FileRepo::ListByProject(std::uint64_t projectID) {
  return orm::Find<File>(*DB, {"project_id = ?", {projectID}});
}

Result<std::vector<File>> FileRepo::ListByUser(std::uint64_t userID) {
  return orm::Find<File>(*DB, {"user_id = ?", {userID}});
}

Result<std::vector<File>> FileRepo::TrashedOfUser(std::uint64_t userID) {
  return orm::Find<File>(*DB, {"user_id = ? AND status = 0", {userID}, "deleted_at ASC, id ASC"});
}

Result<std::vector<File>> FileRepo::TrashedBefore(const Time& before) {
  return orm::Find<File>(*DB, {"status = 0 AND deleted_at < ?", {before}, "deleted_at ASC, id ASC"});
}

Result<std::vector<File>> FileRepo::DeleteAllOfProject(std::uint64_t projectID) {
  return DB->Write([&](Conn& c) -> Result<std::vector<File>> {
    auto files = orm::Find<File>(c, {"project_id = ?", {projectID}, "id ASC"});
    orm::Exec(c, "DELETE FROM temp_links WHERE file_id IN (SELECT id FROM files WHERE project_id = ?)", {projectID});
    orm::Exec(c, "DELETE FROM object_parts WHERE file_id IN (SELECT id FROM files WHERE project_id = ?)", {projectID});
    orm::Exec(c, "DELETE FROM files WHERE project_id = ?", {projectID});
    return files;
  });
}

Result<std::vector<File>> FileRepo::WithoutProject() {
  return orm::Find<File>(*DB, {"project_id NOT IN (SELECT id FROM projects)", {}, "id ASC"});
}

Result<FileStats> FileRepo::StatsByProject(std::uint64_t projectID) {
  return ActiveStats(*DB, "project_id = ? AND status = 1", projectID);
}

Result<FileStats> FileRepo::StatsByUser(std::uint64_t userID) {
  return ActiveStats(*DB, "user_id = ? AND status = 1", userID);
}

Status FileRepo::IncrDownloadCount(std::uint64_t id) {
  return orm::Write(*DB, "UPDATE files SET download_count = download_count + 1 WHERE id = ?", {id});
}

// ---- TempLinkRepo ----

Status TempLinkRepo::Create(TempLink& link) { return orm::Insert(*DB, link); }

Result<TempLink> TempLinkRepo::FindByToken(const std::string& token) {
  return orm::First<TempLink>(*DB, "token = ?", {token});
}

Result<bool> TempLinkRepo::IncrUsed(std::uint64_t id) {
  auto changed = orm::Exec(*DB,
                           "UPDATE temp_links SET used_count = used_count + 1 "
                           "WHERE id = ? AND (max_count <= 0 OR used_count < max_count)",
                           {id});
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

Result<Page<LinkedFile>> TempLinkRepo::List(std::uint64_t userID, std::int64_t page, std::int64_t pageSize) {
  orm::Query q;
  if (userID > 0) listing::Where(q, "user_id = ?", {userID});
  return DB->Run([&](Conn& c) -> Result<Page<LinkedFile>> {
    Page<LinkedFile> out;
    out.total = orm::Count<TempLink>(c, q.where, q.args);
    listing::NewestFirst(q, page, pageSize);
    std::vector<std::uint64_t> fileIDs;
    for (auto& link : orm::Find<TempLink>(c, q)) {
      fileIDs.push_back(link.FileID);
      out.list.push_back({std::move(link), std::nullopt});
    }
    for (auto& file : orm::FindIn<File>(c, "id", fileIDs))
      for (auto& entry : out.list)
        if (entry.link.FileID == file.ID) entry.file = file;
    return out;
  });
}

Result<TempLink> TempLinkRepo::FindByID(std::uint64_t id) { return orm::First<TempLink>(*DB, "id = ?", {id}); }

Result<bool> TempLinkRepo::Delete(std::uint64_t id) {
  auto changed = orm::Exec(*DB, "DELETE FROM temp_links WHERE id = ?", {id});
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

Status TempLinkRepo::DeleteByFile(std::uint64_t fileID) {
  return orm::Write(*DB, "DELETE FROM temp_links WHERE file_id = ?", {fileID});
}

// ---- TrafficRepo ----

Status TrafficRepo::Create(TrafficLog& entry) { return orm::Insert(*DB, entry); }

Status TrafficRepo::SetSize(std::uint64_t id, std::int64_t size) {
  return orm::Write(*DB, "UPDATE traffic_logs SET size = ? WHERE id = ?", {size, id});
}

Result<std::vector<DailyTraffic>> TrafficRepo::DailyStats(std::uint64_t userID, std::int64_t days) {
  const std::vector<Value> args{userID, DayModifier(days)};
  return DB->Run([&](Conn& c) -> Result<std::vector<DailyTraffic>> {
    Stmt s(c,
           "SELECT date(created_at) as date, type, COALESCE(SUM(size),0) as size, COUNT(*) as count "
           "FROM traffic_logs WHERE user_id = ? AND created_at >= date('now', ?) "
           "GROUP BY date(created_at), type ORDER BY date DESC",
           args);
    std::vector<DailyTraffic> rows;
    while (s.Step()) rows.push_back({s.IsNull(0) ? std::string() : s.Text(0), s.Int(1), s.Int(2), s.Int(3)});
    return rows;
  });
}

Result<TrafficTotals> TrafficRepo::SumByUser(std::uint64_t userID, std::int64_t days) {
  std::string sql = "SELECT type, COALESCE(SUM(size),0) as size FROM traffic_logs WHERE user_id = ?";
  std::vector<Value> args{userID};
  if (days > 0) {
    sql += " AND created_at >= date('now', ?)";
    args.emplace_back(DayModifier(days));
  }
  sql += " GROUP BY type";
  return DB->Run([&](Conn& c) -> Result<TrafficTotals> {
    Stmt s(c, sql, args);
    TrafficTotals out;
    while (s.Step()) {
      const std::int64_t type = s.Int(0);
      if (type == 1) out.Upload = s.Int(1);
      else if (type == 2) out.Download = s.Int(1);
    }
    return out;
  });
}

// ---- by S3 key ----

Result<File> FileRepo::FindActiveByKey(std::uint64_t projectID, const std::string& key) {
  return DB->Run([&](Conn& c) -> Result<File> {
    auto rows = orm::Find<File>(c, {"project_id = ? AND status = 1 AND object_key = ?", {projectID, key}, "id DESC", 1});
    if (rows.empty()) return std::unexpected(NotFoundError());
    return std::move(rows.front());
  });
}

Result<std::vector<std::uint64_t>> FileRepo::ActiveIDsByKey(std::uint64_t projectID, const std::string& key) {
  const std::vector<Value> args{projectID, key};
  return DB->Run([&](Conn& c) -> Result<std::vector<std::uint64_t>> {
    Stmt s(c, "SELECT id FROM files WHERE project_id = ? AND status = 1 AND object_key = ?", args);
    std::vector<std::uint64_t> ids;
    while (s.Step()) ids.push_back(static_cast<std::uint64_t>(s.Int(0)));
    return ids;
  });
}

Result<std::vector<File>> FileRepo::ListByKey(std::uint64_t projectID, const std::string& prefix,
                                              const std::string& after, std::int64_t limit) {
  // A range of the key index rather than LIKE, which would read every key of the project: the keys that
  // start with the prefix lie from the prefix itself up to (not including) its successor.
  orm::Query q{"project_id = ? AND status = 1", {projectID}, "object_key ASC, id ASC", -1};
  if (after >= prefix) {
    q.where += " AND object_key > ?";
    q.args.emplace_back(after);
  } else {
    q.where += " AND object_key >= ?";
    q.args.emplace_back(prefix);
  }
  if (auto end = listing::KeySuccessor(prefix); !end.empty()) {
    q.where += " AND object_key < ?";
    q.args.emplace_back(std::move(end));
  }
  return DB->Run([&](Conn& c) -> Result<std::vector<File>> {
    std::vector<Value> args;
    const std::string sql = orm::detail::SelectSQL<File>(q, args);
    Stmt s(c, sql, args);
    std::vector<File> out;
    // Rows are read only as far as needed. Several files under one key come one after the other, oldest
    // first: the last of them stands for the key.
    while (s.Step()) {
      File f = orm::ReadRow<File>(s);
      if (!out.empty() && out.back().ObjectKey == f.ObjectKey) {
        out.back() = std::move(f);
        continue;
      }
      if (static_cast<std::int64_t>(out.size()) == limit) break;
      out.push_back(std::move(f));
    }
    return out;
  });
}

}  // namespace corvessa::repository
