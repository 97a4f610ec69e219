/*
 * Checks the keyed digest, the constant-time comparison, bcrypt password handling and the signed
 * tokens against fixed vectors and forged input. The password tests feed HashPassword's output to
 * CheckPassword, then hand it hashes made directly with crypt or damaged on purpose. The token
 * tests share a fixture whose TokenSigner is keyed with kKey. Tokens go from GenerateToken to
 * ParseToken, or are built by SignToken under the same key, so that a refusal comes from the
 * header or the claims and not from the signature. InitJWT has to run before a signer can issue or
 * accept anything.
 */
#include <gtest/gtest.h>

#include <crypt.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "support/token_forge.hpp"
#include "utils/security.hpp"
#include "utils/time.hpp"
#include "utils/token.hpp"

using namespace corvessa;
using namespace corvessa::testutil;

namespace {

// Cuts at each dot and keeps empty pieces: "a.b." gives "a", "b" and "", and a text without a dot
// gives one part. Callers can therefore tell a dropped signature from a missing part.
std::vector<std::string> Split(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1)
    parts.push_back(token.substr(start, dot - start));
  parts.push_back(token.substr(start));
  return parts;
}

std::int64_t NowSec() { return Now().sec; }

// A bcrypt hash made directly with libxcrypt, for variants and costs HashPassword never makes.
std::string CryptWith(const char* prefix, int cost, const std::string& password) {
  // With no random bytes passed in, libxcrypt draws the salt itself, and a cost of 0 selects the
  // method's default. The buffer size is the library's own constant, so any setting it generates
  // fits.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting), nullptr) << prefix;
  // crypt_rn expects its work area zeroed before the first use, hence the braces.
  crypt_data data{};
  const char* out = crypt_rn(password.c_str(), setting, &data, sizeof data);
  // A failed EXPECT does not end the function, so the null result still has to be turned into an
  // empty string below.
  EXPECT_NE(out, nullptr) << prefix;
  return out ? out : "";
}

// The fixture gives this key to its signer and the tests pass it to SignToken, so both sides must
// keep using the same constant.
constexpr std::string_view kKey = "test-signing-key";
// Compared byte for byte with the decoded header of an issued token, so the member order and the
// lack of spaces matter.
constexpr std::string_view kHS256 = R"({"alg":"HS256","typ":"JWT"})";

}  // namespace

// ---- keyed digests and comparisons ----

