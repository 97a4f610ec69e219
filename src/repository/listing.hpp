#pragma once
// Building blocks of the paged listings: conditions joined with AND, and the newest-first page.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "repository/orm.hpp"

namespace corvessa::repository::listing {

// Appends one condition to the query, its parameters bound in order after those already there.
inline void Where(orm::Query& q, std::string_view cond, std::vector<Value> args = {}) {
  if (!q.where.empty()) q.where += " AND ";
  q.where += cond;
  for (auto& a : args) q.args.push_back(std::move(a));
}

// The first text after every text that starts with `prefix`; empty when there is none (an empty prefix,
// or one made only of 0xFF bytes).
inline std::string KeySuccessor(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (!prefix.empty()) prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

// Keeps the rows whose `column` starts with `prefix`, byte for byte: a range of the column's index, from
// the prefix up to its successor. LIKE would take the prefix's wildcards as such, and substr counts
// characters, not bytes.
inline void StartsWith(orm::Query& q, const std::string& column, const std::string& prefix) {
  if (prefix.empty()) return;
  Where(q, column + " >= ?", {prefix});
  if (auto end = KeySuccessor(prefix); !end.empty()) Where(q, column + " < ?", {std::move(end)});
}

// The rows before page `page` (from 1) of `pageSize` rows. A page too far out for 64 bits lies past every
// table anyway, so the offset stops at the largest value instead of wrapping round to an early page.
inline std::int64_t PageOffset(std::int64_t page, std::int64_t pageSize) {
  std::int64_t offset = 0;
  if (page <= 1 || pageSize <= 0) return 0;
  if (__builtin_mul_overflow(pageSize, page - 1, &offset)) return std::numeric_limits<std::int64_t>::max();
  return offset;
}

// Page `page` (from 1) of `pageSize` rows, newest first.
inline void NewestFirst(orm::Query& q, std::int64_t page, std::int64_t pageSize) {
  q.order = "id DESC";
  q.limit = pageSize;
  q.offset = PageOffset(page, pageSize);
}

}  // namespace corvessa::repository::listing
