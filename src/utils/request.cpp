/*
 * Turns raw request parts into values a handler can use: paging numbers, the client's address, a
 * cleaned folder path and a verdict on an e-mail's shape. Bad input is not reported as an error;
 * it leaves a default in place, is dropped or yields false.
 */
#include "utils/request.hpp"

#include <charconv>
#include <vector>

namespace corvessa {

PageQuery ParsePage(const http::Context& c) {
  PageQuery q;
  if (auto v = c.Query("page")) {
    if (auto n = ParseInt64(*v); n && *n > 0) q.page = *n;
  }
  if (auto v = c.Query("page_size")) {
    // Out-of-range sizes are ignored, not clamped, so the default of PageQuery stays.
    if (auto n = ParseInt64(*v); n && *n > 0 && *n <= 100) q.pageSize = *n;
  }
  return q;
}

std::string ClientIP(const http::Context& c) {
  std::string_view header = c.Header("X-Real-IP");
  if (header.empty()) header = c.Header("X-Forwarded-For");
  if (!header.empty()) {
    // Without a comma find gives npos and substr keeps the whole header; "a, b" gives "a".
    const std::string_view first = TrimSpace(header.substr(0, header.find(',')));
    if (!first.empty()) return std::string(first);
  }
  return c.RemoteIP();
}

std::string SanitizePath(std::string_view p) {
  std::string unified(p);
  for (char& ch : unified)
    if (ch == '\\') ch = '/';
  // These views point into unified, which must stay unchanged until the pieces are joined.
  std::vector<std::string_view> kept;
  std::string_view rest = unified;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view piece = TrimSpace(rest.substr(0, slash));
    if (piece == "..") {
      // With nothing left to remove, ".." is ignored: "../a" gives "a".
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
  if (at == std::string_view::npos || at == 0 || at == s.size() - 1) return false;
  const std::string_view domain = s.substr(at + 1);
  const auto dot = domain.find('.');
  return dot != std::string_view::npos && dot > 0 && dot < domain.size() - 1;
}

}  // namespace corvessa
