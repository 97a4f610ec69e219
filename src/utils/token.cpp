#include "utils/token.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "utils/security.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace corvessa::inline utils {
namespace {

namespace json = boost::json;

constexpr char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// base64url without padding (RFC 4648 section 5), the encoding of every token segment.
std::string Base64URLEncode(std::string_view in) {
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kBase64URL[(acc >> bits) & 63]);
    }
    acc &= (1u << bits) - 1;
  }
  if (bits > 0) out.push_back(kBase64URL[(acc << (6 - bits)) & 63]);
  return out;
}

int Base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Only the canonical form is read: no padding, no other characters, unused trailing bits zero. We never
// issue anything else, and accepting variants would let one signature be written several ways.
std::optional<std::string> Base64URLDecode(std::string_view in) {
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = Base64URLValue(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
    acc &= (1u << bits) - 1;
  }
  if (acc != 0) return std::nullopt;
  return out;
}

constexpr std::string_view kIssuer = "corvessa";
constexpr std::string_view kTokenHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kNoSigningKey = "Token签名密钥未设置";
constexpr std::string_view kBadSigningMethod = "非法的签名算法";

// The methods a token header may name. Only the keyed-hash ones get the key; naming any other known
// method is refused as such, naming none of these is refused as unknown.
struct SigningMethod {
  std::string_view alg;
  std::optional<Digest> digest;  // none for methods that are not keyed hashes
};

const SigningMethod kSigningMethods[] = {
    {"HS256", Digest::SHA256}, {"HS384", Digest::SHA384}, {"HS512", Digest::SHA512}, {"RS256", {}}, {"RS384", {}},
    {"RS512", {}},            {"PS256", {}},            {"PS384", {}},            {"PS512", {}}, {"ES256", {}},
    {"ES384", {}},            {"ES512", {}},            {"EdDSA", {}},            {"none", {}},
};

const SigningMethod* FindSigningMethod(std::string_view alg) {
  for (const auto& m : kSigningMethods)
    if (m.alg == alg) return &m;
  return nullptr;
}

json::object ClaimsToJSON(const JWTClaims& c) {
  json::object o;
  o["user_id"] = c.UserID;
  o["username"] = c.Username;
  o["role_code"] = c.RoleCode;
  if (!c.Issuer.empty()) o["iss"] = c.Issuer;
  if (!c.Subject.empty()) o["sub"] = c.Subject;
  if (!c.Audience.empty()) {
    json::array aud;
    for (const auto& a : c.Audience) aud.emplace_back(a);
    o["aud"] = std::move(aud);
  }
  if (c.ExpiresAt) o["exp"] = *c.ExpiresAt;
  if (c.NotBefore) o["nbf"] = *c.NotBefore;
  if (c.IssuedAt) o["iat"] = *c.IssuedAt;
  if (!c.ID.empty()) o["jti"] = c.ID;
  return o;
}

// The readers below leave the field as it is for a JSON null and fail for a value of another type.

bool ReadString(const json::value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::string(v.get_string());
  return true;
}

bool ReadUnsigned(const json::value& v, std::uint64_t& out) {
  if (v.is_null()) return true;
  if (v.is_uint64()) {
    out = v.get_uint64();
    return true;
  }
  if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<std::uint64_t>(v.get_int64());
    return true;
  }
  return false;
}

// A NumericDate: seconds, possibly with a fraction, which is cut to the whole second below.
bool ReadSeconds(const json::value& v, std::optional<std::int64_t>& out) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (v.is_null()) return true;
  if (v.is_int64()) {
    out = v.get_int64();
  } else if (v.is_uint64()) {
    out = static_cast<std::int64_t>(std::min<std::uint64_t>(v.get_uint64(), kMax));
  } else if (v.is_double()) {
    const double d = std::floor(v.get_double());
    // Clamped first: converting a double outside the range is undefined.
    out = d >= 9.2e18 ? kMax : d <= -9.2e18 ? kMin : static_cast<std::int64_t>(d);
  } else {
    return false;
  }
  return true;
}

// One text or a list of texts.
bool ReadAudience(const json::value& v, std::vector<std::string>& out) {
  if (v.is_null()) return true;
  if (v.is_string()) {
    out = {std::string(v.get_string())};
    return true;
  }
  if (!v.is_array()) return false;
  std::vector<std::string> list;
  for (const auto& item : v.get_array()) {
    if (!item.is_string()) return false;
    list.emplace_back(item.get_string());
  }
  out = std::move(list);
  return true;
}

