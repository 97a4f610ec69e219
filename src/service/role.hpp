#pragma once
// Roles and the permissions they grant.
//
// The built-in roles carry two protections: "super_admin" is never changed (its holders pass every
// permission check whatever it links, so its set stays as seeded), and no built-in role is deleted or
// renamed, although their descriptions and permission sets may change. The guards read a caller's
// permissions at every request, so every change here counts from the users' next request on.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/records.hpp"
#include "repository/db.hpp"
#include "repository/role.hpp"
#include "utils/error.hpp"

namespace corvessa::service {

// The permission catalogue by module: module names ascending, each module's permissions by id ascending.
struct PermissionGroups {
  std::map<std::string, std::vector<Permission>> ByModule;
  std::vector<std::string> Modules;  // the order in which to present them
};

class RoleService {
 public:
  RoleService(std::shared_ptr<repository::Database> db, std::shared_ptr<repository::RoleRepo> roleRepo,
              std::shared_ptr<repository::PermissionRepo> permissionRepo)
      : db(std::move(db)), roleRepo(std::move(roleRepo)), permissionRepo(std::move(permissionRepo)) {}

  // Every role with its permissions, by id ascending.
  Result<std::vector<Role>> ListRoles();
  // With its permissions; any failure to read it is ErrNotFound.
  Result<Role> GetRole(std::uint64_t id);
  // A new enabled, non-built-in role. Permission ids naming no permission are dropped; a code already in
  // use is refused with "角色编码已存在", a name already in use by the database's uniqueness error.
  Result<Role> CreateRole(const std::string& name, const std::string& code, const std::string& description,
                          const std::vector<std::uint64_t>& permIDs);
  // A non-empty name renames the role unless it is built in (then it is ignored); a non-empty description
  // replaces the old one. A given list, even empty, then replaces the permission set in a transaction of
  // its own, ids taken as given: a repeated id fails it and the old links stay, while the row change
  // above is kept. Answers the role as re-read.
  Result<Role> UpdateRole(std::uint64_t id, const std::string& name, const std::string& description,
                          const std::optional<std::vector<std::uint64_t>>& permIDs);
  // Built-in roles and roles some user still holds are refused. The role's links stay behind: ids are
  // never reused, so they can never attach to another role.
  Status DeleteRole(std::uint64_t id);
  // Replaces the permission set as a whole; an empty list removes every permission of the role.
  Status SetPermissions(std::uint64_t id, const std::vector<std::uint64_t>& permIDs);
  Result<PermissionGroups> PermissionsGrouped();

  // The permissions named by the ids, by id ascending: unknown ids dropped, repeats collapsed, and nothing
  // at all when the read fails.
  std::vector<Permission> mustPerms(const std::vector<std::uint64_t>& permIDs);

 private:
  // The role with its permissions, or ErrNotFound whatever went wrong.
  Result<Role> findRole(std::uint64_t id);

  std::shared_ptr<repository::Database> db;
  std::shared_ptr<repository::RoleRepo> roleRepo;
  std::shared_ptr<repository::PermissionRepo> permissionRepo;
};

}  // namespace corvessa::service
