// The names an upload brings: the folder path and the client's file name become the stored name, the
// allowed-types setting is matched against the name, the part's type decides the recorded type.
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "service/file.hpp"
#include "utils/text.hpp"

using namespace corvessa;
using service::FileService;

namespace {

// A stored name never climbs out of its project: no leading or trailing slash, no empty, "." or ".."
// segment.
bool Contained(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  while (!name.empty()) {
    const std::string_view seg = fuzz::Take(name, '/');
    if (seg.empty() || seg == "." || seg == "..") return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Lines: folder path, client file name, allowed types, part type.
  const std::string_view path = fuzz::Take(in);
  const std::string_view filename = fuzz::Take(in);
  const std::string_view allowed = fuzz::Take(in);
  const std::string_view partType = fuzz::Take(in);

  const std::string folder = SanitizePath(path);
  if (!folder.empty() && !Contained(folder)) __builtin_trap();
  if (SanitizePath(folder) != folder) __builtin_trap();  // cleaning is idempotent
  const std::string stored = FileService::storedFilename(path, filename);
  if (!Contained(stored)) __builtin_trap();
  (void)FileService::checkTypeAllowed(filename, allowed);
  (void)FileService::mimeTypeOf(BaseName(stored), partType);
  (void)IsUTF8(filename);
  if (!IsUTF8(CutUTF8(filename, 1024)) && IsUTF8(filename)) __builtin_trap();
  return 0;
}
