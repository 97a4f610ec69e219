#include "service/auth.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include "apperr/apperr.hpp"
#include "service/system_log.hpp"
#include "service/user.hpp"
#include "utils/security.hpp"
#include "utils/text.hpp"

namespace corvessa::service {
using namespace corvessa::config;
using namespace corvessa::repository;
namespace {

// Bytes a self-chosen username may have.
constexpr std::size_t kUsernameMinBytes = 3;
constexpr std::size_t kUsernameMaxBytes = 50;
// The quota of a new user when the setting gives none that is usable: 10 GiB.
// The quota of the configured administrator: 1 TiB.
constexpr std::int64_t kAdminStorageLimit = 1099511627776;
constexpr std::int64_t kNanosPerSecond = 1000000000;

// The lock-out table counts an account text per client address, so that failures from one address lock
// that text for that address alone: nobody can lock an account (the super administrator's least of all)
// out of logins from anywhere else. The address's length comes first, so no pair of texts shares a key.
std::string LockOutKey(const std::string& account, const std::string& ip) {
  std::string key = std::to_string(ip.size());
  key += ':';
  key += ip;
  key += account;
  return key;
}

Time AddSeconds(Time t, std::int64_t seconds) {
  t.sec += seconds;
  return t;
}

// ASCII letters, digits, "_" and "-"; any byte of a multi-byte character passes, whatever it encodes.
bool IsUsernameCharset(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b >= 0x80 || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_' || ch == '-';
  });
}


}  // namespace

AuthService::AuthService(const Config& c, std::shared_ptr<UserRepo> users, std::shared_ptr<APIKeyRepo> keys,
                         std::shared_ptr<RoleRepo> roles, std::shared_ptr<SettingRepo> settings,
                         std::shared_ptr<OpLogRepo> opLogs, const TokenSigner& signer,
                         std::shared_ptr<SystemLogWriter> log, Clock clk, std::string dummyHash)
    : cfg(c),
      userRepo(std::move(users)),
      apiKeyRepo(std::move(keys)),
      roleRepo(std::move(roles)),
      settingRepo(std::move(settings)),
      opLogRepo(std::move(opLogs)),
      tokens(signer),
      sysLog(std::move(log)),
      clock(std::move(clk)),
      unknownUserHash(std::move(dummyHash)) {}

// ---- registration ----

Result<User> AuthService::Register(const std::string& rawUsername, const std::string& rawEmail,
                                   const std::string& password) {
  // A switch that cannot be read leaves registration open: a broken settings table must not lock
  // everybody out.
  if (auto open = settingRepo->GetValue("register_enabled"); open && *open != "true")
    return Err(apperr::ErrRegisterClosed);

  const std::string username(TrimSpace(rawUsername));
  const std::string lowered = AsciiLower(rawEmail);
  const std::string email(TrimSpace(lowered));

  if (username.size() < kUsernameMinBytes || username.size() > kUsernameMaxBytes)
    return Err("用户名长度需在3-50之间");
  if (!IsUsernameCharset(username)) return Err("用户名仅支持字母、数字、下划线和横线");
  if (!IsAccountEmail(email)) return Err("邮箱格式不正确");
  if (!IsValidPassword(password)) return Err("密码至少8位且需包含字母和数字");

  // A lookup that fails for another reason counts as free; the unique indexes still refuse a duplicate.
  if (userRepo->FindByUsername(username) || userRepo->FindByEmail(email)) return Err(apperr::ErrUserExists);

  auto role = roleRepo->FindByCode("user");
  if (!role) return Err("默认角色不存在: " + role.error().What());

  const std::int64_t limit = settingRepo->PositiveInt("default_storage_limit", kDefaultUserStorageLimit);

  auto user = StoreNewUser(*userRepo, username, email, password, role->ID, limit);
  if (!user) return user;

  sysLog->Info("auth", "新用户注册: %s", user->Username);
  return user;
}

// ---- login and lock-out ----

