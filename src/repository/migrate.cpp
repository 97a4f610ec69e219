#include "repository/migrate.hpp"

#include <cctype>
#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/table.hpp"
#include "utils/text.hpp"

namespace corvessa::repository {
namespace {

// ---- text ----

bool ContainsFold(std::string_view text, std::string_view word) {
  return AsciiLower(text).find(AsciiLower(word)) != std::string::npos;
}

// Identifiers go between backticks; a backtick inside a name is doubled.
std::string Quote(std::string_view name) {
  std::string q = "`";
  for (char ch : name) {
    if (ch == '`') q += '`';
    q += ch;
  }
  q += '`';
  return q;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

template <class Names>
std::string QuotedList(const Names& names) {
  std::vector<std::string> quoted;
  for (const auto& n : names) quoted.push_back(Quote(n));
  return Join(quoted);
}

// The position of the quote that closes the quoted token starting at `open`, or npos.
std::size_t ClosingQuote(std::string_view s, std::size_t open) {
  const char q = s[open];
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] != q) continue;
    if (i + 1 < s.size() && s[i + 1] == q) {
      ++i;  // a doubled quote stands for itself
      continue;
    }
    return i;
  }
  return std::string_view::npos;
}

bool IsQuotedToken(std::string_view s, std::size_t open) {
  return open < s.size() && (s[open] == '\'' || s[open] == '"') && ClosingQuote(s, open) == s.size() - 1;
}

// "general" for "\"general\"" and for "'general'": defaults are compared without their quotes.
std::string_view Unquoted(std::string_view s) {
  if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front())
    return s.substr(1, s.size() - 2);
  return s;
}

// ---- what the schema asks for ----

struct Declared {
  std::string_view type;
  bool notNull = false;
  bool primaryKey = false;
  std::string_view dflt;  // as written; empty = none
};

Declared ParseDecl(std::string_view decl) {
  return Declared{decl.substr(0, decl.find(' ')), ContainsFold(decl, "NOT NULL"), ContainsFold(decl, "PRIMARY KEY"),
                  DefaultOf(decl)};
}

bool IsAutoincrement(const TableDef& t) {
  for (const auto& col : t.columns)
    if (ContainsFold(col.decl, "AUTOINCREMENT")) return true;
  return false;
}

bool SchemaHasColumn(const TableDef& t, std::string_view name) {
  for (const auto& col : t.columns)
    if (EqualFold(col.name, name)) return true;
  return false;
}

// What existing rows get in a NOT NULL column that has no value for them: the zero value of its type.
std::string_view ZeroLiteral(std::string_view type) {
  const std::string t = AsciiLower(type);
  for (std::string_view numeric : {"int", "real", "floa", "doub", "num", "bool"})
    if (t.find(numeric) != std::string::npos) return "0";
  return "''";
}

// ---- what the file holds ----

// Stmt keeps a reference to its SQL text, so the queries live as long as the program.
const std::string kTableExists = "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE";
const std::string kIndexExists = "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ? COLLATE NOCASE";
const std::string kColumns = "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?) ORDER BY cid";
const std::string kPrimaryKey = "SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk";
const std::string kForeignKeys =
    "SELECT id, \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list(?) ORDER BY id, seq";
const std::string kUniqueConstraints = "SELECT name FROM pragma_index_list(?) WHERE origin = 'u' ORDER BY name";
const std::string kIndexColumns = "SELECT name FROM pragma_index_info(?) ORDER BY seqno";
// Indexes before triggers, each in the order it was made; automatic indexes have no SQL.
const std::string kDependents =
    "SELECT sql FROM sqlite_master WHERE type IN ('index', 'trigger') AND tbl_name = ? COLLATE NOCASE "
    "AND sql IS NOT NULL ORDER BY type, rowid";
const std::string kSequence = "SELECT seq FROM sqlite_sequence WHERE name = ? COLLATE NOCASE";
const std::string kSequenceRows = "SELECT count(*) FROM sqlite_sequence WHERE name = ?";
const std::string kAddSequence = "INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)";
const std::string kRaiseSequence = "UPDATE sqlite_sequence SET seq = ? WHERE name = ? AND seq < ?";
const std::string kForeignKeysOn = "PRAGMA foreign_keys";

std::int64_t Scalar(Conn& c, const std::string& sql, std::span<const Value> args = {}) {
  Stmt s(c, sql, args);
  return s.Step() && !s.IsNull(0) ? s.Int(0) : 0;
}

std::int64_t ScalarOf(Conn& c, const std::string& sql, std::string_view name) {
  const Value args[] = {name};
  return Scalar(c, sql, args);
}

