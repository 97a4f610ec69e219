/*
 * Stores roles, permissions and the links between them, and keeps a cache of roles as last read.
 * Writes that span several rows run in one DB->Write job, where LinkPermissions adds what is
 * missing and ReplacePermissions starts the links afresh. Reads that need permissions first fetch
 * the roles and then hand them to LoadPermissions on the same connection. RoleCache compares a
 * stamp built from the change counters of the three tables, so writers here need not tell it
 * anything.
 */
#include "repository/role.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "repository/orm.hpp"

namespace corvessa::repository {
namespace {

// Writing a role keeps the links it already has, so an existing pair is no failure.
constexpr const char* kLinkIfMissing =
    "INSERT INTO role_permissions (role_id, permission_id) VALUES (?, ?) ON CONFLICT DO NOTHING";
// Replacing links must fail on a repeated pair, so that a list naming one id twice changes nothing.
constexpr const char* kLink = "INSERT INTO role_permissions (role_id, permission_id) VALUES (?, ?)";

// Sorting comes first because std::unique drops only neighbouring repeats: {3, 1, 3} becomes {1,
// 3, 3}, then {1, 3}.
std::vector<std::uint64_t> Distinct(std::vector<std::uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The permissions of the role's list that have no row yet get one; then each missing link is added.
void LinkPermissions(Conn& c, Role& role) {
  // Taken by reference because the link below uses the id that Insert gives a new permission.
  for (Permission& p : role.Permissions) {
    if (p.ID == 0 || orm::Count<Permission>(c, "id = ?", {p.ID}) == 0) orm::Insert(c, p);
    orm::Exec(c, kLinkIfMissing, {role.ID, p.ID});
  }
}

}  // namespace

// ---- RoleCache ----

RoleCache::RoleCache(Database& db)
    : roles_(db.ChangeCounter("roles")),
      links_(db.ChangeCounter("role_permissions")),
      permissions_(db.ChangeCounter("permissions")) {}

// One number stands for three tables: with counts 4, 2 and 1 the stamp is 7, and a new link makes
// it 8. Equal stamps mean no change as long as the counters only grow.
std::uint64_t RoleCache::stamp() const {
  return roles_.load(std::memory_order_acquire) + links_.load(std::memory_order_acquire) +
         permissions_.load(std::memory_order_acquire);
}

std::optional<Role> RoleCache::Get(Conn& c, std::uint64_t id) {
  // Taken before the rows are read: a change committed meanwhile leaves them cached under an older stamp,
  // which the next use finds outdated.
  const std::uint64_t now = stamp();
  {
    std::lock_guard lock(mu_);
    // Any change empties the whole cache, since the stamp does not tell which role it touched.
    if (stamp_ != now) {
      byID_.clear();
      stamp_ = now;
    }
    if (auto it = byID_.find(id); it != byID_.end()) return it->second;
  }
  // The lock is not held while reading, so a slow query does not block callers whose role is
  // cached. Two callers may therefore read the same role at once.
  std::vector<Role> found = orm::FindIn<Role>(c, "id", std::vector<std::uint64_t>{id});
  LoadPermissions(c, found);
  std::optional<Role> role;
  if (!found.empty()) role = std::move(found.front());
  std::lock_guard lock(mu_);
  // Stored only if the cache still belongs to the stamp taken above; another caller may have moved
  // it on meanwhile. An id without a role is cached too, as nullopt, which saves the query next
  // time.
  if (stamp_ == now) byID_[id] = role;
  return role;
}

void LoadPermissions(Conn& c, std::vector<Role>& roles) {
  if (roles.empty()) return;
  std::unordered_map<std::uint64_t, Role*> byID;
  std::vector<std::uint64_t> roleIDs;
  for (Role& r : roles) {
    r.Permissions.clear();
    // The pointers stay valid because the vector is not resized in this function.
    byID.emplace(r.ID, &r);
    roleIDs.push_back(r.ID);
  }
  roleIDs = Distinct(std::move(roleIDs));

  std::vector<std::pair<std::uint64_t, std::uint64_t>> links;  // (role id, permission id)
  std::vector<std::uint64_t> permIDs;
  {
    // This scope ends the statement before the next query runs on the connection.
    std::vector<Value> args;
    const std::string sql =
        "SELECT role_id, permission_id FROM role_permissions WHERE " + orm::In("role_id", roleIDs, args);
    Stmt s(c, sql, args);
    while (s.Step()) {
      links.emplace_back(static_cast<std::uint64_t>(s.Int(0)), static_cast<std::uint64_t>(s.Int(1)));
      permIDs.push_back(links.back().second);
    }
  }
  // The lists were cleared above, so roles without links correctly end up empty.
  if (links.empty()) return;

  const auto perms = orm::FindIn<Permission>(c, "id", Distinct(std::move(permIDs)), "id ASC");
  std::unordered_map<std::uint64_t, const Permission*> permByID;
  for (const Permission& p : perms) permByID.emplace(p.ID, &p);

  for (const auto& [roleID, permID] : links) {
    const auto perm = permByID.find(permID);
    if (perm == permByID.end()) continue;  // a link to a deleted or never existing permission
    byID.at(roleID)->Permissions.push_back(*perm->second);
  }
  // The links were read without an order, so each list is sorted here.
  for (Role& r : roles)
    std::sort(r.Permissions.begin(), r.Permissions.end(),
              [](const Permission& a, const Permission& b) { return a.ID < b.ID; });
}

// ---- RoleRepo ----

Status RoleRepo::Create(Role& role) {
  return DB->Write([&](Conn& c) -> Status {
    // The role goes in first because its links need role.ID.
    orm::Insert(c, role);
    LinkPermissions(c, role);
    return {};
  });
}

Result<Role> RoleRepo::FindByID(std::uint64_t id) {
  return DB->Run([&](Conn& c) -> Result<Role> {
    auto role = orm::First<Role>(c, "id = ?", {id});
    if (!role) return role;
    std::vector<Role> one{std::move(*role)};
    LoadPermissions(c, one);
    return std::move(one.front());
  });
}

Result<Role> RoleRepo::FindByCode(const std::string& code) { return orm::First<Role>(*DB, "code = ?", {code}); }

Result<std::vector<Role>> RoleRepo::List() {
  return DB->Run([&](Conn& c) -> Result<std::vector<Role>> {
    auto roles = orm::Find<Role>(c, {"", {}, "id ASC"});
    LoadPermissions(c, roles);
    return roles;
  });
}

Status RoleRepo::Update(Role& role) {
  return DB->Write([&](Conn& c) -> Status {
    orm::Save(c, role);
    LinkPermissions(c, role);
    return {};
  });
}

Status RoleRepo::Delete(std::uint64_t id) { return orm::Write(*DB, "DELETE FROM roles WHERE id = ?", {id}); }

Status RoleRepo::ReplacePermissions(std::uint64_t roleID, const std::vector<std::uint64_t>& permIDs) {
  return DB->Write([&](Conn& c) -> Status {
    // Old links must go first: changing {1, 2} to {2, 3} would otherwise fail on the repeated 2.
    // An empty list leaves the role without links.
    orm::Exec(c, "DELETE FROM role_permissions WHERE role_id = ?", {roleID});
    for (const std::uint64_t permID : permIDs) orm::Exec(c, kLink, {roleID, permID});
    return {};
  });
}

Result<std::int64_t> RoleRepo::CountUsersByRole(std::uint64_t roleID) {
  return orm::Count<User>(*DB, "role_id = ?", {roleID});
}

// ---- PermissionRepo ----

Result<std::vector<Permission>> PermissionRepo::List() {
  return orm::Find<Permission>(*DB, {"", {}, "module ASC, id ASC"});
}

Result<std::vector<Permission>> PermissionRepo::ListByIDs(const std::vector<std::uint64_t>& ids) {
  return DB->Run([&](Conn& c) -> Result<std::vector<Permission>> { return orm::FindIn<Permission>(c, "id", ids); });
}

}  // namespace corvessa::repository
