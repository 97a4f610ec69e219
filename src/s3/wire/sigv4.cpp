#include "s3/wire/sigv4.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "utils/security.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace corvessa::s3 {
namespace {

using namespace std::chrono;

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr auto kMaxSkew = minutes(15);
constexpr std::int64_t kMaxPresignedSeconds = 7 * 24 * 3600;

constexpr std::string_view kCredentialShape =
    "the Credential is mal-formed; expecting \"<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request\".";
constexpr std::string_view kQueryParametersNeeded =
    "Query-string authentication version 4 requires the X-Amz-Algorithm, X-Amz-Credential, X-Amz-Signature, "
    "X-Amz-Date, X-Amz-SignedHeaders, and X-Amz-Expires parameters.";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsLowerHex(std::string_view s, std::size_t length) {
  return s.size() == length &&
         std::all_of(s.begin(), s.end(), [](char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); });
}

// ---- time ----

// "yyyymmddThhmmssZ", a real date and time of day.
std::optional<sys_seconds> ParseAmzDate(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  auto number = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!IsDigit(s[i])) return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const auto y = number(0, 4), mo = number(4, 2), d = number(6, 2);
  const auto h = number(9, 2), mi = number(11, 2), se = number(13, 2);
  if (!y || !mo || !d || !h || !mi || !se || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*se};
}

std::optional<std::string> FormatAmzDate(std::int64_t unixSec) {
  const sys_seconds tp{seconds{unixSec}};
  const auto dayPoint = floor<days>(tp);
  const year_month_day ymd{dayPoint};
  const hh_mm_ss hms{tp - dayPoint};
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", y, static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return std::string(buf);
}

// ---- the query ----

struct Param {
  std::string name;   // decoded
  std::string value;  // decoded
};

std::vector<Param> SplitQuery(std::string_view raw) {
  std::vector<Param> out;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    const std::string_view piece = raw.substr(0, amp);
    raw.remove_prefix(amp == std::string_view::npos ? raw.size() : amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.push_back({UriDecode(piece), {}});
    } else {
      out.push_back({UriDecode(piece.substr(0, eq)), UriDecode(piece.substr(eq + 1))});
    }
  }
  return out;
}

bool HasParam(const std::vector<Param>& params, std::string_view name) {
  return std::any_of(params.begin(), params.end(), [&](const Param& p) { return p.name == name; });
}

// ---- the parts both forms share ----

struct Failure {
  bool presigned;
  S3Error operator()(std::string why) const {
    return presigned ? errors::AuthorizationQueryParametersError("Error parsing the X-Amz-Credential parameter; " +
                                                                 std::move(why))
                     : errors::AuthorizationHeaderMalformed(std::move(why));
  }
};

S3Result<void> ReadCredential(std::string_view credential, Authorization& auth, const Failure& fail) {
  std::vector<std::string_view> parts;
  while (parts.size() < 6) {
    const auto slash = credential.find('/');
    parts.push_back(credential.substr(0, slash));
    if (slash == std::string_view::npos) break;
    credential.remove_prefix(slash + 1);
  }
  if (parts.size() != 5 || std::any_of(parts.begin(), parts.end(), [](auto p) { return p.empty(); }) ||
      parts[1].size() != 8 || !std::all_of(parts[1].begin(), parts[1].end(), IsDigit))
    return std::unexpected(fail(std::string(kCredentialShape)));
  auth.accessKey = parts[0];
  auth.date = parts[1];
  auth.region = parts[2];
  auth.service = parts[3];
  auth.terminator = parts[4];
  return {};
}

