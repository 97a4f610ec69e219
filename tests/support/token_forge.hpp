#pragma once
// Tokens made without the server's code: standard base64url and HMAC straight from OpenSSL, so that a test
// can check what the server signs, and forge what it must refuse.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace corvessa::testutil {

inline std::string B64URL(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& ch : out) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  return out;
}

inline std::string UnB64URL(std::string s) {
  for (char& ch : s) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  std::size_t pad = 0;
  while (s.size() % 4 != 0) {
    s.push_back('=');
    ++pad;
  }
  std::string out(s.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  EXPECT_GE(n, 0) << s;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

inline std::string RawHMAC(const EVP_MD* md, std::string_view key, std::string_view msg) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
       mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// A compact token over the given header and claims texts, signed with md under key.
inline std::string SignToken(const EVP_MD* md, std::string_view key, std::string_view header, std::string_view claims) {
  const std::string input = B64URL(header) + "." + B64URL(claims);
  return input + "." + B64URL(RawHMAC(md, key, input));
}

}  // namespace corvessa::testutil
