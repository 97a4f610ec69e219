/*
 * Turns records into JSON by walking the field table of each type, so key names and their order
 * come from that table. FieldValue converts one member according to its C++ type; Encode gathers
 * the results and calls a hook after each column, through which some ToJSON overloads insert
 * associations and derived keys at a fixed place.
 */
#include "model/json.hpp"

#include <boost/json.hpp>

#include "model/table.hpp"

namespace corvessa::inline model {
namespace {

namespace json = boost::json;

template <class R>
json::value FieldValue(const R& r, const Member<R>& m) {
  return std::visit(
      [&](auto ptr) -> json::value {
        const auto& v = r.*ptr;
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Time>) {
          return json::value(FormatRFC3339(v));
        } else if constexpr (std::is_same_v<T, std::optional<Time>>) {
          return v ? json::value(FormatRFC3339(*v)) : json::value(nullptr);
        } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
          return v ? json::value(*v) : json::value(nullptr);
        } else if constexpr (std::is_same_v<T, std::int8_t>) {
          return json::value(static_cast<std::int64_t>(v));
        } else if constexpr (std::is_same_v<T, bool>) {
          return json::value(v);
        } else {
          return json::value(v);
        }
      },
      m);
}

// Writes the record's fields in order; `after(column, obj)` adds what follows a column (associations).
template <class R, class After>
json::value Encode(const R& r, After&& after) {
  json::object obj;
  for (const auto& f : TableOf<R>().fields) {
    if (!f.json.empty()) obj[f.json] = FieldValue(r, f.member);
    // Runs for hidden columns too, so a key can be added where the column itself is left out.
    after(f.column, obj);
  }
  return obj;
}

template <class R>
json::value Encode(const R& r) {
  return Encode(r, [](std::string_view, json::object&) {});
}

}  // namespace

json::value ToJSON(const Permission& r) { return Encode(r); }

json::value ToJSON(const Role& r) {
  return Encode(r, [&](std::string_view col, json::object& o) {
    // The hook matches by column name: if the table renames the column, the key silently
    // disappears. An empty list adds no key, so a role without permissions looks the same as one
    // whose permissions were not loaded.
    if (col == "status" && !r.Permissions.empty()) {
      json::array list;
      for (const auto& p : r.Permissions) list.push_back(ToJSON(p));
      o["permissions"] = std::move(list);
    }
  });
}

json::value ToJSON(const User& r) {
  return Encode(r, [&](std::string_view col, json::object& o) {
    // The nested role goes through its own overload and brings its permissions along when loaded.
    if (col == "role_id" && r.Role) o["role"] = ToJSON(*r.Role);
  });
}

json::value ToJSON(const APIKey& r) { return Encode(r); }
json::value ToJSON(const Project& r) { return Encode(r); }

json::value ToJSON(const File& r) {
  return Encode(r, [&](std::string_view col, json::object& o) {
    if (col == "deleted_at" && r.Project) o["project"] = ToJSON(*r.Project);
  });
}

json::value ToJSON(const TempLink& r) {
  return Encode(r, [&](std::string_view col, json::object& o) {
    // HasPwd is not a stored column: it stays false unless set before the link is encoded.
    if (col == "password") o["has_password"] = r.HasPwd;
  });
}

json::value ToJSON(const TrafficLog& r) { return Encode(r); }
json::value ToJSON(const Webhook& r) { return Encode(r); }
json::value ToJSON(const SystemSetting& r) { return Encode(r); }
json::value ToJSON(const OperationLog& r) { return Encode(r); }
json::value ToJSON(const SystemLog& r) { return Encode(r); }

}  // namespace corvessa::inline model
