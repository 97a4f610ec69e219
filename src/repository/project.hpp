#pragma once
// Projects: the owner's containers of files, each with its own quota.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/records.hpp"
#include "repository/db.hpp"
#include "repository/system.hpp"

namespace corvessa::repository {

class ProjectRepo {
 public:
  explicit ProjectRepo(std::shared_ptr<Database> db) : DB(std::move(db)) {}

  // Zero storage_limit and status take their column defaults; the new id is written back.
  Status Create(Project& project);
  Result<Project> FindByID(std::uint64_t id);
  // The name compared exactly, letter case included.
  Result<Project> FindByName(std::uint64_t userID, const std::string& name);
  // Newest first. Unless `all`, only the user's projects; `keyword` matches the name with LIKE (its own % and
  // _ act as wildcards). page and pageSize are at least 1.
  Result<Page<Project>> List(std::uint64_t userID, const std::string& keyword, bool all, std::int64_t page,
                             std::int64_t pageSize);
  // Writes name, description and storage_limit (and updated_at) only, so a concurrent change of the counter
  // is never overwritten.
  Status Update(Project& project);
  Status Delete(std::uint64_t id);
  // Whether the project row exists, read on the writer's connection: inside a write job a deletion earlier
  // in its batch counts.
  Result<bool> ExistsForWrite(std::uint64_t id);
  // Adds delta (negative to lower) in the database itself; updated_at stays.
  Status UpdateStorageUsed(std::uint64_t id, std::int64_t delta);
  // Adds delta only when the counter stays within storage_limit, checked and written in one statement so
  // that concurrent uploads can never push the project past its quota together. False when the row was
  // left unchanged (quota exceeded or no such project). Meant for raising the counter: lowering it goes
  // through UpdateStorageUsed, which succeeds even when the counter already exceeds a lowered limit.
  Result<bool> AddStorageWithinLimit(std::uint64_t id, std::int64_t delta);
  // Every project of the user, in the database's own order.
  Result<std::vector<Project>> ListByUser(std::uint64_t userID);

  std::shared_ptr<Database> DB;
};

}  // namespace corvessa::repository
