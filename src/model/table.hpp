#pragma once
// How each record maps onto its table: the columns with their declarations, the foreign keys and the
// indexes. The migration builds the schema from these descriptions and the record layer reads and
// writes rows with them, so the two can never disagree.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/records.hpp"

namespace corvessa::inline model {

struct ColumnDef {
  std::string_view name;
  std::string_view decl;  // e.g. "integer DEFAULT 1", "text NOT NULL"
};

struct ForeignKeyDef {
  std::string_view name;  // fk_<table>_<association>
  std::string_view column;
  std::string_view refTable;
  std::string_view refColumn;
};

struct IndexDef {
  std::string_view name;
  std::vector<std::string_view> columns;
  bool unique = false;
};

struct TableDef {
  std::string_view name;
  std::vector<ColumnDef> columns;
  std::vector<std::string_view> primaryKey;  // only for a composite key; otherwise the id column declares it
  std::vector<ForeignKeyDef> foreignKeys;
  std::vector<IndexDef> indexes;
};

template <class R>
using Member = std::variant<std::uint64_t R::*, std::int64_t R::*, std::int8_t R::*, bool R::*, std::string R::*,
                            Time R::*, std::optional<Time> R::*, std::optional<std::uint64_t> R::*>;

template <class R>
struct Field {
  std::string_view column;
  std::string_view decl;
  Member<R> member;
  std::string_view json;  // key in the JSON form; empty = never sent
  bool keepZero = false;  // store a zero value as given instead of the column default
};

template <class R>
struct Table {
  std::string_view name;
  std::vector<Field<R>> fields;
  std::vector<ForeignKeyDef> foreignKeys;
  std::vector<IndexDef> indexes;

  bool Has(std::string_view column) const {
    for (const auto& f : fields)
      if (f.column == column) return true;
    return false;
  }
  TableDef Def() const {
    TableDef d{name, {}, {}, foreignKeys, indexes};
    for (const auto& f : fields) d.columns.push_back({f.column, f.decl});
    return d;
  }
};

// The description of each record's table.
template <class R>
const Table<R>& TableOf();

// Every table in migration order, the link table role_permissions included.
const std::vector<TableDef>& Schema();

// The DEFAULT clause of a declaration ("1", "false", "\"general\""), or empty.
std::string_view DefaultOf(std::string_view decl);

}  // namespace corvessa::inline model
