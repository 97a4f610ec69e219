#pragma once
// A user's own profile and the administration of users.
//
// One rule runs through the administration: at least one super administrator (a user whose role has the
// code "super_admin") remains. Demoting, disabling and deleting one read the number of holders of that
// role and make the change inside one write transaction, so two administrators acting at once can never
// remove the last one between them. The count includes disabled holders, so disabling never lowers it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "model/records.hpp"
#include "repository/file.hpp"
#include "repository/role.hpp"
#include "repository/system.hpp"
#include "repository/user.hpp"
#include "service/blob_store.hpp"
#include "service/multipart.hpp"
#include "service/system_log.hpp"
#include "utils/error.hpp"

namespace corvessa::service {

// The quota of a new user when the setting "default_storage_limit" gives none that is usable: 10 GiB.
inline constexpr std::int64_t kDefaultUserStorageLimit = 10737418240;

// No username or e-mail address is longer than this many bytes (the longest address mail can carry):
// registration and the administration refuse longer ones, so a login text beyond it names nobody.
inline constexpr std::size_t kMaxAccountBytes = 254;

// An e-mail address of the accepted shape and length.
bool IsAccountEmail(std::string_view email);

// Hashes the password and stores a new enabled account that uses nothing yet. The rules on names,
// addresses, passwords and roles are the caller's, checked before.
Result<User> StoreNewUser(repository::UserRepo& users, const std::string& username, const std::string& email,
                          const std::string& password, std::uint64_t roleID, std::int64_t storageLimit);

class UserService {
 public:
  UserService(std::shared_ptr<repository::UserRepo> userRepo, std::shared_ptr<repository::RoleRepo> roleRepo,
              std::shared_ptr<repository::FileRepo> fileRepo, std::shared_ptr<repository::SettingRepo> settingRepo,
              std::shared_ptr<BlobStore> blobs, std::shared_ptr<SystemLogWriter> sysLog,
              std::shared_ptr<MultipartService> multipart = nullptr);

  // ---- the caller's own account ----

  // The user with role and permissions, or the repository's error.
  Result<User> GetProfile(std::uint64_t userID);
  // The e-mail address is lower-cased, then trimmed; an empty one changes nothing and succeeds. Another
  // user's address: ErrUserExists.
  Status UpdateProfile(std::uint64_t userID, const std::string& email);
  // The new password's rule is checked before the old password. Tokens issued earlier stay valid.
  Status ChangePassword(std::uint64_t userID, const std::string& oldPassword, const std::string& newPassword);

  // ---- administration ----

  // `roleID` and `status` are decimal texts, empty for no filter; see UserRepo::List.
  Result<repository::Page<User>> AdminListUsers(const std::string& keyword, const std::string& roleID,
                                                const std::string& status, std::int64_t page, std::int64_t pageSize);
  // With role and permissions; any failure is ErrNotFound.
  Result<User> AdminGetUser(std::uint64_t id);
  // Every change below says whether the administrator making it is a super administrator: only one may
  // hand out that role or change, disable, delete or reset the password of a user who holds it (else a
  // Forbidden error), so the permissions of a lesser administrator cannot be turned into all of them.

  // An enabled user with the given role. The name is trimmed and needs 3 characters (not bytes) and at most
  // kMaxAccountBytes bytes, with no character rule; a storageLimit of 0 or less takes the setting
  // "default_storage_limit". The record comes back without its role.
  Result<User> AdminCreateUser(const std::string& username, const std::string& email, const std::string& password,
                               std::uint64_t roleID, std::int64_t storageLimit, bool bySuperAdmin);
  // Empty e-mail, role id 0 and a storage limit of 0 or less leave that value. Without any change nothing
  // is written and the user comes back as read; otherwise it is read again with role and permissions.
  Result<User> AdminUpdateUser(std::uint64_t id, const std::string& email, std::uint64_t roleID,
                               std::int64_t storageLimit, bool bySuperAdmin);
  // Any status value is written as given (the handler admits only 0 and 1).
  Status AdminSetUserStatus(std::uint64_t id, std::int8_t status, bool bySuperAdmin);
  Status AdminAssignRole(std::uint64_t id, std::uint64_t roleID, bool bySuperAdmin);
  // An id that names no user is ErrNotFound.
  Status AdminResetPassword(std::uint64_t id, const std::string& newPassword, bool bySuperAdmin);
  // Removes the user with the rows it owns in one transaction, then the blobs no remaining file names and
  // the user's unfinished uploads in parts. The user's operation-log entries stay.
  Status AdminDeleteUser(std::uint64_t id, bool bySuperAdmin);

 private:
  // The quota the setting "default_storage_limit" stands for.
  std::int64_t defaultStorageLimit();

  std::shared_ptr<repository::UserRepo> userRepo;
  std::shared_ptr<repository::RoleRepo> roleRepo;
  std::shared_ptr<repository::FileRepo> fileRepo;
  std::shared_ptr<repository::SettingRepo> settingRepo;
  std::shared_ptr<BlobStore> blobs;
  std::shared_ptr<SystemLogWriter> sysLog;
  std::shared_ptr<MultipartService> multipart;  // null: no uploads in parts to end
};

}  // namespace corvessa::service
