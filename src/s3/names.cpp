/*
 * Decides which bucket names and object keys are accepted: IsBucketName gives a plain yes or no,
 * while CheckKey returns the S3 error to send.
 */
#include "s3/call.hpp"
#include "utils/text.hpp"

namespace corvessa::s3 {
namespace {

bool IsLowerOrDigit(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); }

// Four dot-separated groups of digits: a name S3 refuses because it reads as an IPv4 address.
bool LooksLikeIPv4(std::string_view name) {
  int groups = 0;
  std::size_t digits = 0;
  for (const char ch : name) {
    if (ch == '.') {
      if (digits == 0) return false;
      ++groups;
      digits = 0;
    } else if (ch >= '0' && ch <= '9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  return digits > 0 && groups == 3;
}

}  // namespace

bool IsBucketName(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) return false;
  // front() and back() need a non-empty name, which the length check above ensures.
  if (!IsLowerOrDigit(name.front()) || !IsLowerOrDigit(name.back())) return false;
  for (const char ch : name)
    if (!IsLowerOrDigit(ch) && ch != '.' && ch != '-') return false;
  if (name.find("..") != std::string_view::npos || LooksLikeIPv4(name)) return false;
  for (const std::string_view reserved : {"xn--", "sthree-", "amzn-s3-demo-"})
    if (name.starts_with(reserved)) return false;
  for (const std::string_view reserved : {"-s3alias", "--ol-s3", ".mrap", "--x-s3"})
    if (name.ends_with(reserved)) return false;
  return true;
}

S3Result<void> CheckKey(std::string_view key) {
  if (key.empty()) return Fail("InvalidArgument", 400, "An object key must not be empty.");
  // The limit counts bytes, not characters: 600 two-byte letters make 1200 bytes and are refused.
  if (key.size() > 1024) return Fail("KeyTooLongError", 400, "Your key is too long");
  if (!IsUTF8(key)) return Fail("InvalidArgument", 400, "Object keys must be UTF-8.");
  // XML 1.0 cannot carry most control characters, so such a key could never be listed.
  for (const char ch : key)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
      return Fail("InvalidArgument", 400, "Object keys with control characters are not supported.");
  return {};
}

}  // namespace corvessa::s3
