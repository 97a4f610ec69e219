#pragma once
// Secure random material.
#include <cstddef>
#include <string>

namespace corvessa {

// n bytes from the operating system's secure random source.
std::string RandomBytes(std::size_t n);
// n random bytes written as 2n lower-case hexadecimal digits.
std::string RandomHex(std::size_t n);

}  // namespace corvessa