S3Result<void> ReadSignedHeaders(std::string_view list, Authorization& auth, const S3Error& malformed) {
  while (true) {
    const auto semi = list.find(';');
    const std::string name = AsciiLower(list.substr(0, semi));
    if (name.empty() || std::find(auth.signedHeaders.begin(), auth.signedHeaders.end(), name) !=
                            auth.signedHeaders.end())
      return std::unexpected(malformed);
    auth.signedHeaders.push_back(name);
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
  if (std::find(auth.signedHeaders.begin(), auth.signedHeaders.end(), "host") == auth.signedHeaders.end())
    return std::unexpected(malformed);
  return {};
}

S3Result<void> ReadSignature(std::string_view signature, Authorization& auth, const S3Error& malformed) {
  auth.signature = AsciiLower(signature);
  if (!IsLowerHex(auth.signature, 64)) return std::unexpected(malformed);
  return {};
}

S3Result<void> ReadPayloadHash(std::string_view value, Authorization& auth) {
  if (value != kUnsignedPayload && value != kStreamingSigned && value != kStreamingSignedTrailer &&
      value != kStreamingUnsignedTrailer && !IsLowerHex(value, 64))
    return std::unexpected(errors::InvalidArgument(
        "x-amz-content-sha256 must be UNSIGNED-PAYLOAD, STREAMING-UNSIGNED-PAYLOAD-TRAILER, "
        "STREAMING-AWS4-HMAC-SHA256-PAYLOAD, STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER or a valid sha256 value."));
  auth.payloadHash = value;
  return {};
}

// ---- the two forms ----

S3Result<Authorization> ParseHeaderForm(const SignedRequest& req, std::string_view header) {
  const Failure fail{false};
  const S3Error malformed = errors::AuthorizationHeaderMalformed(
      "the Authorization header requires three components: Credential, SignedHeaders, and Signature.");
  header.remove_prefix(kAlgorithm.size());
  std::optional<std::string_view> credential, signedHeaders, signature;
  while (!header.empty()) {
    const auto comma = header.find(',');
    const std::string_view part = Trim(header.substr(0, comma));
    header.remove_prefix(comma == std::string_view::npos ? header.size() : comma + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) return std::unexpected(malformed);
    const std::string_view key = Trim(part.substr(0, eq)), value = Trim(part.substr(eq + 1));
    std::optional<std::string_view>* slot = key == "Credential"      ? &credential
                                            : key == "SignedHeaders" ? &signedHeaders
                                            : key == "Signature"     ? &signature
                                                                     : nullptr;
    if (slot == nullptr || slot->has_value()) return std::unexpected(malformed);
    *slot = value;
  }
  if (!credential || !signedHeaders || !signature) return std::unexpected(malformed);

  Authorization auth;
  if (auto ok = ReadCredential(*credential, auth, fail); !ok) return std::unexpected(ok.error());
  if (auto ok = ReadSignedHeaders(*signedHeaders, auth, malformed); !ok) return std::unexpected(ok.error());
  if (auto ok = ReadSignature(*signature, auth, malformed); !ok) return std::unexpected(ok.error());

  // x-amz-date wins over Date, which some clients send alone in its HTTP form.
  const S3Error noDate{"AccessDenied", 403, "AWS authentication requires a valid Date or x-amz-date header"};
  if (const auto amzDate = Trim(http::FindHeader(*req.headers, "x-amz-date")); !amzDate.empty()) {
    if (!ParseAmzDate(amzDate)) return std::unexpected(noDate);
    auth.amzDate = amzDate;
  } else {
    const auto unix = ParseHTTPDate(Trim(http::FindHeader(*req.headers, "date")));
    const auto formatted = unix ? FormatAmzDate(*unix) : std::nullopt;
    if (!formatted) return std::unexpected(noDate);
    auth.amzDate = *formatted;
  }

  const auto payload = Trim(http::FindHeader(*req.headers, "x-amz-content-sha256"));
  if (payload.empty())
    return std::unexpected(errors::InvalidRequest("Missing required header for this request: x-amz-content-sha256"));
  if (auto ok = ReadPayloadHash(payload, auth); !ok) return std::unexpected(ok.error());
  return auth;
}

S3Result<Authorization> ParseQueryForm(const SignedRequest& req, const std::vector<Param>& params) {
  const Failure fail{true};
  constexpr std::string_view kNames[] = {"X-Amz-Algorithm", "X-Amz-Credential",    "X-Amz-Date",
                                         "X-Amz-Expires",   "X-Amz-SignedHeaders", "X-Amz-Signature"};
  std::optional<std::string_view> found[std::size(kNames)];
  for (const auto& p : params) {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (p.name != kNames[i]) continue;
      if (found[i]) return std::unexpected(errors::AuthorizationQueryParametersError(
                        "Query-string authentication version 4 takes each of its parameters once; " +
                        std::string(kNames[i]) + " is repeated."));
      found[i] = p.value;
    }
  }
  if (found[0] && *found[0] != kAlgorithm)
    return std::unexpected(
        errors::AuthorizationQueryParametersError("X-Amz-Algorithm only supports \"AWS4-HMAC-SHA256\""));
  if (std::any_of(std::begin(found), std::end(found), [](const auto& f) { return !f.has_value(); }))
    return std::unexpected(errors::AuthorizationQueryParametersError(std::string(kQueryParametersNeeded)));

  Authorization auth;
  auth.presigned = true;
  if (auto ok = ReadCredential(*found[1], auth, fail); !ok) return std::unexpected(ok.error());
  if (!ParseAmzDate(*found[2]))
    return std::unexpected(errors::AuthorizationQueryParametersError(
        "X-Amz-Date must be in the ISO8601 Long Format \"yyyyMMdd'T'HHmmss'Z'\""));
  auth.amzDate = *found[2];
  const auto expires = ParseInt64(*found[3]);
  if (!expires) return std::unexpected(errors::AuthorizationQueryParametersError("X-Amz-Expires should be a number"));
  auth.expires = *expires;
  if (auto ok = ReadSignedHeaders(
          *found[4], auth,
          errors::AuthorizationQueryParametersError("X-Amz-SignedHeaders must be a ';'-separated list of distinct "
                                                    "header names that includes host"));
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = ReadSignature(*found[5], auth,
                              errors::AuthorizationQueryParametersError(
                                  "X-Amz-Signature must be 64 hexadecimal digits"));
      !ok)
    return std::unexpected(ok.error());

  const auto payload = Trim(http::FindHeader(*req.headers, "x-amz-content-sha256"));
  if (payload.empty()) {
    auth.payloadHash = kUnsignedPayload;
  } else if (auto ok = ReadPayloadHash(payload, auth); !ok) {
    return std::unexpected(ok.error());
  }
  return auth;
}