Result<AuthService::LoginResult> AuthService::Login(const std::string& rawAccount, const std::string& password,
                                                    const std::string& ip) {
  const std::string_view account = TrimSpace(rawAccount);
  // A text no account can have is not worth a row in the table (nor a lookup): it fails like any
  // unknown name, after the same hash.
  if (account.size() > kMaxAccountBytes) {
    if (auto checked = checkLoginPassword(nullptr, password); !checked) return Err(checked.error());
    return Err(apperr::ErrPasswordWrong);
  }
  const std::string accountText(account);
  const std::string lockKey = LockOutKey(accountText, ip);
  {
    std::lock_guard lock(mu);
    const auto it = loginFails.find(lockKey);
    // A locked text is refused without looking at the password, and the refusal is not counted.
    if (it != loginFails.end() && it->second.lockedUntil > clock()) return Err(apperr::ErrAccountLocked);
  }

  auto user = userRepo->FindByUsernameOrEmail(accountText);
  // Before the password is compared: a disabled account learns nothing and counts nothing.
  if (user && user->Status != 1) return Err(apperr::ErrUserDisabled);
  auto matches = checkLoginPassword(user ? &*user : nullptr, password);
  // Too busy to check is no failed attempt: nothing is counted.
  if (!matches) return Err(matches.error());
  if (!user || !*matches) {
    recordLoginFail(accountText, lockKey);
    return Err(apperr::ErrPasswordWrong);
  }

  {
    std::lock_guard lock(mu);
    // Only this address's series ends: failures from elsewhere keep counting towards their own lock.
    if (const auto it = loginFails.find(lockKey); it != loginFails.end()) eraseLoginFail(it);
  }
  // The login itself has succeeded; a failed stamp must not turn it into a refusal.
  (void)userRepo->UpdateFields(user->ID, {{"last_login_at", clock()}, {"last_login_ip", ip}});

  waitPastPasswordChange(user->ID);
  auto token = tokens.GenerateToken(user->ID, user->Username, user->Role ? user->Role->Code : std::string());
  if (!token) return Err(token.error());
  return LoginResult{std::move(*user), std::move(*token)};
}

Result<bool> AuthService::checkLoginPassword(const User* user, const std::string& password) {
  if (user != nullptr) return VerifyPassword(user->PasswordHash, password);
  // Whatever the dummy says, there is nobody to log in as.
  auto burnt = VerifyPassword(unknownUserHash, password);
  if (!burnt) return Err(burnt.error());
  return false;
}

namespace {

// What one lock-out entry costs beyond its text: the node, the hash bucket and the state.
constexpr std::size_t kLoginEntryOverhead = 96;

std::size_t EntryBytes(const std::string& key) { return key.size() + kLoginEntryOverhead; }

}  // namespace

void AuthService::eraseLoginFail(std::unordered_map<std::string, loginState>::iterator it) {
  loginFailBytes -= EntryBytes(it->first);
  loginFails.erase(it);
}

void AuthService::recordLoginFail(const std::string& account, const std::string& key) {
  bool locked = false;
  {
    std::lock_guard lock(mu);
    const Time now = clock();
    auto [it, inserted] = loginFails.try_emplace(key);
    if (inserted) loginFailBytes += EntryBytes(key);
    loginState& state = it->second;
    state.lastFail = now;
    if (++state.fails >= kMaxLoginFails) {
      state.lockedUntil = AddSeconds(now, kLockSeconds);
      state.fails = 0;
      locked = true;
    }
    if (inserted && loginFails.size() > nextSweepAbove) sweepLoginFails(now);
    if (loginFails.size() > kLockoutMaxEntries || loginFailBytes > kLockoutMaxBytes) evictLoginFails();
  }
  if (locked) sysLog->Warn("auth", "账户 %s 因连续登录失败被锁定%d分钟", account, kLockSeconds / 60);
}

void AuthService::sweepLoginFails(const Time& now) {
  // A lock runs 15 minutes from the failure that set it, so an entry without a failure for 15 minutes is
  // never locked: this drops stale counts and expired locks alike.
  for (auto it = loginFails.begin(); it != loginFails.end();) {
    const auto next = std::next(it);
    if (AddSeconds(it->second.lastFail, kLockSeconds) <= now) eraseLoginFail(it);
    it = next;
  }
  nextSweepAbove = std::max(kLockoutSweepAbove, 2 * loginFails.size());
}

void AuthService::evictLoginFails() {
  // Only a flood of distinct texts gets here. Unlocked entries go before locked ones, older failures
  // before newer ones, until a quarter of the room is free, so the sort is paid once per many failures.
  using Entry = std::unordered_map<std::string, loginState>::iterator;
  std::vector<Entry> order;
  order.reserve(loginFails.size());
  for (auto it = loginFails.begin(); it != loginFails.end(); ++it) order.push_back(it);
  const Time now = clock();
  std::sort(order.begin(), order.end(), [&](const Entry& a, const Entry& b) {
    const bool lockedA = a->second.lockedUntil > now, lockedB = b->second.lockedUntil > now;
    if (lockedA != lockedB) return !lockedA;
    return a->second.lastFail < b->second.lastFail;
  });
  const std::size_t entriesGoal = kLockoutMaxEntries / 4 * 3, bytesGoal = kLockoutMaxBytes / 4 * 3;
  for (const Entry& it : order) {
    if (loginFails.size() <= entriesGoal && loginFailBytes <= bytesGoal) break;
    eraseLoginFail(it);
  }
  nextSweepAbove = std::max(kLockoutSweepAbove, 2 * loginFails.size());
}

