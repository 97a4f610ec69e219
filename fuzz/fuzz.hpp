#pragma once
// What the fuzz targets share: the input cut into pieces whose sizes the input itself chooses, so that a
// streaming parser meets its boundaries at every place.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvessa::fuzz {

// The first byte (when there is one) seeds the piece sizes; the rest is the data, cut into pieces of 1 to
// 64 bytes, or one piece for a zero seed.
inline std::vector<std::string_view> Pieces(std::string_view in) {
  std::vector<std::string_view> out;
  if (in.empty()) return out;
  std::uint32_t state = static_cast<unsigned char>(in.front());
  in.remove_prefix(1);
  if (state == 0) {
    out.push_back(in);
    return out;
  }
  while (!in.empty()) {
    state = state * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(in.size(), 1 + (state >> 16) % 64);
    out.push_back(in.substr(0, n));
    in.remove_prefix(n);
  }
  return out;
}

// Splits at the first occurrence of `sep`: the text before, and the rest after (empty when absent).
inline std::string_view Take(std::string_view& in, char sep = '\n') {
  const auto at = in.find(sep);
  std::string_view head = in.substr(0, at);
  in.remove_prefix(at == std::string_view::npos ? in.size() : at + 1);
  return head;
}

}  // namespace corvessa::fuzz
