#pragma once
// The record layer: generic reads and writes of the records described in model/table.hpp.
// The Conn forms throw on database failure and are meant for use inside Database::Run/Write;
// the Database forms take a connection themselves and return failures as values.
#include <charconv>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/table.hpp"
#include "repository/db.hpp"

namespace corvessa::repository::orm {

struct Query {
  std::string where;         // condition with ? parameters; empty = every row
  std::vector<Value> args;   // bound in order
  std::string order;         // ORDER BY clause body; empty = the database's own order
  std::int64_t limit = -1;   // -1 = no limit
  std::int64_t offset = -1;  // -1 = no offset
};

namespace detail {

template <class R>
const std::string& SelectList() {
  static const std::string list = [] {
    std::string s;
    for (const auto& f : TableOf<R>().fields) {
      if (!s.empty()) s += ", ";
      s += '`';
      s += f.column;
      s += '`';
    }
    return s;
  }();
  return list;
}

template <class R>
Value Encode(const R& r, const Member<R>& m) {
  return std::visit(
      [&](auto ptr) -> Value {
        const auto& v = r.*ptr;
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::optional<Time>> || std::is_same_v<T, std::optional<std::uint64_t>>) {
          if (!v) return Value(nullptr);
          return Value(*v);
        } else {
          return Value(v);
        }
      },
      m);
}

inline Time ReadTime(Stmt& s, int col) {
  if (s.IsNull(col)) return Time{};
  return ParseTime(s.Text(col)).value_or(Time{});
}

template <class R>
R ReadRow(Stmt& s) {
  R r{};
  int col = 0;
  for (const auto& f : TableOf<R>().fields) {
    std::visit(
        [&](auto ptr) {
          auto& v = r.*ptr;
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            v = s.IsNull(col) ? std::string() : s.Text(col);
          } else if constexpr (std::is_same_v<T, Time>) {
            v = ReadTime(s, col);
          } else if constexpr (std::is_same_v<T, std::optional<Time>>) {
            if (s.IsNull(col)) v.reset();
            else v = ReadTime(s, col);
          } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
            if (s.IsNull(col)) v.reset();
            else v = static_cast<std::uint64_t>(s.Int(col));
          } else if constexpr (std::is_same_v<T, bool>) {
            v = s.Int(col) != 0;
          } else {
            v = static_cast<T>(s.Int(col));
          }
        },
        f.member);
    ++col;
  }
  return r;
}

// A field whose value is zero takes its column default, in the row and in memory.
template <class R>
void ApplyDefaults(R& r) {
  for (const auto& f : TableOf<R>().fields) {
    const std::string_view def = DefaultOf(f.decl);
    if (def.empty() || f.keepZero) continue;
    std::visit(
        [&](auto ptr) {
          auto& v = r.*ptr;
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (v.empty()) v = (def.size() >= 2 && (def.front() == '"' || def.front() == '\''))
                                   ? std::string(def.substr(1, def.size() - 2))
                                   : std::string(def);
          } else if constexpr (std::is_same_v<T, bool>) {
            if (!v) v = def == "true" || def == "1";
          } else if constexpr (std::is_integral_v<T>) {
            if (v == 0) {
              long long parsed = 0;
              std::from_chars(def.data(), def.data() + def.size(), parsed);
              v = static_cast<T>(parsed);
            }
          }
        },
        f.member);
  }
}

template <class R>
void SetTime(R& r, std::string_view column, const Time& now, bool onlyIfZero) {
  for (const auto& f : TableOf<R>().fields) {
    if (f.column != column) continue;
    if (auto ptr = std::get_if<Time R::*>(&f.member)) {
      if (!onlyIfZero || (r.**ptr).IsZero()) r.**ptr = now;
    }
  }
}

}  // namespace detail

template <class R>
R ReadRow(Stmt& s) {
  return detail::ReadRow<R>(s);
}

// Inserts the record: zero values take their column defaults, created_at/updated_at are set when zero,
// and the new id is written back.
template <class R>
void Insert(Conn& c, R& r) {
  const auto& t = TableOf<R>();
  detail::ApplyDefaults(r);
  const Time now = Now();
  detail::SetTime(r, "created_at", now, true);
  detail::SetTime(r, "updated_at", now, true);
  std::string cols, marks;
  std::vector<Value> args;
  for (const auto& f : t.fields) {
    if (f.column == "id" && r.ID == 0) continue;
    if (!cols.empty()) cols += ", ", marks += ", ";
    cols += '`';
    cols += f.column;
    cols += '`';
    marks += '?';
    args.push_back(detail::Encode(r, f.member));
  }
  const std::string sql = "INSERT INTO `" + std::string(t.name) + "` (" + cols + ") VALUES (" + marks + ")";
  Stmt(c, sql, args).Exec();
  r.ID = static_cast<std::uint64_t>(c.LastInsertID());
}

// Writes every column of the record back to its row (zero values included) and refreshes updated_at.
template <class R>
std::int64_t Save(Conn& c, R& r) {
  const auto& t = TableOf<R>();
  detail::SetTime(r, "updated_at", Now(), false);
  std::string sets;
  std::vector<Value> args;
  for (const auto& f : t.fields) {
    if (f.column == "id") continue;
    if (!sets.empty()) sets += ", ";
    sets += '`';
    sets += f.column;
    sets += "` = ?";
    args.push_back(detail::Encode(r, f.member));
  }
  args.emplace_back(r.ID);
  return Stmt(c, "UPDATE `" + std::string(t.name) + "` SET " + sets + " WHERE id = ?", args).Exec();
}

