/*
 * Turns a JSON value into text without whitespace between tokens and with object keys sorted, so
 * objects with equal members give equal bytes whatever their insertion order. WriteValue walks the
 * value recursively and appends to one string shared by the whole walk, leaving keys and string
 * values to WriteString for quoting and escaping.
 */
#include "utils/canonical_json.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace corvessa::inline utils {
namespace {

namespace json = boost::json;

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00" + ToHex(s.substr(i, 1));
          break;
        default:
          if (b < 0x20)
            out += "\\u00" + ToHex(s.substr(i, 1));
          else
            out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    const std::size_t n = UTF8CharLength(s, i);
    if (n == 0) {
      // No valid character starts here. Stepping a single byte lets the scan pick up again at the
      // very next one, so two stray 0xFF bytes give two replacement escapes.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end a line in JavaScript source.
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void WriteValue(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      return;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    // The unsigned kind needs its own accessor: 18446744073709551615 does not fit in an int64.
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case json::kind::double_:
      // Shortest text that reads back as the same number; JSON has no NaN or infinity.
      out += std::isfinite(v.get_double()) ? fmt::format("{}", v.get_double()) : "null";
      return;
    case json::kind::string:
      WriteString(out, v.get_string());
      return;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        WriteValue(out, item);
      }
      out += ']';
      return;
    }
    case json::kind::object: {
      // Sorting pointers leaves the const object untouched and copies no values. Keys are unique
      // within an object, so the order is fully determined: "B", "a10", "a2".
      std::vector<const json::key_value_pair*> members;
      members.reserve(v.get_object().size());
      for (const auto& m : v.get_object()) members.push_back(&m);
      // string_view compares bytes as unsigned values, which is the byte order the receivers expect.
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* m : members) {
        if (!first) out += ',';
        first = false;
        WriteString(out, m->key());
        out += ':';
        WriteValue(out, m->value());
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string SortedCompactJSON(const json::value& v) {
  std::string out;
  WriteValue(out, v);
  return out;
}

}  // namespace corvessa::inline utils
