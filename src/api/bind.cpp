#include "api/bind.hpp"

#include <boost/json/parse.hpp>

#include "api/answer.hpp"
#include "utils/text.hpp"

namespace corvessa::api {
namespace bindjson {
namespace {

// Bodies beyond this are refused before they are parsed.
constexpr std::size_t kMaxBody = 10 * 1024 * 1024;

bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

void Reject(http::Context& c, std::string_view detail) { FailMsg(c, "参数错误: " + std::string(detail)); }

std::optional<boost::json::value> ReadBody(http::Context& c) {
  auto body = c.ReadBody(kMaxBody);
  if (!body) {
    if (body.error().Is(http::ErrBodyTooLarge))
      Fail(c, body.error());
    else
      Reject(c, "读取请求体失败: " + body.error().What());
    return std::nullopt;
  }
  if (IsBlank(*body)) {
    Reject(c, "请求体为空");
    return std::nullopt;
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*body, ec);
  if (ec) {
    Reject(c, "JSON格式错误: " + ec.message());
    return std::nullopt;
  }
  return v;
}

std::optional<std::size_t> FindKey(const std::vector<std::string_view>& keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return i;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (EqualFold(keys[i], key)) return i;
  return std::nullopt;
}

std::string IntegerRule(const boost::json::value& v, std::int64_t min, std::uint64_t max, bool isSigned) {
  if (v.is_int64() || v.is_uint64() || (v.is_double() && (v.get_double() >= 9.2e18 || v.get_double() <= -9.2e18))) {
    const std::string low = isSigned ? std::to_string(min) : "0";
    return "数值超出范围: 需要 " + low + " 到 " + std::to_string(max) + " 之间的整数";
  }
  return "类型错误: 需要整数";
}

std::string Decode(const boost::json::value& v, std::map<std::string, std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return "类型错误: 需要对象";
  std::map<std::string, std::string> members;
  for (const auto& m : v.get_object()) {
    if (!m.value().is_string()) return "成员 " + std::string(m.key()) + " 类型错误: 需要字符串";
    members[std::string(m.key())] = std::string(m.value().get_string());
  }
  out = std::move(members);
  return {};
}

}  // namespace bindjson

bool bindJSON(http::Context& c, std::map<std::string, std::string>& target) {
  auto body = bindjson::ReadBody(c);
  if (!body) return false;
  if (!body->is_null() && !body->is_object()) {
    bindjson::Reject(c, "请求体必须是JSON对象");
    return false;
  }
  if (auto rule = bindjson::Decode(*body, target); !rule.empty()) {
    bindjson::Reject(c, rule);
    return false;
  }
  return true;
}

}  // namespace corvessa::api
