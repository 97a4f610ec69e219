#pragma once
// Secure random material, keyed digests, password hashes and bearer tokens. None of this knows what a
// failed check means; the callers decide.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace corvessa::inline utils {

// n bytes from the operating system's secure random source.
std::string RandomBytes(std::size_t n);
// n random bytes written as 2n lower-case hexadecimal digits.
std::string RandomHex(std::size_t n);
// n lower-case hexadecimal digits from ceil(n/2) random bytes (an odd n drops the last digit).
std::string RandomKey(std::size_t n);

// HMAC-SHA-256 of message under key, as 64 lower-case hexadecimal digits.
std::string HMACSHA256(std::string_view key, std::string_view message);

// Equality whose running time depends only on the lengths, so a caller comparing a received signature
// with the expected one leaks nothing about how much of it was right.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// At least 8 bytes with at least one ASCII letter and one ASCII digit; any other character is allowed
// and counts toward the length with all its bytes.
bool IsValidPassword(std::string_view password);

// bcrypt "$2a$", cost 10, fresh salt: the 60-character hash. Fails for passwords over 72 bytes, which
// bcrypt would otherwise cut silently.
Result<std::string> HashPassword(std::string_view password);

// True only when hash is a well-formed bcrypt hash ($2a$, $2b$, $2x$ or $2y$ at the cost it records) of
// password; false for a mismatch and for anything that is not a bcrypt hash.
bool CheckPassword(std::string_view hash, std::string_view password);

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

// Sets the process-wide token key and lifetime; called once at start-up before any request. An empty
// secret keeps the current key (none at first: then no token is issued or accepted). The lifetime is read
// with ParseDuration; anything unusable, zero or negative means 7 hours.
void InitJWT(std::string_view secret, std::string_view lifetime);

// An HS256 token for the user, issued by "corvessa", expiring one lifetime from now.
Result<std::string> GenerateToken(std::uint64_t userID, std::string_view username, std::string_view roleCode);

// The claims of a well-formed token signed under the current key with HS256, HS384 or HS512 whose exp
// (when present) lies after now and whose nbf (when present) does not.
Result<JWTClaims> ParseToken(std::string_view token);

}  // namespace corvessa::inline utils
