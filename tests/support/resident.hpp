#pragma once
// The resident memory of this process (where the in-process server runs), for bounds on what floods cost.
#include <fstream>
#include <string>

namespace corvessa::testutil {

// Under a sanitizer the allocator keeps freed memory in quarantine and maps shadow memory beside it, so the
// resident size says nothing about what the server holds: bounds on it are checked in plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentMeaningful = false;
#else
inline constexpr bool kResidentMeaningful = true;
#endif

// VmRSS from /proc/self/status, in KiB; -1 when it cannot be read.
inline long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

}  // namespace corvessa::testutil
