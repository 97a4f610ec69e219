// The configuration file: any text is either loaded or refused with a message, never half-read.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "config/config.hpp"

using namespace corvessa;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static char path[] = "/tmp/crv-fuzz-config-XXXXXX";
  static const bool made = [] {
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    close(fd);
    std::atexit([] { std::remove(path); });
    return true;
  }();
  if (!made) return 0;
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto cfg = config::Load(path);
  if (!cfg && cfg.error().What().empty()) __builtin_trap();
  return 0;
}
