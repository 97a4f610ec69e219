#pragma once
// Roles and the permissions they grant.
#include <memory>

#include "repository/db.hpp"
#include "repository/role.hpp"

namespace corvessa {

class RoleService {
 public:
  RoleService(std::shared_ptr<Database> db, std::shared_ptr<RoleRepo> roleRepo,
              std::shared_ptr<PermissionRepo> permissionRepo)
      : db(std::move(db)), roleRepo(std::move(roleRepo)), permissionRepo(std::move(permissionRepo)) {}

 private:
  std::shared_ptr<Database> db;
  std::shared_ptr<RoleRepo> roleRepo;
  std::shared_ptr<PermissionRepo> permissionRepo;
};

}  // namespace corvessa
