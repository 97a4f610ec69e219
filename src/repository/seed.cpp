/*
 * Fills the database with its starting rows: roles, permissions, the grants between them, and
 * settings. Roles, permissions and settings are looked up by code or key and inserted when not
 * found, so a repeated run keeps what is there. Grants come after roles and permissions because
 * they need the ids of both. An insert error for a role, permission or setting ends the run,
 * whereas a failed grant is printed to stderr and the rest goes on.
 */
#include "repository/seed.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "repository/orm.hpp"

namespace corvessa::repository {
namespace {

// The views point at string literals, which live as long as the program; the seeding functions
// copy them into records.
struct RoleRow {
  std::string_view name, code, description;
};
struct PermissionRow {
  std::string_view name, code, module, description;
};
struct SettingRow {
  std::string_view key, value, description, group;
};

// The codes are what SeedRoles looks up and what Grants decides by. Changing one here adds a new
// role beside the stored one instead of renaming it.
constexpr std::array<RoleRow, 3> defaultRoles{{
    {"超级管理员", "super_admin", "系统超级管理员，拥有所有权限"},
    {"管理员", "admin", "系统管理员，可管理用户和内容"},
    {"普通用户", "user", "普通用户，管理自己的项目和文件"},
}};

// The array size must match the rows: a size set too high leaves blank entries that would be
// seeded as permissions, and one set too low does not compile.
constexpr std::array<PermissionRow, 21> defaultPermissions{{
    {"查看用户列表", "user:list", "user", "查看所有用户列表"},
    {"查看用户详情", "user:detail", "user", "查看用户详细信息"},
    {"创建用户", "user:create", "user", "创建新用户"},
    {"编辑用户", "user:edit", "user", "编辑用户信息"},
    {"删除用户", "user:delete", "user", "删除用户"},
    {"禁用用户", "user:disable", "user", "禁用/启用用户"},
    {"分配角色", "user:assign_role", "user", "修改用户角色"},
    {"重置密码", "user:reset_password", "user", "重置用户密码"},
    {"查看项目列表", "project:list", "project", "查看项目列表"},
    {"创建项目", "project:create", "project", "创建新项目"},
    {"编辑项目", "project:edit", "project", "编辑项目信息"},
    {"删除项目", "project:delete", "project", "删除项目"},
    {"上传文件", "file:upload", "file", "上传文件"},
    {"下载文件", "file:download", "file", "下载文件"},
    {"删除文件", "file:delete", "file", "删除文件"},
    {"查看文件列表", "file:list", "file", "查看文件列表"},
    {"查看系统设置", "system:settings:view", "system", "查看系统设置"},
    {"修改系统设置", "system:settings:edit", "system", "修改系统设置"},
    {"查看操作日志", "system:logs:operation", "system", "查看操作日志"},
    {"查看系统日志", "system:logs:system", "system", "查看系统日志"},
    {"清理日志", "system:logs:cleanup", "system", "清理历史日志"},
}};

// Values are stored as text, numbers included. The sizes are in bytes: 10737418240 is 10 * 1024^3,
// 5368709120 is half of that, and 104857600 is 100 * 1024^2.
constexpr std::array<SettingRow, 15> defaultSettings{{
    {"site_name", "墨岚文件存储云平台", "站点名称", "site"},
    {"site_description", "高效、安全的文件存储服务", "站点描述", "site"},
    {"site_logo", "/assets/logo.png", "站点Logo路径", "site"},
    {"site_icp", "", "ICP备案号", "site"},
    {"site_copyright", "Copyright © Corvessa", "版权信息", "site"},
    {"register_enabled", "true", "是否开放注册", "feature"},
    {"site_enabled", "true", "站点是否启用", "feature"},
    {"site_maintenance_msg", "系统维护中，请稍后再访问", "维护提示信息", "feature"},
    {"default_storage_limit", "10737418240", "默认用户存储配额(字节)", "storage"},
    {"default_project_limit", "5368709120", "默认项目存储配额(字节)", "storage"},
    {"max_file_size", "104857600", "单文件最大限制(字节)", "storage"},
    {"allowed_file_types", "*", "允许的文件类型(*表示所有)", "storage"},
    {"api_rate_limit", "100", "API请求频率限制(次/分钟)", "api"},
    {"temp_link_max_age", "3600", "临时链接默认有效期(秒)", "api"},
    {"webhook_enabled", "true", "是否启用Webhook回调", "api"},
}};

// A list of exceptions: admin gets 18 of the 21 built-in permissions, and a permission added later
// goes to admin too unless it is named here.
constexpr std::array<std::string_view, 3> adminExcluded{"user:delete", "user:assign_role", "system:settings:edit"};
// A list of what is allowed, the reverse of adminExcluded: a new permission stays out of the user
// role until it is added here.
constexpr std::array<std::string_view, 8> userPerms{"project:list",  "project:create", "project:edit",
                                                    "project:delete", "file:upload",    "file:download",
                                                    "file:delete",   "file:list"};

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view code) {
  return std::find(set.begin(), set.end(), code) != set.end();
}

// The grant rule of each built-in role code.
bool Grants(std::string_view roleCode, std::string_view permissionCode) {
  if (roleCode == "super_admin") return true;
  if (roleCode == "admin") return !Contains(adminExcluded, permissionCode);
  // Reached by the user role, the only other code in defaultRoles. Any further role added there
  // would get this same set.
  return Contains(userPerms, permissionCode);
}

void ReportGrantFailure(const Error& err) {
  const std::string line = fmt::format("{} 插入角色权限失败: {}\n", FormatPlain(Now()), err.What());
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Status SeedRoles(Database& db) {
  for (const auto& row : defaultRoles) {
    // A lookup that fails for another reason than a missing row also leads to the insert, whose
    // status then decides.
    if (orm::First<Role>(db, "code = ?", {row.code})) continue;
    Role r;
    r.Name = row.name;
    r.Code = row.code;
    r.Description = row.description;
    r.IsSystem = true;
    r.Status = 1;
    if (auto st = orm::Insert(db, r); !st) return st;
  }
  return {};
}

Status SeedPermissions(Database& db) {
  for (const auto& row : defaultPermissions) {
    if (orm::First<Permission>(db, "code = ?", {row.code})) continue;
    Permission p;
    p.Name = row.name;
    p.Code = row.code;
    p.Module = row.module;
    p.Description = row.description;
    if (auto st = orm::Insert(db, p); !st) return st;
  }
  return {};
}

void SeedGrants(Database& db, const std::vector<Permission>& permissions) {
  for (const auto& roleRow : defaultRoles) {
    // The role is read back for its id, since the row may come from an earlier run.
    auto role = orm::First<Role>(db, "code = ?", {roleRow.code});
    if (!role) continue;
    for (const auto& p : permissions) {
      // The code comes from the stored row, so permissions outside the built-in list are judged
      // too: super_admin and admin receive them, user does not.
      if (!Grants(role->Code, p.Code)) continue;
      // A failed count counts as 0: the insert then reports the real failure.
      const auto existing = orm::ScalarInt(
          db, "SELECT count(*) FROM role_permissions WHERE role_id = ? AND permission_id = ?", {role->ID, p.ID});
      if (existing.value_or(0) != 0) continue;
      auto inserted = orm::Exec(db, "INSERT INTO role_permissions (role_id, permission_id) VALUES (?, ?)",
                                {role->ID, p.ID});
      // Reported and passed over, so one failing link does not keep the remaining ones from being
      // added.
      if (!inserted) ReportGrantFailure(inserted.error());
    }
  }
}

Status SeedSettings(Database& db) {
  for (const auto& row : defaultSettings) {
    // The column name is quoted because KEY is an SQL keyword. A setting already stored keeps its
    // value even when the default above changes.
    if (orm::First<SystemSetting>(db, "`key` = ?", {row.key})) continue;
    SystemSetting s;
    s.Key = row.key;
    s.Value = row.value;
    s.Description = row.description;
    s.GroupName = row.group;
    s.UpdatedAt = Now();
    if (auto st = orm::Insert(db, s); !st) return st;
  }
  return {};
}

}  // namespace

Status SeedData(Database& db) {
  db.EnableStatementLog(true);
  if (auto st = SeedRoles(db); !st) return st;
  if (auto st = SeedPermissions(db); !st) return st;
  // Read from the table instead of taken from defaultPermissions, because the grants need stored
  // ids. If this read fails, neither grants nor settings are seeded.
  auto permissions = orm::Find<Permission>(db, orm::Query{});
  if (!permissions) return std::unexpected(permissions.error());
  SeedGrants(db, *permissions);
  return SeedSettings(db);
}

}  // namespace corvessa::repository