// The first column of every row.
std::vector<std::string> Texts(Conn& c, const std::string& sql, std::string_view arg) {
  const Value args[] = {arg};
  Stmt s(c, sql, args);
  std::vector<std::string> out;
  while (s.Step()) out.push_back(s.IsNull(0) ? std::string() : s.Text(0));
  return out;
}

struct LiveColumn {
  std::string name;
  std::string type;
  bool notNull = false;
  std::optional<std::string> dflt;
};

struct LiveForeignKey {
  std::string table;
  std::vector<std::string> from;
  std::vector<std::string> to;  // empty names: the parent's primary key, when it has none to resolve to
  std::string onUpdate;
  std::string onDelete;
};

std::vector<LiveColumn> ReadColumns(Conn& c, std::string_view table) {
  const Value args[] = {table};
  Stmt s(c, kColumns, args);
  std::vector<LiveColumn> out;
  while (s.Step()) {
    LiveColumn col{s.Text(0), s.IsNull(1) ? std::string() : s.Text(1), s.Int(2) != 0, std::nullopt};
    if (!s.IsNull(3)) col.dflt = s.Text(3);
    out.push_back(std::move(col));
  }
  return out;
}

const LiveColumn* FindColumn(const std::vector<LiveColumn>& live, std::string_view name) {
  for (const auto& col : live)
    if (EqualFold(col.name, name)) return &col;
  return nullptr;
}

std::vector<LiveForeignKey> ReadForeignKeys(Conn& c, std::string_view table) {
  std::vector<LiveForeignKey> out;
  {
    const Value args[] = {table};
    Stmt s(c, kForeignKeys, args);
    std::int64_t current = -1;
    while (s.Step()) {
      if (s.Int(0) != current) {
        current = s.Int(0);
        out.push_back(LiveForeignKey{s.Text(1), {}, {}, s.Text(4), s.Text(5)});
      }
      out.back().from.push_back(s.Text(2));
      out.back().to.push_back(s.IsNull(3) ? std::string() : s.Text(3));
    }
  }
  // "REFERENCES roles" without columns points at the parent's primary key.
  for (auto& fk : out) {
    if (fk.to.front().empty()) {
      auto pk = Texts(c, kPrimaryKey, fk.table);
      if (pk.size() == fk.from.size()) fk.to = std::move(pk);
    }
  }
  return out;
}

bool Matches(const LiveForeignKey& live, const ForeignKeyDef& want) {
  return live.from.size() == 1 && EqualFold(live.from[0], want.column) && EqualFold(live.table, want.refTable) &&
         EqualFold(live.to[0], want.refColumn);
}

bool HasForeignKey(const std::vector<LiveForeignKey>& live, const ForeignKeyDef& want) {
  for (const auto& fk : live)
    if (Matches(fk, want)) return true;
  return false;
}

bool InSchema(const LiveForeignKey& live, const TableDef& t) {
  for (const auto& fk : t.foreignKeys)
    if (Matches(live, fk)) return true;
  return false;
}

bool Differs(const LiveColumn& live, const Declared& want) {
  return !EqualFold(live.type, want.type) || live.notNull != want.notNull ||
         !EqualFold(Unquoted(live.dflt.value_or("")), Unquoted(want.dflt));
}

// ---- statements ----

std::string ForeignKeySQL(const ForeignKeyDef& fk) {
  return "CONSTRAINT " + Quote(fk.name) + " FOREIGN KEY (" + Quote(fk.column) + ") REFERENCES " + Quote(fk.refTable) +
         "(" + Quote(fk.refColumn) + ")";
}

std::string ForeignKeySQL(const LiveForeignKey& fk) {
  std::string sql = "FOREIGN KEY (";
  sql += QuotedList(fk.from);
  sql += ") REFERENCES ";
  sql += Quote(fk.table);
  if (!fk.to.front().empty()) {
    sql += '(';
    sql += QuotedList(fk.to);
    sql += ')';
  }
  if (!EqualFold(fk.onDelete, "NO ACTION")) sql += " ON DELETE " + fk.onDelete;
  if (!EqualFold(fk.onUpdate, "NO ACTION")) sql += " ON UPDATE " + fk.onUpdate;
  return sql;
}

bool IsNumber(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s.front())) || s.front() == '.')) return false;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