std::optional<JWTClaims> ClaimsFromJSON(const json::object& o) {
  JWTClaims c;
  bool ok = true;
  auto field = [&](std::string_view key, auto read, auto& out) {
    if (const json::value* v = o.if_contains(key)) ok = ok && read(*v, out);
  };
  field("user_id", ReadUnsigned, c.UserID);
  field("username", ReadString, c.Username);
  field("role_code", ReadString, c.RoleCode);
  field("iss", ReadString, c.Issuer);
  field("sub", ReadString, c.Subject);
  field("aud", ReadAudience, c.Audience);
  field("exp", ReadSeconds, c.ExpiresAt);
  field("nbf", ReadSeconds, c.NotBefore);
  field("iat", ReadSeconds, c.IssuedAt);
  field("jti", ReadString, c.ID);
  if (!ok) return std::nullopt;
  return c;
}

// A base64url segment holding a JSON object.
std::optional<json::object> DecodeJSONSegment(std::string_view segment, std::string_view what, Error& err) {
  const auto raw = Base64URLDecode(segment);
  if (!raw) {
    err = MakeError(std::string("token is malformed: could not base64 decode ").append(what));
    return std::nullopt;
  }
  std::error_code ec;
  json::value v = json::parse(*raw, ec);
  if (ec || !v.is_object()) {
    err = MakeError(std::string("token is malformed: could not JSON decode ").append(what));
    return std::nullopt;
  }
  return std::move(v.get_object());
}

// The whole second at or before now + lifetime, without overflow for any positive lifetime.
std::int64_t ExpirySeconds(const Time& now, std::chrono::nanoseconds lifetime) {
  constexpr std::int64_t kNanos = 1'000'000'000;
  const std::int64_t ns = lifetime.count();
  return now.sec + ns / kNanos + (now.nsec + ns % kNanos) / kNanos;
}

}  // namespace

void TokenSigner::InitJWT(std::string_view secret, std::string_view lifetime) {
  const auto parsed = ParseDuration(lifetime);
  std::unique_lock lock(mu_);
  if (!secret.empty()) settings_.key = std::string(secret);
  settings_.lifetime = parsed && parsed->count() > 0 ? *parsed : kDefaultLifetime;
}

TokenSigner::Settings TokenSigner::Current() const {
  std::shared_lock lock(mu_);
  return settings_;
}

Result<std::string> TokenSigner::GenerateToken(std::uint64_t userID, std::string_view username,
                                               std::string_view roleCode) const {
  const Settings s = Current();
  if (s.key.empty()) return Err(std::string(kNoSigningKey));
  // JSON carries only UTF-8: a name of other bytes would make a token that never reads back.
  if (!IsUTF8(username) || !IsUTF8(roleCode)) return Err("token claims must be UTF-8 text");

  const Time now = Now();
  JWTClaims claims;
  claims.UserID = userID;
  claims.Username = std::string(username);
  claims.RoleCode = std::string(roleCode);
  claims.Issuer = std::string(kIssuer);
  claims.ExpiresAt = ExpirySeconds(now, s.lifetime);
  claims.IssuedAt = now.sec;

  std::string token = Base64URLEncode(kTokenHeader);
  token += '.';
  token += Base64URLEncode(json::serialize(ClaimsToJSON(claims)));
  const std::string signature = HMACBytes(Digest::SHA256, s.key, token);
  token += '.';
  token += Base64URLEncode(signature);
  return token;
}

Result<JWTClaims> TokenSigner::ParseToken(std::string_view token) const {
  const auto dot1 = token.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return Err("token is malformed: token contains an invalid number of segments");
  const std::string_view signingInput = token.substr(0, dot2);

  Error err;
  const auto header = DecodeJSONSegment(token.substr(0, dot1), "header", err);
  if (!header) return Err(err);
  const auto payload = DecodeJSONSegment(token.substr(dot1 + 1, dot2 - dot1 - 1), "claim", err);
  if (!payload) return Err(err);
  auto claims = ClaimsFromJSON(*payload);
  if (!claims) return Err("token is malformed: could not JSON decode claim");

  const json::value* alg = header->if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return Err("token is unverifiable: signing method (alg) is unspecified");
  const SigningMethod* method = FindSigningMethod(alg->get_string());
  if (method == nullptr) return Err("token is unverifiable: signing method (alg) is unavailable");

  const auto signature = Base64URLDecode(token.substr(dot2 + 1));
  if (!signature) return Err("token is malformed: could not base64 decode signature");

  if (!method->digest) return Err(std::string(kBadSigningMethod));
  const Settings s = Current();
  if (s.key.empty()) return Err(std::string(kNoSigningKey));
  if (!ConstantTimeEquals(HMACBytes(*method->digest, s.key, signingInput), *signature))
    return Err("token signature is invalid: signature is invalid");

  // No tolerance: the token is refused from its expiry second on, and before its not-before second.
  const std::int64_t now = Now().sec;
  if (claims->ExpiresAt && now >= *claims->ExpiresAt) return Err("token has invalid claims: token is expired");
  if (claims->NotBefore && now < *claims->NotBefore)
    return Err("token has invalid claims: token is not valid yet");
  return std::move(*claims);
}

}  // namespace corvessa::inline utils
