#pragma once
// Accounts and their API key pairs.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/records.hpp"
#include "repository/db.hpp"
#include "repository/role.hpp"
#include "repository/system.hpp"

namespace corvessa::repository {

// New values of named user columns, for UserRepo::UpdateFields.
using UserFields = std::map<std::string, Value>;

// The verdict on a guarded change of a user, given the user as the change's transaction reads it (with its
// role, without the role's permissions) and the number of users holding that role, enabled or not. An
// error ends the transaction with nothing written and comes back to the caller unchanged.
using UserChangeCheck = std::function<Status(const User& user, std::int64_t roleHolders)>;

class UserRepo {
 public:
  explicit UserRepo(std::shared_ptr<Database> db) : DB(std::move(db)), roles_(std::make_unique<RoleCache>(*DB)) {}

  Status Create(User& user);
  // With its role and the role's permissions; a role_id naming no role leaves User::Role empty.
  Result<User> FindByID(std::uint64_t id);
  // The account text compared exactly with both the username and the e-mail; when it is one user's name
  // and another's address, the older account (smaller id) is found. With role and permissions.
  Result<User> FindByUsernameOrEmail(const std::string& account);
  // No role loaded.
  Result<User> FindByUsername(const std::string& username);
  // No role loaded.
  Result<User> FindByEmail(const std::string& email);
  // Newest first, each user with its role but not the role's permissions. `keyword` matches username or
  // e-mail with LIKE (its own % and _ act as wildcards); `roleID` and `status` are decimal texts compared as
  // given. Empty texts do not filter. page and pageSize are at least 1.
  Result<Page<User>> List(const std::string& keyword, const std::string& roleID, const std::string& status,
                          std::int64_t page, std::int64_t pageSize);
  // Sets the given columns and updated_at. Only email, password_hash, role_id, status, storage_limit,
  // last_login_at and last_login_ip may be named; any other name is refused before anything is written.
  // An id naming no user is no error.
  // Setting password_hash (here or in UpdateFieldsChecked) also records the second of the change, in the
  // same write.
  Status UpdateFields(std::uint64_t id, const UserFields& fields);
  // The second (since 1970 UTC) the user's password last changed; 0 when it never has.
  Result<std::int64_t> PasswordChangedAt(std::uint64_t id);
  Status Delete(std::uint64_t id);

  // The guarded changes: each runs in one BEGIN IMMEDIATE transaction that reads the user (the record
  // layer's not-found error when there is none), asks `check`, and only then writes. Holding the write lock
  // from the read to the write means a rule that depends on other users' rows (at least one super
  // administrator remains) cannot be outrun by a concurrent change that read the same count.
  //
  // Sets the columns as UpdateFields does.
  Status UpdateFieldsChecked(std::uint64_t id, const UserFields& fields, const UserChangeCheck& check);
  // Deletes the user row with every row the user owns: files of every status (the recycle bin included),
  // temporary links, projects, API keys, webhooks and traffic entries. Operation-log entries stay. Gives the
  // distinct non-empty stored paths of the deleted files, whose blobs the caller erases when no other file
  // names them.
  Result<std::set<std::string>> DeleteWithOwnedRows(std::uint64_t id, const UserChangeCheck& check);

  // Adds delta (negative to lower) in the database itself, so concurrent changes never overwrite each
  // other; updated_at stays.
  Status UpdateStorageUsed(std::uint64_t id, std::int64_t delta);
  // Adds delta only when the counter stays within storage_limit, checked and written in one statement so
  // that concurrent uploads can never push the user past the quota together. False when the row was left
  // unchanged (quota exceeded or no such user). Meant for raising the counter: lowering it goes through
  // UpdateStorageUsed, which succeeds even when the counter already exceeds a lowered limit.
  Result<bool> AddStorageWithinLimit(std::uint64_t id, std::int64_t delta);

  std::shared_ptr<Database> DB;

 private:
  // The user matching the condition with its role and the role's permissions (those from the cache).
  Result<User> firstWithRole(std::string where, std::vector<Value> args);

  std::unique_ptr<RoleCache> roles_;
};

class APIKeyRepo {
 public:
  explicit APIKeyRepo(std::shared_ptr<Database> db) : DB(std::move(db)) {}

  Status Create(APIKey& key);
  Result<APIKey> FindByAccessKey(const std::string& accessKey);
  // Every key of the user, all statuses, newest first.
  Result<std::vector<APIKey>> ListByUser(std::uint64_t userID);
  // Only a key of that user is deleted; any other id deletes nothing and is no error.
  Status Delete(std::uint64_t id, std::uint64_t userID);
  // Stamps last_used_at with the database clock (UTC).
  Status Touch(std::uint64_t id);

  std::shared_ptr<Database> DB;
};

}  // namespace corvessa::repository
