#pragma once
// Binding a JSON request body to a request record. A record describes its JSON form once, as a list of
// fields:
//
//   struct CreateProjectReq {
//     std::string Name;
//     std::string Description;
//     std::int64_t StorageLimit = 0;
//     static const BodyFields<CreateProjectReq>& Fields() {
//       static const BodyFields<CreateProjectReq> f{
//           Required("name", &CreateProjectReq::Name),
//           Optional("description", &CreateProjectReq::Description),
//           Optional("storage_limit", &CreateProjectReq::StorageLimit),
//       };
//       return f;
//     }
//   };
//
// Members may be text, integers of any width and signedness, bool, std::optional of those, vectors of
// unsigned integers, or a map of text to text. A failed binding has answered the client itself; the
// handler only returns.
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "http/context.hpp"

namespace corvessa::api {

template <class R>
struct BodyField {
  std::string_view key;
  bool required = false;
  // Decodes one JSON value into the member: empty on success, else the rule that was broken.
  std::function<std::string(R&, const boost::json::value&)> decode;
  // A required member must hold more than its zero value: non-empty text, a number other than 0, true.
  // Optional values, lists and maps count as set once the body gave them (null excepted).
  std::function<bool(const R&)> isZero;
};

template <class R>
using BodyFields = std::vector<BodyField<R>>;

namespace bindjson {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

std::string IntegerRule(const boost::json::value& v, std::int64_t min, std::uint64_t max, bool isSigned);

// null leaves a plain member as it was (it reads as "not given"); optionals, lists and maps are cleared.

inline std::string Decode(const boost::json::value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return "类型错误: 需要字符串";
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

inline std::string Decode(const boost::json::value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return "类型错误: 需要布尔值";
  out = v.get_bool();
  return {};
}

template <Integer T>
std::string Decode(const boost::json::value& v, T& out) {
  if (v.is_null()) return {};
  if (v.is_int64() && std::in_range<T>(v.get_int64())) {
    out = static_cast<T>(v.get_int64());
    return {};
  }
  if (v.is_uint64() && std::in_range<T>(v.get_uint64())) {
    out = static_cast<T>(v.get_uint64());
    return {};
  }
  return IntegerRule(v, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                     static_cast<std::uint64_t>(std::numeric_limits<T>::max()), std::is_signed_v<T>);
}

std::string Decode(const boost::json::value& v, std::map<std::string, std::string>& out);

template <Integer T>
  requires std::is_unsigned_v<T>
std::string Decode(const boost::json::value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return "类型错误: 需要数组";
  std::vector<T> items;
  items.reserve(v.get_array().size());
  for (std::size_t i = 0; i < v.get_array().size(); ++i) {
    T item{};
    if (auto rule = Decode(v.get_array()[i], item); !rule.empty())
      return "第 " + std::to_string(i + 1) + " 项" + rule;
    items.push_back(item);
  }
  out = std::move(items);
  return {};
}

template <class T>
std::string Decode(const boost::json::value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto rule = Decode(v, value); !rule.empty()) return rule;
  out = std::move(value);
  return {};
}


template <class T>
bool IsZero(const T& v) {
  if constexpr (std::same_as<T, std::string>)
    return v.empty();
  else if constexpr (std::same_as<T, bool>)
    return !v;
  else if constexpr (Integer<T>)
    return v == 0;
  else
    return false;  // optional, list, map: present is enough
}

// The body as one JSON value; answers the client and gives nullopt when it is missing, too large or not JSON.
std::optional<boost::json::value> ReadBody(http::Context& c);
// The field of a record that a JSON key names: exact match first, then ignoring ASCII letter case.
std::optional<std::size_t> FindKey(const std::vector<std::string_view>& keys, std::string_view key);
void Reject(http::Context& c, std::string_view detail);

}  // namespace bindjson

template <class R, class T>
BodyField<R> Optional(std::string_view key, T R::*member) {
  return BodyField<R>{
      key, false,
      [member](R& r, const boost::json::value& v) { return bindjson::Decode(v, r.*member); },
      [member](const R& r) { return bindjson::IsZero(r.*member); },
  };
}

template <class R, class T>
BodyField<R> Required(std::string_view key, T R::*member) {
  BodyField<R> f = Optional(key, member);
  f.required = true;
  return f;
}

template <class R>
concept BodyRecord = requires {
  { R::Fields() } -> std::convertible_to<const BodyFields<R>&>;
};

// Reads the body (at most 10 MiB) into the record and checks its required fields. Unknown keys are
// ignored; on failure the client has been answered ("参数错误: " + detail, or 413 for an oversized body)
// and the result is false.
template <BodyRecord R>
bool bindJSON(http::Context& c, R& target) {
  auto body = bindjson::ReadBody(c);
  if (!body) return false;
  if (body->is_null()) {
    // Decodes to nothing, as an absent object would; the required fields then decide.
  } else if (!body->is_object()) {
    bindjson::Reject(c, "请求体必须是JSON对象");
    return false;
  }
  const BodyFields<R>& fields = R::Fields();
  std::vector<std::string_view> keys;
  keys.reserve(fields.size());
  for (const auto& f : fields) keys.push_back(f.key);
  std::vector<bool> given(fields.size(), false);
  if (body->is_object()) {
    for (const auto& member : body->get_object()) {
      const auto i = bindjson::FindKey(keys, member.key());
      if (!i) continue;
      if (auto rule = fields[*i].decode(target, member.value()); !rule.empty()) {
        bindjson::Reject(c, "字段 " + std::string(fields[*i].key) + " " + rule);
        return false;
      }
      given[*i] = !member.value().is_null();
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && (!given[i] || fields[i].isZero(target))) {
      bindjson::Reject(c, "字段 " + std::string(fields[i].key) + " 为必填项");
      return false;
    }
  }
  return true;
}

// A body that is one object of text members (the settings update). null reads as no members.
bool bindJSON(http::Context& c, std::map<std::string, std::string>& target);

}  // namespace corvessa::api
