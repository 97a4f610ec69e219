#pragma once
// Building blocks of the paged listings: conditions joined with AND, and the newest-first page.
#include <cstdint>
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

// Page `page` (from 1) of `pageSize` rows, newest first.
inline void NewestFirst(orm::Query& q, std::int64_t page, std::int64_t pageSize) {
  q.order = "id DESC";
  q.limit = pageSize;
  q.offset = pageSize * (page - 1);
}

}  // namespace corvessa::repository::listing
