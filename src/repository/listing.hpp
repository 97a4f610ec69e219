#pragma once
// Building blocks of the paged listings: conditions joined with AND, and the newest-first page.
#include <cstdint>
#include <limits>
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
