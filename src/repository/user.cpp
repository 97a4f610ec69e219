#include "repository/user.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "repository/listing.hpp"
#include "repository/orm.hpp"
#include "repository/role.hpp"

namespace corvessa::repository {
namespace {

// The columns UpdateFields may write. The names end up in the SQL text, so nothing else is let through.
constexpr std::array<std::string_view, 7> kUpdatableColumns{
    "email", "password_hash", "role_id", "status", "storage_limit", "last_login_at", "last_login_ip"};

bool Updatable(std::string_view column) {
  return std::find(kUpdatableColumns.begin(), kUpdatableColumns.end(), column) != kUpdatableColumns.end();
}

// Reads the roles the users name with one query and attaches them, without their permissions; a role_id
// naming no role leaves the user without one.
void AttachRoles(Conn& c, std::vector<User>& users) {
  std::vector<std::uint64_t> ids;
  for (const User& u : users) ids.push_back(u.RoleID);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  auto roles = orm::FindIn<Role>(c, "id", ids);
  std::unordered_map<std::uint64_t, const Role*> byID;
  for (const Role& r : roles) byID.emplace(r.ID, &r);
  for (User& u : users) {
    const auto it = byID.find(u.RoleID);
    if (it == byID.end()) u.Role.reset();
    else u.Role = *it->second;
  }
}

// The first user matching the condition, with its role (without permissions).
Result<User> FirstWithRole(Conn& c, std::string where, std::vector<Value> args) {
  auto user = orm::First<User>(c, std::move(where), std::move(args));
  if (!user) return user;
  std::vector<User> one{std::move(*user)};
  AttachRoles(c, one);
  return std::move(one.front());
}

Status UpdateColumns(Conn& c, std::uint64_t id, const UserFields& fields) {
  std::string sets;
  std::vector<Value> args;
  for (const auto& [column, value] : fields) {
    if (!Updatable(column)) return Err("不允许更新的用户字段: " + column);
    sets += column;
    sets += " = ?, ";
    args.push_back(value);
  }
  sets += "updated_at = ?";
  args.emplace_back(Now());
  args.emplace_back(id);
  orm::Exec(c, "UPDATE users SET " + sets + " WHERE id = ?", args);
  // A new password ends every token issued before it, in the same write as the hash.
  if (fields.contains("password_hash"))
    orm::Exec(c,
              "INSERT INTO password_changes (user_id, changed_at) VALUES (?, ?) "
              "ON CONFLICT (user_id) DO UPDATE SET changed_at = excluded.changed_at",
              {id, static_cast<std::int64_t>(Now().sec)});
  return {};
}

// The user read inside a guarded change, judged by `check` with the number of holders of its role.
Status CheckUser(Conn& c, std::uint64_t id, const UserChangeCheck& check) {
  auto user = FirstWithRole(c, "id = ?", {id});
  if (!user) return Err(user.error());
  return check(*user, orm::Count<User>(c, "role_id = ?", {user->RoleID}));
}

// What a deleted user leaves behind elsewhere, removed before the user row itself.
constexpr std::array<std::string_view, 8> kOwnedRowDeletes{
    "DELETE FROM object_parts WHERE file_id IN (SELECT id FROM files WHERE user_id = ?)",
    "DELETE FROM files WHERE user_id = ?",    "DELETE FROM temp_links WHERE user_id = ?",
    "DELETE FROM projects WHERE user_id = ?", "DELETE FROM api_keys WHERE user_id = ?",
    "DELETE FROM webhooks WHERE user_id = ?", "DELETE FROM traffic_logs WHERE user_id = ?",
    "DELETE FROM password_changes WHERE user_id = ?",
};

}  // namespace

// ---- UserRepo ----

Status UserRepo::Create(User& user) { return orm::Insert(*DB, user); }

Result<User> UserRepo::firstWithRole(std::string where, std::vector<Value> args) {
  return DB->Run([&](Conn& c) -> Result<User> {
    auto user = orm::First<User>(c, std::move(where), std::move(args));
    if (!user) return user;
    user->Role = roles_->Get(c, user->RoleID);
    return user;
  });
}

Result<User> UserRepo::FindByID(std::uint64_t id) { return firstWithRole("id = ?", {id}); }

Result<User> UserRepo::FindByUsernameOrEmail(const std::string& account) {
  return firstWithRole("(username = ? OR email = ?)", {account, account});
}

Result<User> UserRepo::FindByUsername(const std::string& username) {
  return orm::First<User>(*DB, "username = ?", {username});
}

Result<User> UserRepo::FindByEmail(const std::string& email) { return orm::First<User>(*DB, "email = ?", {email}); }

Result<Page<User>> UserRepo::List(const std::string& keyword, const std::string& roleID, const std::string& status,
                                  std::int64_t page, std::int64_t pageSize) {
  orm::Query q;
  if (!keyword.empty()) {
    const std::string pattern = "%" + keyword + "%";
    listing::Where(q, "(username LIKE ? OR email LIKE ?)", {pattern, pattern});
  }
  // Bound as text: the integer columns compare it as a number when it is one, and match nothing otherwise.
  if (!roleID.empty()) listing::Where(q, "role_id = ?", {roleID});
  if (!status.empty()) listing::Where(q, "status = ?", {status});
  return DB->Run([&](Conn& c) -> Result<Page<User>> {
    Page<User> out;
    out.total = orm::Count<User>(c, q.where, q.args);
    listing::NewestFirst(q, page, pageSize);
    out.list = orm::Find<User>(c, q);
    AttachRoles(c, out.list);
    return out;
  });
}

Status UserRepo::UpdateFields(std::uint64_t id, const UserFields& fields) {
  return DB->Write([&](Conn& c) { return UpdateColumns(c, id, fields); });
}

Result<std::int64_t> UserRepo::PasswordChangedAt(std::uint64_t id) {
  return orm::ScalarInt(*DB, "SELECT changed_at FROM password_changes WHERE user_id = ?", {id});
}

Status UserRepo::Delete(std::uint64_t id) { return orm::Write(*DB, "DELETE FROM users WHERE id = ?", {id}); }

Status UserRepo::UpdateFieldsChecked(std::uint64_t id, const UserFields& fields, const UserChangeCheck& check) {
  return DB->Write([&](Conn& c) -> Status {
    if (auto st = CheckUser(c, id, check); !st) return st;
    return UpdateColumns(c, id, fields);
  });
}

Result<std::set<std::string>> UserRepo::DeleteWithOwnedRows(std::uint64_t id, const UserChangeCheck& check) {
  std::set<std::string> storedPaths;
  auto st = DB->Write([&](Conn& c) -> Status {
    if (auto checked = CheckUser(c, id, check); !checked) return checked;
    for (const File& f : orm::Find<File>(c, {"user_id = ?", {id}}))
      if (!f.StoredPath.empty()) storedPaths.insert(f.StoredPath);
    for (const std::string_view sql : kOwnedRowDeletes) orm::Exec(c, std::string(sql), {id});
    orm::Exec(c, "DELETE FROM users WHERE id = ?", {id});
    return {};
  });
  if (!st) return Err(st.error());
  return storedPaths;
}

Status UserRepo::UpdateStorageUsed(std::uint64_t id, std::int64_t delta) {
  return orm::Write(*DB, "UPDATE users SET storage_used = storage_used + ? WHERE id = ?", {delta, id});
}

Result<bool> UserRepo::AddStorageWithinLimit(std::uint64_t id, std::int64_t delta) {
  auto changed = orm::Exec(
      *DB, "UPDATE users SET storage_used = storage_used + ? WHERE id = ? AND storage_used + ? <= storage_limit",
      {delta, id, delta});
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

// ---- APIKeyRepo ----

Status APIKeyRepo::Create(APIKey& key) { return orm::Insert(*DB, key); }

Result<APIKey> APIKeyRepo::FindByAccessKey(const std::string& accessKey) {
  return orm::First<APIKey>(*DB, "access_key = ?", {accessKey});
}

Result<std::vector<APIKey>> APIKeyRepo::ListByUser(std::uint64_t userID) {
  return orm::Find<APIKey>(*DB, {"user_id = ?", {userID}, "id DESC"});
}

Status APIKeyRepo::Delete(std::uint64_t id, std::uint64_t userID) {
  return orm::Write(*DB, "DELETE FROM api_keys WHERE id = ? AND user_id = ?", {id, userID});
}

Status APIKeyRepo::Touch(std::uint64_t id) {
  return orm::Write(*DB, "UPDATE api_keys SET last_used_at = CURRENT_TIMESTAMP WHERE id = ?", {id});
}

}  // namespace corvessa::repository