namespace detail {

// The SELECT statement of a query; the paging values are appended to args.
template <class R>
std::string SelectSQL(const Query& q, std::vector<Value>& args) {
  std::string sql = "SELECT " + SelectList<R>() + " FROM `" + std::string(TableOf<R>().name) + "`";
  if (!q.where.empty()) sql += " WHERE " + q.where;
  if (!q.order.empty()) sql += " ORDER BY " + q.order;
  args = q.args;
  if (q.limit >= 0 || q.offset >= 0) {
    sql += " LIMIT ?";
    args.emplace_back(q.limit);
    if (q.offset >= 0) {
      sql += " OFFSET ?";
      args.emplace_back(q.offset);
    }
  }
  return sql;
}

template <class R>
std::vector<R> Rows(Stmt& s) {
  std::vector<R> rows;
  while (s.Step()) rows.push_back(ReadRow<R>(s));
  return rows;
}

}  // namespace detail

template <class R>
std::vector<R> Find(Conn& c, const Query& q) {
  std::vector<Value> args;
  const std::string sql = detail::SelectSQL<R>(q, args);
  Stmt s(c, sql, args);
  return detail::Rows<R>(s);
}

// The first matching row by primary key, or the record layer's not-found error.
template <class R>
Result<R> First(Conn& c, std::string where, std::vector<Value> args) {
  const Query q{std::move(where), std::move(args), "`id` ASC", 1, -1};
  std::vector<Value> bound;
  const std::string sql = detail::SelectSQL<R>(q, bound);
  Stmt s(c, sql, bound);
  auto rows = detail::Rows<R>(s);
  if (rows.empty()) {
    s.NoteFailure("record not found");
    return std::unexpected(NotFoundError());
  }
  return std::move(rows.front());
}

// The first column of the first row as an integer (0 when there is no row or it is NULL).
inline std::int64_t ScalarInt(Conn& c, const std::string& sql, const std::vector<Value>& args = {}) {
  Stmt s(c, sql, args);
  if (!s.Step() || s.IsNull(0)) return 0;
  return s.Int(0);
}

template <class R>
std::int64_t Count(Conn& c, const std::string& where, const std::vector<Value>& args) {
  std::string sql = "SELECT count(*) FROM `" + std::string(TableOf<R>().name) + "`";
  if (!where.empty()) sql += " WHERE " + where;
  return ScalarInt(c, sql, args);
}

inline std::int64_t Exec(Conn& c, const std::string& sql, const std::vector<Value>& args = {}) {
  return Stmt(c, sql, args).Exec();
}

// The condition "column IN (?, ?, ...)" with one parameter per value, the values appended to args.
// An empty list gives a condition that matches no row.
template <class T>
std::string In(std::string_view column, const std::vector<T>& values, std::vector<Value>& args) {
  std::string cond(column);
  if (values.empty()) return cond + " IN (NULL)";
  cond += " IN (";
  for (std::size_t i = 0; i < values.size(); ++i) {
    cond += i == 0 ? "?" : ", ?";
    args.emplace_back(values[i]);
  }
  cond += ')';
  return cond;
}

// The rows whose column holds one of the values, read with one query: how associations of many rows are
// loaded at once. An empty list reads nothing.
template <class R, class T>
std::vector<R> FindIn(Conn& c, std::string_view column, const std::vector<T>& values, std::string order = {}) {
  if (values.empty()) return {};
  Query q;
  q.where = In(column, values, q.args);
  q.order = std::move(order);
  return Find<R>(c, q);
}


// ---- the same operations, each on a connection of its own: reads on a pooled one, writes on the writer ----

template <class R>
Status Insert(Database& db, R& r) {
  return db.Write([&](Conn& c) -> Status {
    Insert(c, r);
    return {};
  });
}

template <class R>
Status Save(Database& db, R& r) {
  return db.Write([&](Conn& c) -> Status {
    Save(c, r);
    return {};
  });
}

template <class R>
Result<std::vector<R>> Find(Database& db, const Query& q) {
  return db.Run([&](Conn& c) -> Result<std::vector<R>> { return Find<R>(c, q); });
}

template <class R>
Result<R> First(Database& db, std::string where, std::vector<Value> args) {
  return db.Run([&](Conn& c) -> Result<R> { return First<R>(c, std::move(where), std::move(args)); });
}

template <class R>
Result<std::int64_t> Count(Database& db, const std::string& where, const std::vector<Value>& args) {
  return db.Run([&](Conn& c) -> Result<std::int64_t> { return Count<R>(c, where, args); });
}

inline Result<std::int64_t> Exec(Database& db, const std::string& sql, const std::vector<Value>& args = {}) {
  return db.Write([&](Conn& c) -> Result<std::int64_t> { return Exec(c, sql, args); });
}

// Exec for a caller that does not ask how many rows changed: only a failure comes back.
inline Status Write(Database& db, const std::string& sql, const std::vector<Value>& args = {}) {
  return db.Write([&](Conn& c) -> Status {
    Exec(c, sql, args);
    return {};
  });
}

inline Result<std::int64_t> ScalarInt(Database& db, const std::string& sql, const std::vector<Value>& args = {}) {
  return db.Run([&](Conn& c) -> Result<std::int64_t> { return ScalarInt(c, sql, args); });
}

}  // namespace corvessa::repository::orm
