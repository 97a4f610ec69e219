#pragma once
// Who may enter: self-registration, password login with a temporary lock after repeated failures, the
// caller's record for the authentication guard, the permission set of a user, the configured
// administrator account, and API key pairs with the check of signed requests.
//
// Two tables live in memory only, behind the one lock `mu`, and start empty at every start:
//  - the lock-out table, keyed by the account text as typed (trimmed). A text longer than any username
//    or e-mail address can be names nobody and never enters it. To keep memory bounded it is swept once
//    it grows past 10 000 entries: an entry that is not locked and has not seen a failure for 15 minutes
//    (an expired lock included) is dropped. The next sweep waits until the table has doubled, so a flood
//    of fresh entries costs one pass per doubling, not one per failure. Past a hard bound on entries or
//    bytes the oldest entries go (unlocked ones first) until a quarter of the room is free again.
//  - the nonce table of signed requests, per API key. A nonce is recorded only once its key exists and
//    the signature verifies, so nobody without the secret can use up (or fill the table with) another
//    client's nonces. Once the table holds more than 10 000 entries, nonces older than 600 seconds are
//    purged at each new one. If recent traffic alone keeps it above that, it grows (honest callers are
//    never refused) up to 100 000 entries per key and 1 000 000 in all; at a ceiling new signed requests
//    of that key (or of all keys) are refused with the signature error until the purge frees room.
// `mu` is held only while a table is read or changed, never during a database call, a hash or a digest.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "model/records.hpp"
#include "repository/role.hpp"
#include "repository/system.hpp"
#include "repository/user.hpp"
#include "service/system_log.hpp"
#include "utils/error.hpp"
#include "utils/security.hpp"
#include "utils/time.hpp"
#include "utils/token.hpp"

namespace corvessa::service {

// A user's permission codes: exactly {"*"} for the role "super_admin", otherwise the codes of the role's
// permissions. This is also the type of the request-context value `authPermissions`.
using PermissionSet = std::set<std::string>;

// A bearer token issued before its user's password last changed.
extern const Error ErrTokenSuperseded;

class AuthService {
 public:
  using Clock = std::function<Time()>;

  // Failures from one client address that lock an account text for that address, and for how long.
  static constexpr int kMaxLoginFails = 5;
  static constexpr std::int64_t kLockSeconds = 15 * 60;
  // How far a signed request's timestamp may lie from the server clock, either way.
  static constexpr std::int64_t kSignWindowSeconds = 300;
  // The nonce table is purged of entries older than kNonceMaxAgeSeconds once it holds more than
  // kNoncePurgeAbove entries, and refuses new ones at kNonceCeiling.
  static constexpr std::size_t kNoncePurgeAbove = 10000;
  static constexpr std::int64_t kNonceMaxAgeSeconds = 600;
  static constexpr std::size_t kNonceCeiling = 1000000;
  static constexpr std::size_t kNonceCeilingPerKey = 100000;
  // A longer X-Nonce is refused as a bad signature.
  static constexpr std::size_t kMaxNonceBytes = 128;
  // The lock-out table is swept once it holds more than this many entries, and never holds more than
  // kLockoutMaxEntries entries or kLockoutMaxBytes bytes of account texts and bookkeeping.
  static constexpr std::size_t kLockoutSweepAbove = 10000;
  static constexpr std::size_t kLockoutMaxEntries = 100000;
  static constexpr std::size_t kLockoutMaxBytes = 16 << 20;

  // `clock` is the wall clock unless a test drives time itself. A login for a name nobody has checks the
  // password against `unknownUserHash`, so that it costs what a real check costs.
  AuthService(const config::Config& cfg, std::shared_ptr<repository::UserRepo> userRepo,
              std::shared_ptr<repository::APIKeyRepo> apiKeyRepo, std::shared_ptr<repository::RoleRepo> roleRepo,
              std::shared_ptr<repository::SettingRepo> settingRepo, std::shared_ptr<repository::OpLogRepo> opLogRepo,
              const TokenSigner& tokens, std::shared_ptr<SystemLogWriter> sysLog, Clock clock = Now,
              std::string unknownUserHash = std::string(kDummyPasswordHash));

  // The signer of the bearer tokens this service issues, for the guard that checks them.
  const TokenSigner& Tokens() const { return tokens; }

  // Self-registration of an ordinary user (role "user"). The username is trimmed, the e-mail lower-cased
  // and trimmed, the password taken as given.
  Result<User> Register(const std::string& username, const std::string& email, const std::string& password);

  struct LoginResult {
    User user;  // as read before the login time was stamped, with role and permissions
    std::string token;
  };
  // Password login by username or e-mail (exact match), counted against the trimmed account text and the
  // client address `ip`: five failures lock the text for logins from that address only.
  Result<LoginResult> Login(const std::string& account, const std::string& password, const std::string& ip);