// ---- canonical parts ----

// The value with its ends trimmed and every inner run of blanks made one space.
void AppendTrimmedValue(std::string& out, std::string_view value) {
  value = Trim(value);
  bool blank = false;
  for (const char c : value) {
    if (IsSpace(c)) {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
}

std::string CanonicalQuery(std::string_view rawQuery, bool presigned) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& p : SplitQuery(rawQuery)) {
    if (presigned && p.name == "X-Amz-Signature") continue;
    pairs.emplace_back(UriEncode(p.name, false), UriEncode(p.value, false));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

}  // namespace

std::string Authorization::Scope() const { return date + "/" + region + "/" + service + "/" + terminator; }

std::string UriEncode(std::string_view s, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~' || (keepSlash && b == '/')) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string UriDecode(std::string_view s) {
  // "+" stays a plus: SigV4 clients write a space as %20 and sign a literal plus as %2B, so reading "+" as a
  // space (the form-encoding habit) would make the canonical query differ from what the client signed.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

S3Result<std::optional<Authorization>> ParseAuthorization(const SignedRequest& req) {
  static const http::HeaderList kNoHeaders;
  SignedRequest r = req;
  if (r.headers == nullptr) r.headers = &kNoHeaders;

  const std::string_view header = Trim(http::FindHeader(*r.headers, "authorization"));
  const auto params = SplitQuery(r.rawQuery);
  const bool queryV4 = HasParam(params, "X-Amz-Algorithm");
  const bool queryV2 = HasParam(params, "Signature") || HasParam(params, "AWSAccessKeyId");

  if (!header.empty()) {
    if (queryV4 || queryV2)
      return std::unexpected(errors::InvalidArgument(
          "Only one auth mechanism allowed; only the X-Amz-Algorithm query parameter, Signature query string "
          "parameter or the Authorization header should be specified"));
    const bool v4 = header.starts_with(kAlgorithm) &&
                    (header.size() == kAlgorithm.size() || IsSpace(header[kAlgorithm.size()]));
    if (!v4) return std::unexpected(errors::UnsupportedAuthorization());
    auto auth = ParseHeaderForm(r, header);
    if (!auth) return std::unexpected(auth.error());
    return std::optional<Authorization>(std::move(*auth));
  }
  if (queryV4) {
    auto auth = ParseQueryForm(r, params);
    if (!auth) return std::unexpected(auth.error());
    return std::optional<Authorization>(std::move(*auth));
  }
  if (queryV2) return std::unexpected(errors::UnsupportedAuthorization());
  return std::optional<Authorization>();
}

S3Result<void> CheckScope(const Authorization& auth, system_clock::time_point now, std::string_view region) {
  const Failure fail{auth.presigned};
  if (auth.presigned) {
    if (auth.expires < 0)
      return std::unexpected(errors::AuthorizationQueryParametersError("X-Amz-Expires must be non-negative"));
    if (auth.expires == 0 || auth.expires > kMaxPresignedSeconds)
      return std::unexpected(errors::AuthorizationQueryParametersError(
          "X-Amz-Expires must be less than a week (in seconds) that is 604800, and at least 1"));
  }
  const auto when = ParseAmzDate(auth.amzDate);
  if (!when || auth.date != std::string_view(auth.amzDate).substr(0, 8))
    return std::unexpected(fail("Invalid credential date \"" + auth.date + "\". This date is not the same as " +
                                (auth.presigned ? "X-Amz-Date." : "X-Amz-Date or Date.")));
  if (auth.region != region)
    return std::unexpected(fail("the region '" + auth.region + "' is wrong; expecting '" + std::string(region) + "'"));
  if (auth.service != "s3")
    return std::unexpected(fail("incorrect service \"" + auth.service + "\". This endpoint belongs to \"s3\"."));
  if (auth.terminator != "aws4_request")
    return std::unexpected(
        fail("incorrect terminal \"" + auth.terminator + "\". This endpoint uses \"aws4_request\"."));

  const auto at = time_point_cast<seconds>(now);
  if (!auth.presigned) {
    if (at - *when > kMaxSkew || *when - at > kMaxSkew) return std::unexpected(errors::RequestTimeTooSkewed());
    return {};
  }
  if (*when - at > kMaxSkew) return std::unexpected(S3Error{"AccessDenied", 403, "Request is not valid yet"});
  if (at > *when + seconds(auth.expires)) return std::unexpected(errors::ExpiredPresignedRequest());
  return {};
}

SigningKey DeriveSigningKey(std::string_view secret, std::string_view date, std::string_view region,
                            std::string_view service) {
  std::string k = HMACBytes(Digest::SHA256, "AWS4" + std::string(secret), date);
  k = HMACBytes(Digest::SHA256, k, region);
  k = HMACBytes(Digest::SHA256, k, service);
  k = HMACBytes(Digest::SHA256, k, "aws4_request");
  SigningKey key{};
  std::copy_n(k.begin(), key.size(), key.begin());
  return key;
}

std::string SignHex(const SigningKey& key, std::string_view message) {
  return ToHex(HMACBytes(Digest::SHA256, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                         message));
}

std::string CanonicalRequest(const SignedRequest& req, const Authorization& auth) {
  std::string out;
  out += req.method;
  out += '\n';
  out += req.rawPath.empty() ? std::string("/") : UriEncode(UriDecode(req.rawPath), true);
  out += '\n';
  out += CanonicalQuery(req.rawQuery, auth.presigned);
  out += '\n';

  // The request's headers by lower-case name, repeated ones in the order received, so each signed name is
  // found by a search: the work stays proportional to the request whatever the lists hold.
  std::vector<std::pair<std::string, std::string_view>> byName;
  if (req.headers != nullptr) {
    byName.reserve(req.headers->size());
    for (const auto& h : *req.headers) byName.emplace_back(AsciiLower(h.name), h.value);
  }
  std::stable_sort(byName.begin(), byName.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string signedList;
  for (const auto& name : auth.signedHeaders) {
    // A signed header the request lacks is written with no value: the signature then fails to match.
    out += name;
    out += ':';
    const auto [first, last] = std::equal_range(byName.begin(), byName.end(), std::pair{name, std::string_view{}},
                                                [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto it = first; it != last; ++it) {
      if (it != first) out += ',';
      AppendTrimmedValue(out, it->second);
    }
    out += '\n';
    if (!signedList.empty()) signedList += ';';
    signedList += name;
  }
  out += '\n';
  out += signedList;
  out += '\n';
  out += auth.payloadHash;
  return out;
}

std::string StringToSign(const Authorization& auth, std::string_view canonicalRequest) {
  std::string out(kAlgorithm);
  out += '\n';
  out += auth.amzDate;
  out += '\n';
  out += auth.Scope();
  out += '\n';
  out += ToHex(SHA256Bytes(canonicalRequest));
  return out;
}

S3Result<SigningKey> Verify(const SignedRequest& req, const Authorization& auth, std::string_view secret) {
  // Every x-amz-* header must be signed, or a holder of a presigned URL could add one (x-amz-copy-source,
  // say) and change what the request does. x-amz-content-sha256 is covered anyway: its value is the last
  // line of the canonical request.
  if (req.headers != nullptr) {
    std::vector<std::string_view> signedNames(auth.signedHeaders.begin(), auth.signedHeaders.end());
    std::sort(signedNames.begin(), signedNames.end());
    for (const auto& h : *req.headers) {
      const std::string name = AsciiLower(h.name);
      if (name.starts_with("x-amz-") && name != "x-amz-content-sha256" &&
          !std::binary_search(signedNames.begin(), signedNames.end(), name))
        return std::unexpected(
            S3Error{"AccessDenied", 403, "There were headers present in the request which were not signed"});
    }
  }
  const SigningKey key = DeriveSigningKey(secret, auth.date, auth.region, auth.service);
  const std::string expected = SignHex(key, StringToSign(auth, CanonicalRequest(req, auth)));
  if (!ConstantTimeEquals(expected, auth.signature)) return std::unexpected(errors::SignatureDoesNotMatch());
  return key;
}

}  // namespace corvessa::s3