TEST(SecurityHMAC, MatchesPublishedVectors) {
  struct Case {
    std::string key, message, hex;
  };
  // The expected digests are lower-case hex, 64 characters for 32 bytes, and are compared as text.
  const Case cases[] = {
      // RFC 4231, test cases 1 and 2
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(HMACSHA256(c.key, c.message), c.hex) << c.message;
}

TEST(SecurityConstantTimeEquals, ComparesWholeContentAndLength) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The differing byte sits last in one pair and first in another, and a prefix is tried on either
  // side. In the final pair the explicit length 3 keeps the NUL inside the view; a comparison that
  // stopped at the NUL would see "a" twice and call them equal.
  const Case cases[] = {
      {"", "", true},          {"abc", "abc", true},  {"abc", "abd", false}, {"abc", "xbc", false},
      {"abc", "abcd", false},  {"abcd", "abc", false}, {"", "a", false},     {std::string_view("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEquals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

// ---- passwords ----

TEST(SecurityPassword, HashesWithFreshSaltAndChecks) {
  // Two three-byte characters follow eight ASCII bytes, 14 bytes in all, so dropping the non-ASCII
  // tail would show up in the checks below.
  const std::string pw = "Passw0rd中文";
  const auto h1 = HashPassword(pw);
  const auto h2 = HashPassword(pw);
  ASSERT_TRUE(h1.has_value()) << h1.error().What();
  ASSERT_TRUE(h2.has_value());
  // A bcrypt string has a fixed length: 7 characters of "$2a$10$", 22 of salt and 31 of digest
  // make 60.
  EXPECT_EQ(h1->size(), 60u);
  EXPECT_TRUE(h1->starts_with("$2a$10$")) << *h1;
  EXPECT_NE(*h1, *h2);  // a fresh salt every time
  // Both hashes must accept the password although their texts differ, because the check takes the
  // salt from the stored hash. The refused inputs are the bare ASCII prefix, a change of case and
  // the empty password.
  for (const auto& h : {*h1, *h2}) {
    EXPECT_TRUE(CheckPassword(h, pw));
    EXPECT_FALSE(CheckPassword(h, "Passw0rd"));
    EXPECT_FALSE(CheckPassword(h, "passw0rd中文"));
    EXPECT_FALSE(CheckPassword(h, ""));
  }
}

// HashPassword produces "$2a$" at cost 10, so these hashes pass only if CheckPassword reads the
// variant and the cost from the stored text. Cost 4 is the lowest bcrypt allows, which keeps the
// test quick.
TEST(SecurityPassword, ChecksOtherVariantsAtTheirOwnCost) {
  const std::string pw = "other-variant-1";
  for (const auto& [prefix, cost] : std::vector<std::pair<const char*, int>>{{"$2b$", 4}, {"$2y$", 5}, {"$2a$", 4}}) {
    const std::string hash = CryptWith(prefix, cost, pw);
    ASSERT_TRUE(hash.starts_with(prefix)) << hash;
    EXPECT_TRUE(CheckPassword(hash, pw)) << hash;
    EXPECT_FALSE(CheckPassword(hash, pw + "x")) << hash;
  }
}

TEST(SecurityPassword, RefusesWhatIsNotABcryptHashOfThePassword) {
  const std::string pw = "abcdefg1";
  const std::string good = *HashPassword(pw);
  std::string lastChanged = good;
  // The replacement must differ from the present character, hence the choice. The 31 digest
  // characters hold 186 bits for 184 bits of digest, so a change in the last one may touch spare
  // bits only; the check has to refuse it even then.
  lastChanged.back() = lastChanged.back() == 'a' ? 'b' : 'a';
  std::string otherVersion = good;
  // Index 2 is the variant letter: "$2a$" becomes "$2c$" while the rest stays a well-formed hash.
  otherVersion[2] = 'c';
  std::string badCost = good;
  // Characters 4 and 5 hold the two cost digits, so "$2a$10$" turns into "$2a$99$", beyond
  // bcrypt's maximum of 31.
  badCost.replace(4, 2, "99");
  const std::string cases[] = {
      "",
      "$2a$10$",
      good.substr(0, 59),
      good + "x",
      lastChanged,
      otherVersion,
      badCost,
      // Other crypt methods over the very same password must not pass for bcrypt.
      CryptWith("$6$", 0, pw),
      CryptWith("$5$", 0, pw),
      CryptWith("$1$", 0, pw),
  };
  // The password itself is right in every case; only the stored text is at fault, and the answer
  // must be a plain false.
  for (const auto& h : cases) EXPECT_FALSE(CheckPassword(h, pw)) << '"' << h << '"';
}

TEST(SecurityPassword, HashesUpTo72BytesWhole) {
  // bcrypt reads at most 72 bytes of a password, so this is the longest one that can be hashed
  // without ignoring part of it.
  const std::string p72(72, 'a');
  const auto h = HashPassword(p72);
  ASSERT_TRUE(h.has_value()) << h.error().What();
  EXPECT_TRUE(CheckPassword(*h, p72));
  EXPECT_FALSE(CheckPassword(*h, p72.substr(0, 71)));  // the last byte counts

  // The trailing digit is needed for IsValidPassword, which wants a letter and a digit. It is also
  // the 73rd byte, the one bcrypt would silently drop.
  const std::string p73 = std::string(72, 'a') + "1";
  EXPECT_TRUE(IsValidPassword(p73));  // the rule has no upper bound; hashing has
  // Refusing is the point: a truncated hash would let two passwords sharing their first 72 bytes
  // open the same account. The multi-byte case further down reaches the limit as 24 + 16 * 3 + 1 =
  // 73 bytes with only 41 characters.
  const auto refused = HashPassword(p73);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().What(), "bcrypt: password length exceeds 72 bytes");
  // 73 bytes by way of multi-byte characters are just as long.
  EXPECT_FALSE(HashPassword(std::string(24, 'a') + "中中中中中中中中中中中中中中中中1").has_value());
}

TEST(SecurityPassword, NulByteIsNeverCutOff) {
  // crypt stops at a NUL byte: "abcdefg1\0tail" must not become a second spelling of "abcdefg1".
  const std::string withNul("abcdefg1\0tail", 13);
  // The string was built with an explicit length of 13 (8 + 1 + 4), so the NUL and the tail are
  // really in it. Hashing must fail instead of covering the first 8 bytes alone.
  EXPECT_FALSE(HashPassword(withNul).has_value());
  const std::string hash = *HashPassword("abcdefg1");
  // The same rule on the checking side: a C string made from withNul would end at "abcdefg1" and
  // match this hash.
  EXPECT_FALSE(CheckPassword(hash, withNul));
  EXPECT_TRUE(CheckPassword(hash, "abcdefg1"));
}

TEST(SecurityIsValidPassword, CountsBytesAndAsciiLettersAndDigits) {
  struct Case {
    const char* pw;
    bool valid;
  };
  // The rule these rows pin down is at least 8 bytes, with at least one ASCII letter and one ASCII
  // digit among them. Length is counted in bytes, so a Chinese character adds 3, and other bytes
  // count towards the length only.
  const Case cases[] = {
      {"abcdefg1", true},            // seven letters and a digit
      {"1234567Z", true},
      {"abcdefgh", false},           // no digit
      {"12345678", false},           // no letter
      {"abc1234", false},            // 7 bytes
      {"", false},
      {"a1      ", true},            // anything else may fill the length
      {"中文a1", true},              // 3 + 3 + 1 + 1 = 8 bytes
      {"中a1", false},               // 5 bytes
      {"中文中文中文", false},       // 18 bytes, neither letter nor digit
      {"ＡＢＣＤ１２３４", false},   // full-width letters and digits are not ASCII
      {"ＡＢＣＤ1", false},
      {"ＡＢＣＤa1", true},
      {"!@#$%^&*a1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidPassword(c.pw), c.valid) << c.pw;
}

// ---- tokens ----

class JwtTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture and calls this for each test, so one that changes the key or
  // the lifetime does not disturb the next.
  void SetUp() override { jwt.InitJWT(kKey, "24h"); }

  // The extra text is spliced in before the closing brace, so it must be empty or start with a
  // comma: ,"exp":5 yields {"user_id":7,"username":"bob","role_code":"user","exp":5}. Doubled
  // braces are fmt's way to write a literal one.
  static std::string Claims(std::string_view extra) {
    return fmt::format(R"({{"user_id":7,"username":"bob","role_code":"user"{}}})", extra);
  }

  TokenSigner jwt;
};

TEST_F(JwtTest, RoundTripsTheIssuedClaims) {
  struct Case {
    std::uint64_t id;
    std::string username, role;
  };
  // The id 18446744073709551615 is the largest 64-bit unsigned value and does not fit a signed
  // integer or a double exactly. The quote and the backslash in the name have to survive JSON
  // escaping, and an empty role must come back empty.
  const Case cases[] = {{42, "alice", "admin"}, {1, "张三", ""}, {18446744073709551615ull, "q\"uote\\", "user"}};
  for (const auto& c : cases) {
    // The clock is read on both sides of the call, so the issue time can be bounded even if a
    // second ticks over in between.
    const std::int64_t before = NowSec();
    const auto token = jwt.GenerateToken(c.id, c.username, c.role);
    const std::int64_t after = NowSec();
    ASSERT_TRUE(token.has_value()) << token.error().What();
    const auto claims = jwt.ParseToken(*token);
    ASSERT_TRUE(claims.has_value()) << claims.error().What();
    EXPECT_EQ(claims->UserID, c.id);
    EXPECT_EQ(claims->Username, c.username);
    EXPECT_EQ(claims->RoleCode, c.role);
    EXPECT_EQ(claims->GetIssuer(), "corvessa");
    // Registered claims that were not issued read as empty strings, an empty list or nullopt, not
    // as errors.
    EXPECT_EQ(claims->GetSubject(), "");
    EXPECT_TRUE(claims->GetAudience().empty());
    EXPECT_EQ(claims->GetNotBefore(), std::nullopt);
    EXPECT_EQ(claims->ID, "");
    ASSERT_TRUE(claims->GetIssuedAt().has_value());
    ASSERT_TRUE(claims->GetExpirationTime().has_value());
    EXPECT_GE(*claims->GetIssuedAt(), before);
    EXPECT_LE(*claims->GetIssuedAt(), after);
    EXPECT_EQ(*claims->GetExpirationTime() - *claims->GetIssuedAt(), 24 * 3600);
  }
}

TEST_F(JwtTest, IssuesStandardCompactHS256Tokens) {
  const auto token = jwt.GenerateToken(42, "alice", "admin");
  ASSERT_TRUE(token.has_value());
  const auto parts = Split(*token);
  // An assertion that stops the test, because parts[1] and parts[2] are read below.
  ASSERT_EQ(parts.size(), 3u);
  for (const auto& p : parts)
    EXPECT_EQ(p.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << p;

  // The alphabet check above also rules out "=", so the parts are unpadded base64url.
  EXPECT_EQ(UnB64URL(parts[0]), kHS256);
  // Any HS256 verifier holding the key accepts the signature.
  EXPECT_EQ(UnB64URL(parts[2]), RawHMAC(EVP_sha256(), kKey, parts[0] + "." + parts[1]));

  const auto payload = boost::json::parse(UnB64URL(parts[1])).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : payload) keys.emplace_back(kv.key());
  // Boost.JSON objects keep insertion order, so this also fixes the order in which the claims are
  // written.
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "username", "role_code", "iss", "exp", "iat"}));
  EXPECT_TRUE(payload.at("user_id").is_number());
  EXPECT_EQ(payload.at("username").as_string(), "alice");
  EXPECT_EQ(payload.at("role_code").as_string(), "admin");
  EXPECT_EQ(payload.at("iss").as_string(), "corvessa");
  EXPECT_TRUE(payload.at("exp").is_int64());  // whole seconds, never fractions
  EXPECT_TRUE(payload.at("iat").is_int64());
}

TEST_F(JwtTest, LifetimeFallsBackToSevenHours) {
  struct Case {
    const char* text;
    std::int64_t seconds;
  };
  // The good value first: an unusable text afterwards must not keep it.
  const Case cases[] = {{"24h", 24 * 3600}, {"0", 7 * 3600},     {"-5m", 7 * 3600}, {"bad", 7 * 3600},
                        {"", 7 * 3600},     {"1h30m", 90 * 60}, {"-1h", 7 * 3600}, {"2h", 2 * 3600}};
  for (const auto& c : cases) {
    // The same signer is set up again for each row, so a text that cannot be used shows whether
    // the previous lifetime leaks through: "-1h" right after "1h30m" must give 25200 seconds, not
    // 5400.
    jwt.InitJWT(kKey, c.text);
    const auto token = jwt.GenerateToken(1, "u", "user");
    ASSERT_TRUE(token.has_value());
    const auto payload = boost::json::parse(UnB64URL(Split(*token)[1])).as_object();
    // Subtracting one claim from the other leaves the clock out of it, so the lifetime can be
    // compared exactly.
    EXPECT_EQ(payload.at("exp").as_int64() - payload.at("iat").as_int64(), c.seconds) << c.text;
  }
}

TEST_F(JwtTest, AcceptsKeyedHashTokensWithValidTimes) {
  const std::int64_t now = NowSec();
  struct Case {
    const char* name;
    const EVP_MD* md;
    std::string header, claims;
  };
  // The digest passed to SignToken must match the "alg" in the header, or the signature would fail
  // first. The 60 seconds leave room for a slow run, while "nbf now" shows that a token counts
  // from its very first second.
  const Case cases[] = {
      {"HS384", EVP_sha384(), R"({"alg":"HS384","typ":"JWT"})", Claims(fmt::format(R"(,"exp":{})", now + 60))},
      {"HS512", EVP_sha512(), R"({"alg":"HS512"})", Claims(fmt::format(R"(,"exp":{})", now + 60))},
      {"no exp never expires", EVP_sha256(), std::string(kHS256), Claims("")},
      {"nbf now", EVP_sha256(), std::string(kHS256), Claims(fmt::format(R"(,"nbf":{},"exp":{})", now, now + 60))},
      {"fractional exp", EVP_sha256(), std::string(kHS256), Claims(fmt::format(R"(,"exp":{}.5)", now + 60))},
      {"iat in the future is not checked", EVP_sha256(), std::string(kHS256),
       Claims(fmt::format(R"(,"iat":{})", now + 3600))},
  };
  for (const auto& c : cases) {
    const auto claims = jwt.ParseToken(SignToken(c.md, kKey, c.header, c.claims));
    ASSERT_TRUE(claims.has_value()) << c.name << ": " << claims.error().What();
    EXPECT_EQ(claims->UserID, 7u) << c.name;
    EXPECT_EQ(claims->Username, "bob") << c.name;
    EXPECT_EQ(claims->RoleCode, "user") << c.name;
  }
}

TEST_F(JwtTest, ReadsEveryRegisteredClaim) {
  const std::int64_t now = NowSec();
  // The unknown "extra" claim must be ignored, whatever its type. A single string as "aud" is read
  // as a list of one; the array form is tried further down.
  const std::string claims = fmt::format(
      R"({{"user_id":9,"username":"z","role_code":"admin","iss":"i","sub":"s","aud":"one","exp":{},"nbf":{},"iat":{},"jti":"j","extra":[1]}})",
      now + 100, now - 5, now - 10);
  const auto c = jwt.ParseToken(SignToken(EVP_sha256(), kKey, kHS256, claims));
  ASSERT_TRUE(c.has_value()) << c.error().What();
  EXPECT_EQ(c->GetIssuer(), "i");
  EXPECT_EQ(c->GetSubject(), "s");
  EXPECT_EQ(c->GetAudience(), std::vector<std::string>{"one"});
  EXPECT_EQ(c->GetExpirationTime(), now + 100);
  EXPECT_EQ(c->GetNotBefore(), now - 5);
  EXPECT_EQ(c->GetIssuedAt(), now - 10);
  EXPECT_EQ(c->ID, "j");

  const auto list = jwt.ParseToken(SignToken(EVP_sha256(), kKey, kHS256, Claims(R"(,"aud":["a","b"])")));
  ASSERT_TRUE(list.has_value()) << list.error().What();
  EXPECT_EQ(list->GetAudience(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(JwtTest, RefusesBadTokens) {
  const std::int64_t now = NowSec();
  const std::string issued = *jwt.GenerateToken(42, "alice", "admin");
  const auto parts = Split(issued);

  std::string otherUser = UnB64URL(parts[1]);
  // The searched text is 12 characters long, so exactly "user_id":42 is replaced. The payload
  // stays valid JSON, which leaves the old signature as the only thing wrong with it.
  otherUser.replace(otherUser.find("\"user_id\":42"), 12, "\"user_id\":1");
  std::string flippedSig = parts[2];
  // The first character is changed, not the last: 43 base64url characters carry 258 bits for a
  // 256-bit signature, so a change at the end could decode to the same bytes.
  flippedSig[0] = flippedSig[0] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string token;
    const char* error;  // a part of the error text
  };
  // The bounds are uneven: "exp" equal to the current second is already expired, while "nbf" equal
  // to it is accepted in the test above. "claims not JSON" carries a signature that does not fit
  // either, yet must be reported as malformed, so the claims are parsed before the signature is
  // compared.
  const Case cases[] = {
      {"expired a second ago", SignToken(EVP_sha256(), kKey, kHS256, Claims(fmt::format(R"(,"exp":{})", now - 1))),
       "expired"},
      {"expires this second", SignToken(EVP_sha256(), kKey, kHS256, Claims(fmt::format(R"(,"exp":{})", now))),
       "expired"},
      {"not valid yet", SignToken(EVP_sha256(), kKey, kHS256, Claims(fmt::format(R"(,"nbf":{})", now + 60))),
       "not valid yet"},
      {"claims altered", parts[0] + "." + B64URL(otherUser) + "." + parts[2], "signature is invalid"},
      {"signature altered", parts[0] + "." + parts[1] + "." + flippedSig, "signature is invalid"},
      {"signature dropped", parts[0] + "." + parts[1] + ".", "signature is invalid"},
      {"wrong key", SignToken(EVP_sha256(), "other-key", kHS256, Claims("")), "signature is invalid"},
      {"two parts", parts[0] + "." + parts[1], "malformed"},
      {"four parts", issued + ".x", "malformed"},
      {"empty", "", "malformed"},
      {"header not base64url", "eyJ!." + parts[1] + "." + parts[2], "malformed"},
      {"padded signature", issued + "=", "malformed"},
      {"claims not JSON", parts[0] + "." + B64URL("{user_id:1}") + "." + parts[2], "malformed"},
      {"claims not an object", SignToken(EVP_sha256(), kKey, kHS256, "[1]"), "malformed"},
      {"user_id of the wrong type", SignToken(EVP_sha256(), kKey, kHS256, R"({"user_id":"42"})"), "malformed"},
      {"negative user_id", SignToken(EVP_sha256(), kKey, kHS256, R"({"user_id":-1})"), "malformed"},
      {"exp of the wrong type", SignToken(EVP_sha256(), kKey, kHS256, Claims(R"(,"exp":"soon")")), "malformed"},
      {"no alg", SignToken(EVP_sha256(), kKey, R"({"typ":"JWT"})", Claims("")), "alg"},
      {"unknown alg", SignToken(EVP_sha256(), kKey, R"({"alg":"HS1"})", Claims("")), "alg"},
  };
  for (const auto& c : cases) {
    const auto got = jwt.ParseToken(c.token);
    // Stops here on an accepted token, since error() may be called only when there is no value.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(got.error().What().find(c.error), std::string::npos) << c.name << ": " << got.error().What();
  }
}

TEST_F(JwtTest, RefusesEveryMethodButKeyedHashes) {
  const std::string claims = Claims("");
  // The token ends with a dot, so it still has three parts, the last one empty, and reaches the
  // check of the method instead of failing as malformed.
  const std::string unsignedToken = B64URL(R"({"alg":"none","typ":"JWT"})") + "." + B64URL(claims) + ".";
  const std::string cases[] = {
      unsignedToken,
      // Even a keyed hash under our key does not make another method acceptable.
      SignToken(EVP_sha256(), kKey, R"({"alg":"RS256","typ":"JWT"})", claims),
      SignToken(EVP_sha256(), kKey, R"({"alg":"ES256"})", claims),
      SignToken(EVP_sha256(), kKey, R"({"alg":"PS512"})", claims),
      SignToken(EVP_sha256(), kKey, R"({"alg":"EdDSA"})", claims),
  };
  for (const auto& token : cases) {
    const auto got = jwt.ParseToken(token);
    ASSERT_FALSE(got.has_value()) << token;
    // The whole message is compared here. A missing or unknown "alg" is a different case, for
    // which RefusesBadTokens looks only for "alg" in the text.
    EXPECT_EQ(got.error().What(), "非法的签名算法") << token;
  }
}

TEST_F(JwtTest, TokensFollowTheCurrentKey) {
  const std::string token = *jwt.GenerateToken(5, "eve", "user");
  // Replacing the key invalidates what was issued before; no earlier key is kept for checking.
  jwt.InitJWT("a-new-key", "24h");
  EXPECT_FALSE(jwt.ParseToken(token).has_value());
  jwt.InitJWT("", "24h");  // an empty secret keeps the key
  EXPECT_FALSE(jwt.ParseToken(token).has_value());
  // Proves that the signer still works after the call above, so the refusal of the old token is
  // due to its key.
  EXPECT_TRUE(jwt.ParseToken(*jwt.GenerateToken(5, "eve", "user")).has_value());
  jwt.InitJWT(kKey, "24h");  // the old key again, as after a restart with the same configuration
  EXPECT_TRUE(jwt.ParseToken(token).has_value());
}

// Issuing and parsing both have to fail until a signer has a key, and the failure to issue must
// carry a text.
TEST(Jwt, WithoutAKeyNothingIsIssuedOrAccepted) {
  TokenSigner fresh;
  fresh.InitJWT("", "24h");
  const auto issued = fresh.GenerateToken(1, "u", "user");
  const auto parsed = fresh.ParseToken(SignToken(EVP_sha256(), "", kHS256, R"({"user_id":1})"));
  EXPECT_FALSE(parsed.has_value());
  ASSERT_FALSE(issued.has_value());
  EXPECT_FALSE(issued.error().What().empty());
}
