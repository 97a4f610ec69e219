#include "service/user.hpp"

#include <string_view>
#include <utility>

#include "apperr/apperr.hpp"
#include "service/system_log.hpp"
#include "utils/security.hpp"
#include "utils/text.hpp"

namespace corvessa::service {
using namespace corvessa::repository;
namespace {

// Characters (not bytes) an administrator-chosen username needs at least.
constexpr std::size_t kUsernameMinChars = 3;
constexpr std::string_view kSuperAdminCode = "super_admin";

constexpr const char* kBadEmail = "邮箱格式不正确";
constexpr const char* kBadPassword = "密码至少8位且需包含字母和数字";
constexpr const char* kNoSuchRole = "角色不存在";
constexpr const char* kLastSuperAdminRole = "系统至少需要保留一个超级管理员";

// Lower-cased first, then trimmed, as registration stores addresses, so lookups compare like with like.
std::string NormalEmail(const std::string& email) { return std::string(TrimSpace(AsciiLower(email))); }

bool IsSuperAdmin(const User& user) { return user.Role && user.Role->Code == kSuperAdminCode; }

Error OnlySuperAdmin() { return As(ErrorKind::Forbidden, apperr::ErrForbidden); }

// The check of a guarded change, run inside its write on the row as it stands then: a super
// administrator is changed only by another one (`bySuperAdmin`); and when `takesRole`, the change removes
// the user from the super administrators (a demotion, a deletion) or leaves them unable to act
// (disabling), refused with `refusal` when the user is one and no other user holds the role.
UserChangeCheck GuardSuperAdmin(bool bySuperAdmin, bool takesRole = false, const char* refusal = "") {
  return [bySuperAdmin, takesRole, refusal](const User& user, std::int64_t holders) -> Status {
    if (IsSuperAdmin(user) && !bySuperAdmin) return Err(OnlySuperAdmin());
    if (takesRole && IsSuperAdmin(user) && holders <= 1) return Err(refusal);
    return {};
  };
}

// The record layer's "no such row" as the business error the handlers report; other errors unchanged.
Error AsNotFound(const Error& e) { return e.IsNotFound() ? apperr::ErrNotFound : e; }

// Another user than `self` has the address; a failed lookup counts as free, since the unique index still
// refuses a duplicate.
bool EmailTakenByOther(UserRepo& users, const std::string& email, std::uint64_t self) {
  auto owner = users.FindByEmail(email);
  return owner && owner->ID != self;
}

}  // namespace

bool IsAccountEmail(std::string_view email) { return email.size() <= kMaxAccountBytes && IsEmail(email); }

UserService::UserService(std::shared_ptr<UserRepo> users, std::shared_ptr<RoleRepo> roles,
                         std::shared_ptr<FileRepo> files, std::shared_ptr<SettingRepo> settings,
                         std::shared_ptr<BlobStore> blobStore, std::shared_ptr<SystemLogWriter> log,
                         std::shared_ptr<MultipartService> parts)
    : userRepo(std::move(users)),
      roleRepo(std::move(roles)),
      fileRepo(std::move(files)),
      settingRepo(std::move(settings)),
      blobs(std::move(blobStore)),
      sysLog(std::move(log)),
      multipart(std::move(parts)) {}

Result<User> StoreNewUser(UserRepo& users, const std::string& username, const std::string& email,
                          const std::string& password, std::uint64_t roleID, std::int64_t storageLimit) {
  auto hash = HashPassword(password);
  if (!hash) return Err(hash.error());
  User user;
  user.Username = username;
  user.Email = email;
  user.PasswordHash = std::move(*hash);
  user.RoleID = roleID;
  user.Status = 1;
  user.StorageLimit = storageLimit;
  user.StorageUsed = 0;
  if (auto st = users.Create(user); !st) return Err(st.error());
  return user;
}

std::int64_t UserService::defaultStorageLimit() {
  return settingRepo->PositiveInt("default_storage_limit", kDefaultUserStorageLimit);
}

// ---- the caller's own account ----

Result<User> UserService::GetProfile(std::uint64_t userID) { return userRepo->FindByID(userID); }

Status UserService::UpdateProfile(std::uint64_t userID, const std::string& rawEmail) {
  const std::string email = NormalEmail(rawEmail);
  if (email.empty()) return {};
  if (!IsAccountEmail(email)) return Err(kBadEmail);
  if (EmailTakenByOther(*userRepo, email, userID)) return Err(apperr::ErrUserExists);
  return userRepo->UpdateFields(userID, {{"email", email}});
}

Status UserService::ChangePassword(std::uint64_t userID, const std::string& oldPassword,
                                   const std::string& newPassword) {
  if (!IsValidPassword(newPassword)) return Err("新密码至少8位且需包含字母和数字");
  auto user = userRepo->FindByID(userID);
  if (!user) return Err(apperr::ErrNotFound);
  auto matches = VerifyPassword(user->PasswordHash, oldPassword);
  if (!matches) return Err(matches.error());
  if (!*matches) return Err("原密码错误");
  auto hash = HashPassword(newPassword);
  if (!hash) return Err(hash.error());
  return userRepo->UpdateFields(userID, {{"password_hash", *hash}});
}

// ---- administration ----

Result<Page<User>> UserService::AdminListUsers(const std::string& keyword, const std::string& roleID,
                                               const std::string& status, std::int64_t page,
                                               std::int64_t pageSize) {
  return userRepo->List(keyword, roleID, status, page, pageSize);
}

Result<User> UserService::AdminGetUser(std::uint64_t id) {
  auto user = userRepo->FindByID(id);
  if (!user) return Err(apperr::ErrNotFound);
  return user;
}

Result<User> UserService::AdminCreateUser(const std::string& rawUsername, const std::string& rawEmail,
                                          const std::string& password, std::uint64_t roleID,
                                          std::int64_t storageLimit, bool bySuperAdmin) {
  const std::string username(TrimSpace(rawUsername));
  const std::string email = NormalEmail(rawEmail);
  if (CountChars(username) < kUsernameMinChars) return Err("用户名至少3个字符");
  if (username.size() > kMaxAccountBytes) return Err("用户名过长");
  if (!IsAccountEmail(email)) return Err(kBadEmail);
  if (!IsValidPassword(password)) return Err(kBadPassword);
  // A lookup that fails for another reason counts as free; the unique indexes still refuse a duplicate.
  if (userRepo->FindByUsername(username) || userRepo->FindByEmail(email)) return Err(apperr::ErrUserExists);
  auto role = roleRepo->FindByID(roleID);
  if (!role) return Err(kNoSuchRole);
  if (role->Code == kSuperAdminCode && !bySuperAdmin) return Err(OnlySuperAdmin());

  auto user = StoreNewUser(*userRepo, username, email, password, role->ID,
                           storageLimit > 0 ? storageLimit : defaultStorageLimit());
  if (!user) return user;

  sysLog->Info("user", "管理员创建用户: %s", user->Username);
  return user;
}

Result<User> UserService::AdminUpdateUser(std::uint64_t id, const std::string& rawEmail, std::uint64_t roleID,
                                          std::int64_t storageLimit, bool bySuperAdmin) {
  auto user = userRepo->FindByID(id);
  if (!user) return Err(apperr::ErrNotFound);

  UserFields changes;
  if (const std::string email = NormalEmail(rawEmail); !email.empty()) {
    if (!IsAccountEmail(email)) return Err(kBadEmail);
    if (EmailTakenByOther(*userRepo, email, id)) return Err(apperr::ErrUserExists);
    changes.emplace("email", email);
  }
  bool demotes = false;
  if (roleID != 0) {
    auto role = roleRepo->FindByID(roleID);
    if (!role) return Err(kNoSuchRole);
    if (role->Code == kSuperAdminCode && !bySuperAdmin) return Err(OnlySuperAdmin());
    demotes = role->Code != kSuperAdminCode;
    changes.emplace("role_id", roleID);
  }
  if (storageLimit > 0) changes.emplace("storage_limit", storageLimit);
  if (changes.empty()) return user;

  // Whether the user holds the role is judged again inside the write, on the row as it stands then.
  if (auto st = userRepo->UpdateFieldsChecked(id, changes, GuardSuperAdmin(bySuperAdmin, demotes, kLastSuperAdminRole));
      !st)
    return Err(AsNotFound(st.error()));
  return userRepo->FindByID(id);
}

Status UserService::AdminSetUserStatus(std::uint64_t id, std::int8_t status, bool bySuperAdmin) {
  auto st = userRepo->UpdateFieldsChecked(
      id, {{"status", status}}, GuardSuperAdmin(bySuperAdmin, status == 0, "不能禁用最后一个超级管理员"));
  if (!st) return Err(AsNotFound(st.error()));
  return {};
}

Status UserService::AdminAssignRole(std::uint64_t id, std::uint64_t roleID, bool bySuperAdmin) {
  auto role = roleRepo->FindByID(roleID);
  if (!role) return Err(kNoSuchRole);
  if (role->Code == kSuperAdminCode && !bySuperAdmin) return Err(OnlySuperAdmin());
  auto st = userRepo->UpdateFieldsChecked(
      id, {{"role_id", roleID}}, GuardSuperAdmin(bySuperAdmin, role->Code != kSuperAdminCode, kLastSuperAdminRole));
  if (!st) return Err(AsNotFound(st.error()));
  return {};
}

Status UserService::AdminResetPassword(std::uint64_t id, const std::string& newPassword, bool bySuperAdmin) {
  if (!IsValidPassword(newPassword)) return Err(kBadPassword);
  // Checked before hashing: a missing user is reported rather than silently "reset", and a refusal costs
  // no hash. The write checks again, on the row as it stands then.
  const UserChangeCheck guard = GuardSuperAdmin(bySuperAdmin);
  auto user = userRepo->FindByID(id);
  if (!user) return Err(AsNotFound(user.error()));
  if (auto st = guard(*user, 0); !st) return st;
  auto hash = HashPassword(newPassword);
  if (!hash) return Err(hash.error());
  auto st = userRepo->UpdateFieldsChecked(id, {{"password_hash", *hash}}, guard);
  if (!st) return Err(AsNotFound(st.error()));
  return {};
}

Status UserService::AdminDeleteUser(std::uint64_t id, bool bySuperAdmin) {
  std::string username;
  const UserChangeCheck keepOne = GuardSuperAdmin(bySuperAdmin, true, "不能删除最后一个超级管理员");
  auto storedPaths = userRepo->DeleteWithOwnedRows(id, [&](const User& user, std::int64_t holders) {
    username = user.Username;
    return keepOne(user, holders);
  });
  if (!storedPaths) return Err(AsNotFound(storedPaths.error()));
  // Uploads are deduplicated across users: a blob another user's file still names stays.
  blobs->RemoveUnreferenced(*storedPaths, *fileRepo);
  // After the user row: a part arriving meanwhile finds no room in a user that is gone, so none is left.
  if (multipart) multipart->AbortAllOfUser(id);
  sysLog->Info("user", "管理员删除用户: %s", username);
  return {};
}

}  // namespace corvessa::service
