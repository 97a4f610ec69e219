#pragma once
// Secure random material.
#include <cstddef>
#include <string>

namespace corvessa {

// n bytes from the operating system's secure random source.
std::string RandomBytes(std::size_t n);
// n random bytes written as 2n lower-case hexadecimal digits.
std::string RandomHex(std::size_t n);
// n lower-case hexadecimal digits from ceil(n/2) random bytes (an odd n drops the last digit).
std::string RandomKey(std::size_t n);

}  // namespace corvessa
