#pragma once
// Secure random material, keyed digests and password hashes. None of this knows what a failed check
// means; the callers decide.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace corvessa::inline utils {

// n bytes from the operating system's secure random source.
std::string RandomBytes(std::size_t n);
// n random bytes written as 2n lower-case hexadecimal digits.
std::string RandomHex(std::size_t n);
// n lower-case hexadecimal digits from ceil(n/2) random bytes (an odd n drops the last digit).
std::string RandomKey(std::size_t n);

enum class Digest { SHA256, SHA384, SHA512 };

// The raw HMAC of message under key.
std::string HMACBytes(Digest digest, std::string_view key, std::string_view message);

// HMAC-SHA-256 of message under key, as 64 lower-case hexadecimal digits.
std::string HMACSHA256(std::string_view key, std::string_view message);

// SHA-256 of data: the 32 raw bytes.
std::string SHA256Bytes(std::string_view data);

// Standard base64 (RFC 4648 section 4) with padding.
std::string Base64Encode(std::string_view data);

// SHA-256 of content that arrives piece by piece.
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;

  void Update(std::string_view piece);
  // The 32 raw bytes of everything fed since the start or the last Finish, and a fresh start.
  std::string Finish();

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of this header
};

// Equality whose running time depends only on the lengths, so a caller comparing a received signature
// with the expected one leaks nothing about how much of it was right.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// At least 8 bytes with at least one ASCII letter and one ASCII digit; any other character is allowed
// and counts toward the length with all its bytes.
bool IsValidPassword(std::string_view password);

// Password hashing runs at most one hash per core at once, and only a few more requests may wait for a
// turn: a worker thread waiting for bcrypt serves nobody else, so a burst beyond that is refused at once
// with this error (told to the client as a throttled request) instead of tying up the whole pool.
extern const Error ErrPasswordHashBusy;

// bcrypt "$2a$", cost 10, fresh salt: the 60-character hash. Fails for passwords over 72 bytes, which
// bcrypt would otherwise cut silently, and with ErrPasswordHashBusy when hashing is saturated.
Result<std::string> HashPassword(std::string_view password);

// True only when hash is a well-formed bcrypt hash ($2a$, $2b$, $2x$ or $2y$ at the cost it records) of
// password; false for a mismatch and for anything that is not a bcrypt hash. ErrPasswordHashBusy when
// hashing is saturated, so a caller never mistakes a refusal to wait for a wrong password.
Result<bool> VerifyPassword(std::string_view hash, std::string_view password);
// VerifyPassword with saturation read as a mismatch, for callers that have nobody to tell.
bool CheckPassword(std::string_view hash, std::string_view password);

// A well-formed bcrypt hash at the cost of stored ones that no known password matches: checking a
// password against it takes as long as checking it against a user's, which is what a login for a name
// that does not exist does, so the answer's timing does not tell which names exist.
extern const std::string_view kDummyPasswordHash;

// bcrypt computations run since the process started (for diagnostics and tests).
std::uint64_t PasswordHashRuns();

}  // namespace corvessa::inline utils
