#pragma once
// Roles with their permission links, and the permission catalogue.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "model/records.hpp"
#include "repository/db.hpp"

namespace corvessa::repository {

// Fills Role::Permissions of every role from role_permissions, with one query for the links and one for the
// permissions, each list ordered by permission id. Links naming no permission are skipped. Throws on database
// failure, like the other connection forms of the record layer.
void LoadPermissions(Conn& c, std::vector<Role>& roles);

// Roles with their permissions as last read: every authenticated request needs its caller's, and they
// change rarely. A committed change to roles, permissions or their links makes the next use read again.
class RoleCache {
 public:
  explicit RoleCache(Database& db);
  // The role with its permissions, read on `c` when not cached; nullopt when no role has that id. Throws
  // on database failure, like the connection forms of the record layer.
  std::optional<Role> Get(Conn& c, std::uint64_t id);

 private:
  std::uint64_t stamp() const;

  const std::atomic<std::uint64_t>& roles_;
  const std::atomic<std::uint64_t>& links_;
  const std::atomic<std::uint64_t>& permissions_;
  std::mutex mu_;
  std::uint64_t stamp_ = 0;
  std::unordered_map<std::uint64_t, std::optional<Role>> byID_;
};

class RoleRepo {
 public:
  explicit RoleRepo(std::shared_ptr<Database> db) : DB(std::move(db)) {}

  // One transaction: the role row, each listed permission that has no row yet, and the missing links.
  Status Create(Role& role);
  // With its permissions.
  Result<Role> FindByID(std::uint64_t id);
  // Without its permissions.
  Result<Role> FindByCode(const std::string& code);
  // Every role by id ascending, each with its permissions.
  Result<std::vector<Role>> List();
  // One transaction: every column of the row (updated_at refreshed), then the missing links of the record's
  // permission list. No link is removed.
  Status Update(Role& role);
  // The role row only: its links stay, and since ids are never reused they can never attach to another role.
  Status Delete(std::uint64_t id);
  // One transaction: every link of the role removed, then one link per id in order. The first failing
  // insert (a repeated id, say) rolls all of it back.
  Status ReplacePermissions(std::uint64_t roleID, const std::vector<std::uint64_t>& permIDs);
  // Users holding the role, enabled or not.
  Result<std::int64_t> CountUsersByRole(std::uint64_t roleID);

  std::shared_ptr<Database> DB;
};

class PermissionRepo {
 public:
  explicit PermissionRepo(std::shared_ptr<Database> db) : DB(std::move(db)) {}

  // Every permission ordered by module, then id.
  Result<std::vector<Permission>> List();
  // The permissions among the ids, in no particular order; unknown ids are skipped, an empty list reads none.
  Result<std::vector<Permission>> ListByIDs(const std::vector<std::uint64_t>& ids);

  std::shared_ptr<Database> DB;
};

}  // namespace corvessa::repository
