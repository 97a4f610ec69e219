/*
 * Works on text as raw bytes, giving meaning only to well-formed UTF-8 and to ASCII. DecodeAt is
 * the base of trimming, cutting, counting and validation: it reports at least one byte even for
 * malformed input, so loops that advance by its length always end. Number parsing is layered too,
 * with LeadingInt64 isolating the digits, ParseInt64 handling the sign and ParseUint64 reading the
 * magnitude. Functions that return a string_view give a part of the caller's text, which must
 * outlive the result.
 */
#include "utils/text.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

namespace corvessa::inline utils {
namespace {

// Decodes the UTF-8 character at s[i]; its length goes to `len`. Malformed bytes count as one
// non-space character of length 1.
char32_t DecodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  // Plain char may be signed, so the byte is made unsigned before it is compared and masked.
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Set first so that every malformed exit below reports one byte; only a fully checked character
  // replaces it.
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0xFFFD;
  }
  // Guards the loop below against reading past the end when the text stops inside a character.
  if (i + n > s.size()) return 0xFFFD;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    // Each continuation byte adds six bits: E3 80 80 starts as 0x3, becomes 0xC0, then 0x3000.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are malformed too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length. C0 80 decodes to 0, below the two-byte minimum of 0x80, and is
  // refused.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = n;
  return cp;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the UTF-8 character that ends at s[end - 1] (1 when the bytes there are malformed).
std::size_t LastCharLen(std::string_view s, std::size_t end) {
  // Walks back over continuation bytes to a possible lead byte, at most four bytes from the end.
  // Requires end to be at least 1.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t len;
  DecodeAt(s, start, len);
  // The character must end exactly at end. For "a" followed by a stray 80, decoding "a" stops one
  // byte short, so the stray byte stands alone with length 1.
  return start + len == end ? len : 1;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len;
    if (!IsSpace(DecodeAt(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t len = LastCharLen(s, end);
    std::size_t decoded;
    const char32_t c = DecodeAt(s, end - len, decoded);
    // Malformed bytes decode as U+FFFD, which is no space, so trimming stops at them and keeps
    // them.
    if (decoded != len || !IsSpace(c)) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

std::string_view CutUTF8(std::string_view s, std::size_t maxBytes) {
  // Past this point maxBytes is a valid index, which the reads of s[start] rely on.
  if (s.size() <= maxBytes) return s;
  // A character is at most 4 bytes, so the one the cut falls into starts at most 3 bytes before it.
  std::size_t start = maxBytes;
  while (start > 0 && maxBytes - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t len;
  DecodeAt(s, start, len);
  // For "a" followed by U+3000 and a limit of 2, start is 1 and the character would end at 4, so
  // only "a" is kept. Stray bytes that form no character across the limit are cut right at it.
  return s.substr(0, start + len > maxBytes ? start : maxBytes);
}

std::size_t CountChars(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len, ++count) DecodeAt(s, i, len);
  return count;
}

std::size_t UTF8CharLength(std::string_view s, std::size_t i) {
  std::size_t len;
  const char32_t c = DecodeAt(s, i, len);
  // A malformed lead byte decodes as U+FFFD of length 1; the real U+FFFD is three bytes long.
  return c == 0xFFFD && len == 1 ? 0 : len;
}

bool IsUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = UTF8CharLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Compares against fixed ranges, so the result does not depend on the process locale.
char AsciiLower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = AsciiLower(ch);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Without the cast a negative char would give a negative index after the shift.
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::optional<std::string> FromHex(std::string_view hex) {
  // With an even length, each pass below has exactly two digits to read.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (const char ch : hex.substr(i, 2)) {
      // The first digit moves to the high half before the second is added: "a5" gives 10, then 160
      // + 5 = 165.
      v <<= 4;
      if (ch >= '0' && ch <= '9') v |= ch - '0';
      else if (ch >= 'a' && ch <= 'f') v |= ch - 'a' + 10;
      else return std::nullopt;
    }
    out += static_cast<char>(v);
  }
  return out;
}

std::string_view BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view Unquoted(std::string_view s) {
  // The length check keeps a lone quote, which is both front and back, from counting as a pair.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

std::string SanitizePath(std::string_view p) {
  std::string unified(p);
  for (char& ch : unified)
    if (ch == '\\') ch = '/';
  // The kept pieces are views into unified, so it must not change or go away before the join.
  std::vector<std::string_view> kept;
  std::string_view rest = unified;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view piece = TrimSpace(rest.substr(0, slash));
    if (piece == "..") {
      // ".." at the top has nothing to remove and is dropped, so "a/../../b" gives "b".
      if (!kept.empty()) kept.pop_back();
    } else if (!piece.empty() && piece != ".") {
      kept.push_back(piece);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (const auto piece : kept) {
    if (!out.empty()) out += '/';
    out += piece;
  }
  return out;
}

bool IsEmail(std::string_view s) {
  const auto at = s.find('@');
  // Refusing a final "@" also ensures that domain is not empty, so domain.size() - 1 below cannot
  // wrap around.
  if (at == std::string_view::npos || at == 0 || at == s.size() - 1) return false;
  const std::string_view domain = s.substr(at + 1);
  const auto dot = domain.find('.');
  return dot != std::string_view::npos && dot > 0 && dot < domain.size() - 1;
}

std::optional<std::uint64_t> ParseUint64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char ch : s)
    if (ch < '0' || ch > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports overflow through ec: 18446744073709551616, one above the maximum, gives
  // nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so a second one or a lone "-" is refused here as a non-digit or as
  // empty text.
  const auto mag = ParseUint64(s);
  if (!mag) return std::nullopt;
  constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(INT64_MAX);
  if (neg) {
    if (*mag > kMaxPos + 1) return std::nullopt;
    // The magnitude of INT64_MIN is one more than INT64_MAX, so it has no positive int64 to negate
    // and is returned directly.
    return *mag == kMaxPos + 1 ? INT64_MIN : -static_cast<std::int64_t>(*mag);
  }
  if (*mag > kMaxPos) return std::nullopt;
  return static_cast<std::int64_t>(*mag);
}

std::optional<std::int64_t> LeadingInt64(std::string_view s) {
  const auto start = s.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  s.remove_prefix(start);
  std::size_t end = (s.front() == '+' || s.front() == '-') ? 1 : 0;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  // Without digits this passes an empty text or a lone sign, which ParseInt64 refuses; "12x"
  // passes "12".
  return ParseInt64(s.substr(0, end));
}

}  // namespace corvessa::inline utils