// A default as the file reports it, written so that SQLite takes it again: literals and the time keywords
// bare, any other expression (reported without its parentheses) in parentheses.
std::string DefaultSQL(std::string_view d) {
  for (std::string_view bare : {"null", "true", "false", "current_time", "current_date", "current_timestamp"})
    if (EqualFold(d, bare)) return std::string(d);
  const bool blob = d.size() >= 3 && (d[0] == 'x' || d[0] == 'X') && IsQuotedToken(d, 1);
  if (IsQuotedToken(d, 0) || blob || IsNumber(d)) return std::string(d);
  return "(" + std::string(d) + ")";
}

// A column the schema does not list, declared as the file had it.
std::string ColumnSQL(const LiveColumn& col) {
  std::string sql = Quote(col.name);
  if (!col.type.empty()) sql += " " + col.type;
  if (col.notNull) sql += " NOT NULL";
  if (col.dflt) sql += " DEFAULT " + DefaultSQL(*col.dflt);
  return sql;
}

std::string CreateTableSQL(const TableDef& t, std::string_view name, const std::vector<std::string>& extraColumns,
                           const std::vector<std::string>& extraConstraints) {
  std::vector<std::string> parts;
  for (const auto& col : t.columns) parts.push_back(Quote(col.name) + " " + std::string(col.decl));
  parts.insert(parts.end(), extraColumns.begin(), extraColumns.end());
  if (!t.primaryKey.empty()) parts.push_back("PRIMARY KEY (" + QuotedList(t.primaryKey) + ")");
  for (const auto& fk : t.foreignKeys) parts.push_back(ForeignKeySQL(fk));
  parts.insert(parts.end(), extraConstraints.begin(), extraConstraints.end());
  return "CREATE TABLE " + Quote(name) + " (" + Join(parts) + ")";
}

// Copies every row of the old table into the new one: the columns both have, the schema's NOT NULL
// columns without a default (which the old rows lack) as zero values, and the old table's extra columns.
std::string CopySQL(const TableDef& t, const std::vector<LiveColumn>& live, std::string_view into) {
  std::vector<std::string> targets, sources;
  for (const auto& col : t.columns) {
    const Declared want = ParseDecl(col.decl);
    const std::string name = Quote(col.name);
    if (FindColumn(live, col.name) != nullptr) {
      targets.push_back(name);
      // A NULL in a column that has become NOT NULL turns into the zero value, so the row is kept.
      sources.push_back(want.notNull ? "COALESCE(" + name + ", " + std::string(ZeroLiteral(want.type)) + ")" : name);
    } else if (want.notNull && want.dflt.empty()) {
      targets.push_back(name);
      sources.emplace_back(ZeroLiteral(want.type));
    }
  }
  for (const auto& col : live) {
    if (SchemaHasColumn(t, col.name)) continue;
    targets.push_back(Quote(col.name));
    sources.push_back(Quote(col.name));
  }
  return "INSERT INTO " + Quote(into) + " (" + Join(targets) + ") SELECT " + Join(sources) + " FROM " + Quote(t.name);
}

void CreateMissingIndexes(Conn& c, const TableDef& t) {
  for (const auto& idx : t.indexes) {
    if (ScalarOf(c, kIndexExists, idx.name) > 0) continue;
    c.ExecRaw(std::string("CREATE ") + (idx.unique ? "UNIQUE " : "") + "INDEX " + Quote(idx.name) + " ON " +
              Quote(t.name) + "(" + QuotedList(idx.columns) + ")");
  }
}

// The modern rename re-checks every view and trigger in the file, and one that names the table just
// dropped makes it fail; the legacy rename leaves them alone, and they find the new table under the old
// name. The setting belongs to the pooled connection, so it is put back whatever happens.
class LegacyRename {
 public:
  explicit LegacyRename(Conn& c) : c_(c) { c_.ExecRaw("PRAGMA legacy_alter_table = ON"); }
  ~LegacyRename() {
    try {
      c_.ExecRaw("PRAGMA legacy_alter_table = OFF");
    } catch (const std::exception&) {
      // Switching a connection flag does not fail in practice; there is nothing better to do here.
    }
  }
  LegacyRename(const LegacyRename&) = delete;
  LegacyRename& operator=(const LegacyRename&) = delete;

 private:
  Conn& c_;
};

std::optional<std::int64_t> ReadSequence(Conn& c, std::string_view table) {
  if (ScalarOf(c, kTableExists, "sqlite_sequence") == 0) return std::nullopt;
  const Value args[] = {table};
  Stmt s(c, kSequence, args);
  if (!s.Step()) return std::nullopt;
  return s.Int(0);
}

// Ids of deleted rows are never handed out again: the new table continues the old table's counter.
void KeepSequence(Conn& c, std::string_view table, std::int64_t seq) {
  if (ScalarOf(c, kSequenceRows, table) == 0) {
    const Value args[] = {table, seq};
    Stmt(c, kAddSequence, args).Exec();
  } else {
    const Value args[] = {seq, table, seq};
    Stmt(c, kRaiseSequence, args).Exec();
  }
}

