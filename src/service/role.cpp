#include "service/role.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "apperr/apperr.hpp"

namespace corvessa::service {
using namespace corvessa::repository;
namespace {

constexpr std::string_view kSuperAdmin = "super_admin";

}  // namespace

Result<std::vector<Role>> RoleService::ListRoles() { return roleRepo->List(); }

Result<Role> RoleService::findRole(std::uint64_t id) {
  auto role = roleRepo->FindByID(id);
  if (!role) return Err(apperr::ErrNotFound);
  return role;
}

Result<Role> RoleService::GetRole(std::uint64_t id) { return findRole(id); }

std::vector<Permission> RoleService::mustPerms(const std::vector<std::uint64_t>& permIDs) {
  if (permIDs.empty()) return {};
  auto perms = permissionRepo->ListByIDs(permIDs);
  if (!perms) return {};
  std::sort(perms->begin(), perms->end(), [](const Permission& a, const Permission& b) { return a.ID < b.ID; });
  return std::move(*perms);
}

Result<Role> RoleService::CreateRole(const std::string& name, const std::string& code,
                                     const std::string& description, const std::vector<std::uint64_t>& permIDs) {
  if (name.empty() || code.empty()) return Err("角色名称和编码不能为空");
  // Only a found role stops creation; should the lookup itself fail, the unique index on the code still
  // keeps a second role with it out.
  if (roleRepo->FindByCode(code)) return Err("角色编码已存在");

  Role role;
  role.Name = name;
  role.Code = code;
  role.Description = description;
  role.IsSystem = false;
  role.Status = 1;
  role.Permissions = mustPerms(permIDs);
  if (auto st = roleRepo->Create(role); !st) return std::unexpected(st.error());
  return role;
}

Result<Role> RoleService::UpdateRole(std::uint64_t id, const std::string& name, const std::string& description,
                                     const std::optional<std::vector<std::uint64_t>>& permIDs) {
  auto role = findRole(id);
  if (!role) return role;
  if (role->Code == kSuperAdmin) return Err(apperr::ErrSystemRole);

  if (!name.empty() && !role->IsSystem) role->Name = name;
  if (!description.empty()) role->Description = description;
  // Saving writes the row and adds the links of the record's list; with the list emptied only the row is
  // written, so a set replaced meanwhile by someone else is never topped up with the links read above.
  role->Permissions.clear();
  if (auto st = roleRepo->Update(*role); !st) return std::unexpected(st.error());

  if (permIDs) {
    if (auto st = roleRepo->ReplacePermissions(id, *permIDs); !st) return std::unexpected(st.error());
  }
  return roleRepo->FindByID(id);
}

Status RoleService::DeleteRole(std::uint64_t id) {
  auto role = findRole(id);
  if (!role) return std::unexpected(role.error());
  if (role->IsSystem) return Err(apperr::ErrSystemRole);

  // A failed count is taken as nobody: the deletion then goes ahead on the database's word alone.
  const std::int64_t holders = roleRepo->CountUsersByRole(id).value_or(0);
  if (holders > 0) return Err(fmt::format("该角色下仍有 {} 个用户，无法删除", holders));
  return roleRepo->Delete(id);
}

Status RoleService::SetPermissions(std::uint64_t id, const std::vector<std::uint64_t>& permIDs) {
  auto role = findRole(id);
  if (!role) return std::unexpected(role.error());
  if (role->Code == kSuperAdmin) return Err(apperr::ErrSystemRole);
  return roleRepo->ReplacePermissions(id, permIDs);
}

Result<PermissionGroups> RoleService::PermissionsGrouped() {
  auto perms = permissionRepo->List();
  if (!perms) return std::unexpected(perms.error());
  PermissionGroups groups;
  for (Permission& p : *perms) {
    auto [it, first] = groups.ByModule.try_emplace(p.Module);
    if (first) groups.Modules.push_back(p.Module);
    it->second.push_back(std::move(p));
  }
  return groups;
}

}  // namespace corvessa::service