  // The enabled user with role and permissions: ErrNotFound when gone, ErrUserDisabled when disabled, a
  // database error unchanged.
  Result<User> LoadUserByID(std::uint64_t id);
  // LoadUserByID for the user of a verified bearer token, refused with ErrTokenSuperseded when the token
  // was issued no later than the second the user's password last changed (iat is whole seconds, so a token
  // of that very second may predate the change; Login makes sure none issued after it carries that second).
  Result<User> LoadUserForToken(const JWTClaims& claims);

  static PermissionSet PermissionCodesOf(const User* user);

  // Makes sure the configured administrator account exists with the configured role. An existing account
  // keeps its password, e-mail and quota.
  Status BootstrapAdmin();

  struct CreatedAPIKey {
    APIKey key;
    std::string secret;  // shown to the client once, in the answer that creates the pair
  };
  Result<CreatedAPIKey> CreateAPIKey(std::uint64_t userID, const std::string& name);
  // Every key of the user, all statuses, newest first.
  Result<std::vector<APIKey>> ListAPIKeys(std::uint64_t userID);
  // Deleting another user's key, or none, deletes nothing and is no error.
  Status DeleteAPIKey(std::uint64_t userID, std::uint64_t id);

  // The one check of an access key, whatever door the request came through: the pair is found by its
  // access key (missing: ErrSignInvalid; another failure of the database as it is), must be usable
  // (ErrForbidden), and `verify` must accept the request as signed with it (its error as it is). Then the
  // pair's last use is stamped, and its owner is read with role and permissions (any failure: ErrNotFound;
  // disabled: ErrUserDisabled). The doors differ only in what they sign.
  struct KeyHolder {
    User owner;
    std::string secret;
  };
  using SignatureCheck = std::function<Status(const APIKey& key)>;
  Result<KeyHolder> AuthenticateAccessKey(const std::string& accessKey, const SignatureCheck& verify);

  // The owner of the key pair that signed the request (with role and permissions). The nonce is used up
  // only by a request whose key exists and whose signature verifies.
  Result<User> VerifyAPIKeySignature(const std::string& accessKey, const std::string& timestamp,
                                     const std::string& nonce, const std::string& signature,
                                     const std::string& method, const std::string& path);

 private:
  struct loginState {
    int fails = 0;
    Time lockedUntil;  // zero when never locked
    Time lastFail;     // when the entry last counted a failure (for the sweep)
  };

  struct nonceEntry {
    Time seenAt;
    std::uint64_t keyID = 0;
  };

  // Checks the password against the user's hash, or against the dummy one when there is no user.
  Result<bool> checkLoginPassword(const User* user, const std::string& password);
  // Counts a failure of the account text under its lock-out key (the text and the client address).
  void recordLoginFail(const std::string& account, const std::string& key);
  // Returns once a token issued now would carry a later second than the user's last password change.
  void waitPastPasswordChange(std::uint64_t userID);
  // Under mu.
  void sweepLoginFails(const Time& now);
  void evictLoginFails();
  void eraseLoginFail(std::unordered_map<std::string, loginState>::iterator it);
  // Under mu: false when the key or the whole table is at its ceiling even after a purge.
  bool recordNonce(std::uint64_t keyID, const std::string& nonce, const Time& now);
  void purgeNonces(const Time& now);

  const config::Config& cfg;
  std::shared_ptr<repository::UserRepo> userRepo;
  std::shared_ptr<repository::APIKeyRepo> apiKeyRepo;
  std::shared_ptr<repository::RoleRepo> roleRepo;
  std::shared_ptr<repository::SettingRepo> settingRepo;
  std::shared_ptr<repository::OpLogRepo> opLogRepo;
  const TokenSigner& tokens;
  std::shared_ptr<SystemLogWriter> sysLog;

  std::mutex mu;  // guards everything below
  // Keyed by client address and account text (LockOutKey in auth.cpp).
  std::unordered_map<std::string, loginState> loginFails;
  std::size_t loginFailBytes = 0;  // what the entries of loginFails take, as counted by entryBytes
  std::size_t nextSweepAbove = kLockoutSweepAbove;
  // Keyed by the key's id, ":" and the nonce, so each key has nonces of its own.
  std::unordered_map<std::string, nonceEntry> nonces;
  std::unordered_map<std::uint64_t, std::size_t> noncesPerKey;
  // The nonces in the order they were recorded, so the purge stops at the first one young enough
  // instead of walking the whole table. Points at the keys of `nonces` (stable until erased).
  std::deque<const std::string*> nonceOrder;

  Clock clock;
  const std::string unknownUserHash;
};

}  // namespace corvessa::service