// ---- the caller ----

const Error ErrTokenSuperseded{ErrorKind::Unauthenticated, "Token无效或已过期", &ErrTokenSuperseded};

Result<User> AuthService::LoadUserForToken(const JWTClaims& claims) {
  auto changedAt = userRepo->PasswordChangedAt(claims.UserID);
  if (!changedAt) return Err(changedAt.error());
  // Our tokens always carry iat; one without it counts as older than any change.
  if (*changedAt > 0 && claims.IssuedAt.value_or(0) <= *changedAt) return Err(ErrTokenSuperseded);
  return LoadUserByID(claims.UserID);
}

void AuthService::waitPastPasswordChange(std::uint64_t userID) {
  auto changedAt = userRepo->PasswordChangedAt(userID);
  if (!changedAt || *changedAt <= 0) return;
  // Tokens of the change's own second are refused, so a login right after a change waits for the next
  // second (at most one; a clock set back meanwhile is not waited out).
  const Time now = Now();
  if (now.sec > *changedAt || *changedAt - now.sec > 1) return;
  const auto left = std::chrono::seconds(*changedAt + 1 - now.sec) - std::chrono::nanoseconds(now.nsec);
  std::this_thread::sleep_for(left + std::chrono::milliseconds(1));
}

Result<User> AuthService::LoadUserByID(std::uint64_t id) {
  auto user = userRepo->FindByID(id);
  if (!user) {
    if (user.error().IsNotFound()) return Err(apperr::ErrNotFound);
    return Err(user.error());
  }
  if (user->Status != 1) return Err(apperr::ErrUserDisabled);
  return user;
}

PermissionSet AuthService::PermissionCodesOf(const User* user) {
  if (user == nullptr || !user->Role) return {};
  // The wildcard stands for every code, present and future, whatever the role itself lists.
  if (user->Role->Code == "super_admin") return {"*"};
  PermissionSet codes;
  for (const Permission& p : user->Role->Permissions) codes.insert(p.Code);
  return codes;
}

// ---- the configured administrator ----

Status AuthService::BootstrapAdmin() {
  const AdminConfig& admin = cfg.Admin;
  if (admin.Username.empty()) return {};

  auto existing = userRepo->FindByUsername(admin.Username);
  if (!existing) {
    auto role = roleRepo->FindByCode(admin.Role);
    if (!role) return Err("配置的管理员角色 " + admin.Role + " 不存在: " + role.error().What());
    // The operator chose this password; the rule for self-chosen ones does not apply.
    auto hash = HashPassword(admin.Password);
    if (!hash) return Err(hash.error());
    User user;
    user.Username = admin.Username;
    user.Email = admin.Email;
    user.PasswordHash = std::move(*hash);
    user.RoleID = role->ID;
    user.Status = 1;
    user.StorageLimit = kAdminStorageLimit;
    if (auto st = userRepo->Create(user); !st) return st;
    sysLog->Info("auth", "已创建管理员账户: %s", admin.Username);
    return {};
  }

  // Only the role is re-asserted (and the account re-enabled with it); whatever else an administrator
  // changed on the account stays.
  if (auto role = roleRepo->FindByCode(admin.Role); role && role->ID != existing->RoleID)
    (void)userRepo->UpdateFields(existing->ID, {{"role_id", role->ID}, {"status", 1}});
  return {};
}

// ---- API keys ----

Result<AuthService::CreatedAPIKey> AuthService::CreateAPIKey(std::uint64_t userID, const std::string& name) {
  auto user = userRepo->FindByID(userID);
  if (!user) return Err(apperr::ErrNotFound);

  APIKey key;
  key.UserID = userID;
  key.AccessKey = RandomKey(32);
  key.SecretKey = RandomKey(64);
  key.Name = name.empty() ? user->Username + "的密钥" : name;
  key.Status = 1;
  if (auto st = apiKeyRepo->Create(key); !st) return Err(st.error());

  sysLog->Info("auth", "用户 %s 创建API密钥: %s", user->Username, key.AccessKey);
  std::string secret = key.SecretKey;
  return CreatedAPIKey{std::move(key), std::move(secret)};
}

Result<std::vector<APIKey>> AuthService::ListAPIKeys(std::uint64_t userID) { return apiKeyRepo->ListByUser(userID); }