// Changes a table the only way SQLite allows: a new table in the wanted form under a temporary name,
// every row copied, the old table dropped, the new one renamed, and the old table's indexes and triggers
// made again. Runs inside the caller's transaction, so the table is never seen half rebuilt.
Status Rebuild(Conn& c, const TableDef& t, const std::vector<LiveColumn>& live,
               const std::vector<LiveForeignKey>& foreignKeys) {
  // With checking on, dropping the old table would run the ON DELETE actions of other tables' keys.
  // Our connections keep it off, and it cannot be switched inside a transaction.
  if (Scalar(c, kForeignKeysOn) != 0)
    return Err(DatabaseError("cannot rebuild table " + std::string(t.name) + " while foreign keys are enforced"));

  // Whatever the old table carries beyond the schema moves over with it.
  std::vector<std::string> extraColumns, extraConstraints;
  for (const auto& col : live)
    if (!SchemaHasColumn(t, col.name)) extraColumns.push_back(ColumnSQL(col));
  for (const auto& index : Texts(c, kUniqueConstraints, t.name))
    extraConstraints.push_back("UNIQUE (" + QuotedList(Texts(c, kIndexColumns, index)) + ")");
  for (const auto& fk : foreignKeys)
    if (!InSchema(fk, t)) extraConstraints.push_back(ForeignKeySQL(fk));
  const std::vector<std::string> dependents = Texts(c, kDependents, t.name);
  const std::optional<std::int64_t> sequence = ReadSequence(c, t.name);

  const std::string name(t.name);
  const std::string temp = name + "__rebuild";
  c.ExecRaw(CreateTableSQL(t, temp, extraColumns, extraConstraints));
  c.ExecRaw(CopySQL(t, live, temp));
  c.ExecRaw("DROP TABLE " + Quote(name));
  {
    LegacyRename legacy(c);
    c.ExecRaw("ALTER TABLE " + Quote(temp) + " RENAME TO " + Quote(name));
  }
  if (sequence && IsAutoincrement(t)) KeepSequence(c, name, *sequence);
  for (const auto& sql : dependents) c.ExecRaw(sql);
  CreateMissingIndexes(c, t);
  return {};
}

Status MigrateExisting(Conn& c, const TableDef& t) {
  const std::vector<LiveColumn> live = ReadColumns(c, t.name);
  std::vector<const ColumnDef*> added;
  bool rebuild = false;
  for (const auto& col : t.columns) {
    const Declared want = ParseDecl(col.decl);
    if (const LiveColumn* have = FindColumn(live, col.name)) {
      rebuild = rebuild || Differs(*have, want);
    } else if (want.primaryKey || (want.notNull && want.dflt.empty())) {
      // ADD COLUMN can add neither a key nor a NOT NULL column without a default for the rows present.
      rebuild = true;
    } else {
      added.push_back(&col);
    }
  }
  const std::vector<LiveForeignKey> foreignKeys = ReadForeignKeys(c, t.name);
  for (const auto& fk : t.foreignKeys) rebuild = rebuild || !HasForeignKey(foreignKeys, fk);

  if (rebuild) return Rebuild(c, t, live, foreignKeys);
  for (const ColumnDef* col : added)
    c.ExecRaw("ALTER TABLE " + Quote(t.name) + " ADD COLUMN " + Quote(col->name) + " " + std::string(col->decl));
  CreateMissingIndexes(c, t);
  return {};
}

// One transaction per table: what it finds and what it changes belong together, and a table is either
// brought up to date or left as it was.
Status MigrateTable(Database& db, const TableDef& t) {
  return db.Write([&](Conn& c) -> Status {
    if (ScalarOf(c, kTableExists, t.name) > 0) return MigrateExisting(c, t);
    c.ExecRaw(CreateTableSQL(t, t.name, {}, {}));
    CreateMissingIndexes(c, t);
    return {};
  });
}

}  // namespace

Status AutoMigrate(Database& db) {
  for (const TableDef& t : Schema()) {
    if (auto st = MigrateTable(db, t); !st) return st;
  }
  // Files stored before S3 keys were kept are known to S3 clients by their stored name.
  return db.Write([](Conn& c) -> Status {
    Stmt s(c, "UPDATE files SET object_key = filename WHERE object_key IS NULL OR object_key = ''");
    s.Exec();
    return {};
  });
}

}  // namespace corvessa::repository
