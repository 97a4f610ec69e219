#include "utils/security.hpp"

#include <cstdlib>

#include <openssl/rand.h>

namespace corvessa {

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Without entropy nothing secret can be made; carrying on would hand out guessable keys.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    std::abort();
  return out;
}

std::string RandomHex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::string raw = RandomBytes(n);
  std::string hex;
  hex.reserve(2 * n);
  for (unsigned char c : raw) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

std::string RandomKey(std::size_t n) { return RandomHex((n + 1) / 2).substr(0, n); }

}  // namespace corvessa
