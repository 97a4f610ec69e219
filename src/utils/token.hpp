#pragma once
// Bearer tokens: HS256 JSON Web Tokens (RFC 7519) that carry the user's id, name and role code.
#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace corvessa::inline utils {

// The content of a bearer token. The registered claims are those of RFC 7519; empty ones are left out of
// the token, and time claims are whole seconds since 1970-01-01 UTC.
struct JWTClaims {
  std::uint64_t UserID = 0;             // user_id
  std::string Username;                 // username
  std::string RoleCode;                 // role_code, empty when the user had no role
  std::string Issuer;                   // iss
  std::string Subject;                  // sub
  std::vector<std::string> Audience;    // aud
  std::optional<std::int64_t> ExpiresAt;  // exp
  std::optional<std::int64_t> NotBefore;  // nbf
  std::optional<std::int64_t> IssuedAt;   // iat
  std::string ID;                       // jti

  const std::vector<std::string>& GetAudience() const { return Audience; }
  std::optional<std::int64_t> GetExpirationTime() const { return ExpiresAt; }
  std::optional<std::int64_t> GetIssuedAt() const { return IssuedAt; }
  const std::string& GetIssuer() const { return Issuer; }
  std::optional<std::int64_t> GetNotBefore() const { return NotBefore; }
  const std::string& GetSubject() const { return Subject; }
};

// Issues and checks the bearer tokens under one key. The application makes one at start-up and hands it
// to what needs it; safe to share between threads.
class TokenSigner {
 public:
  // Without a key (until InitJWT gives one) no token is issued or accepted.
  TokenSigner() = default;
  TokenSigner(const TokenSigner&) = delete;
  TokenSigner& operator=(const TokenSigner&) = delete;

  // Sets the key and lifetime. An empty secret keeps the current key. The lifetime is read with
  // ParseDuration; anything unusable, zero or negative means 7 hours.
  void InitJWT(std::string_view secret, std::string_view lifetime);

  // An HS256 token for the user, issued by "corvessa", expiring one lifetime from now.
  Result<std::string> GenerateToken(std::uint64_t userID, std::string_view username, std::string_view roleCode) const;

  // The claims of a well-formed token signed under the current key with HS256, HS384 or HS512 whose exp
  // (when present) lies after now and whose nbf (when present) does not.
  Result<JWTClaims> ParseToken(std::string_view token) const;

 private:
  static constexpr std::chrono::hours kDefaultLifetime{7};
  struct Settings {
    std::string key;
    std::chrono::nanoseconds lifetime = kDefaultLifetime;
  };
  Settings Current() const;

  mutable std::shared_mutex mu_;
  Settings settings_;
};

}  // namespace corvessa::inline utils