Status AuthService::DeleteAPIKey(std::uint64_t userID, std::uint64_t id) {
  if (!apiKeyRepo->Delete(id, userID)) return Err(apperr::ErrNotFound);
  return {};
}

// ---- signed requests ----

Result<User> AuthService::VerifyAPIKeySignature(const std::string& accessKey, const std::string& timestamp,
                                                const std::string& nonce, const std::string& signature,
                                                const std::string& method, const std::string& path) {
  const auto sentAt = LeadingInt64(timestamp);
  if (!sentAt) return Err(apperr::ErrSignInvalid);

  const Time now = clock();
  // At nanosecond precision, so "exactly 300 seconds" means exactly that; 128 bits keep any 64-bit
  // timestamp from overflowing.
  const __int128 age = (static_cast<__int128>(now.sec) - *sentAt) * kNanosPerSecond + now.nsec;
  const __int128 window = static_cast<__int128>(kSignWindowSeconds) * kNanosPerSecond;
  if (age > window || age < -window) return Err(apperr::ErrSignExpired);

  // A nonce is never stored longer than this, and one that is longer cannot be honest.
  if (nonce.size() > kMaxNonceBytes) return Err(apperr::ErrSignInvalid);

  auto holder = AuthenticateAccessKey(accessKey, [&](const APIKey& key) -> Status {
    std::string message;
    message.reserve(accessKey.size() + timestamp.size() + nonce.size() + method.size() + path.size() + 4);
    message.append(accessKey).append("\n").append(timestamp).append("\n").append(nonce).append("\n");
    message.append(method).append("\n").append(path);
    // Hexadecimal digits in either letter case; compared without an early exit.
    if (!ConstantTimeEquals(HMACSHA256(key.SecretKey, message), AsciiLower(signature)))
      return Err(apperr::ErrSignInvalid);
    // Checked and recorded under one lock, so of two requests with the same nonce only one passes.
    std::lock_guard lock(mu);
    if (!recordNonce(key.ID, nonce, now)) return Err(apperr::ErrSignInvalid);
    return {};
  });
  if (!holder) return Err(holder.error().kind == ErrorKind::Business ? holder.error() : apperr::ErrSignInvalid);
  return std::move(holder->owner);
}

Result<AuthService::KeyHolder> AuthService::AuthenticateAccessKey(const std::string& accessKey,
                                                                  const SignatureCheck& verify) {
  auto key = apiKeyRepo->FindByAccessKey(accessKey);
  if (!key) return Err(key.error().IsNotFound() ? apperr::ErrSignInvalid : key.error());
  if (key->Status != 1) return Err(apperr::ErrForbidden);
  if (auto st = verify(*key); !st) return Err(st.error());

  // The stamp is the database's clock to the second: a second stamp within the same second would write
  // the very same value, so a busy client costs at most one write a second.
  if (!key->LastUsedAt || key->LastUsedAt->sec != clock().sec) (void)apiKeyRepo->Touch(key->ID);

  auto owner = userRepo->FindByID(key->UserID);
  if (!owner) return Err(apperr::ErrNotFound);
  if (owner->Status != 1) return Err(apperr::ErrUserDisabled);
  return KeyHolder{std::move(*owner), key->SecretKey};
}

bool AuthService::recordNonce(std::uint64_t keyID, const std::string& nonce, const Time& now) {
  std::string entry = std::to_string(keyID);
  entry.append(":").append(nonce);
  if (nonces.contains(entry)) return false;
  const auto full = [&] {
    const auto held = noncesPerKey.find(keyID);
    return nonces.size() >= kNonceCeiling || (held != noncesPerKey.end() && held->second >= kNonceCeilingPerKey);
  };
  if (full()) {
    purgeNonces(now);
    if (full()) return false;
  }
  const auto it = nonces.emplace(std::move(entry), nonceEntry{now, keyID}).first;
  nonceOrder.push_back(&it->first);
  ++noncesPerKey[keyID];
  if (nonces.size() > kNoncePurgeAbove) purgeNonces(now);
  return true;
}

void AuthService::purgeNonces(const Time& now) {
  const Time cutoff = AddSeconds(now, -kNonceMaxAgeSeconds);
  while (!nonceOrder.empty()) {
    const auto it = nonces.find(*nonceOrder.front());
    if (it->second.seenAt >= cutoff) break;
    const auto count = noncesPerKey.find(it->second.keyID);
    if (--count->second == 0) noncesPerKey.erase(count);
    nonces.erase(it);
    nonceOrder.pop_front();
  }
}

}  // namespace corvessa::service
