#include <boost/json.hpp>

#include "s3/call.hpp"
#include "utils/text.hpp"

namespace corvessa::s3 {
namespace {

// Headers an object keeps and gives back, in the letter case S3 answers with.
constexpr std::string_view kStoredHeaders[] = {"Content-Disposition", "Content-Encoding", "Content-Language",
                                               "Cache-Control", "Expires"};
constexpr std::string_view kUserPrefix = "x-amz-meta-";

boost::json::array Pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  boost::json::array out;
  for (const auto& [name, value] : pairs) out.push_back(boost::json::array{boost::json::string(name), boost::json::string(value)});
  return out;
}

std::vector<std::pair<std::string, std::string>> Pairs(const boost::json::value* v) {
  std::vector<std::pair<std::string, std::string>> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : v->as_array()) {
    if (!item.is_array() || item.as_array().size() != 2) continue;
    const auto& pair = item.as_array();
    if (!pair[0].is_string() || !pair[1].is_string()) continue;
    out.emplace_back(std::string(pair[0].as_string()), std::string(pair[1].as_string()));
  }
  return out;
}

// A comma-separated list of codings without `coding`.
std::string WithoutCoding(std::string_view list, std::string_view coding) {
  std::string out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = TrimSpace(list.substr(0, comma));
    if (!item.empty() && !EqualFold(item, coding)) out += (out.empty() ? "" : ",") + std::string(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

ObjectMeta MetaOfRequest(http::Context& c) {
  ObjectMeta meta;
  for (const auto& h : c.Req().headers) {
    const std::string name = AsciiLower(h.name);
    if (name.size() > kUserPrefix.size() && name.starts_with(kUserPrefix)) meta.user.emplace_back(name, h.value);
  }
  for (const std::string_view name : kStoredHeaders) {
    std::string value(c.Header(name));
    // aws-chunked tells how this request's body travels, not what the object is.
    if (name == "Content-Encoding") value = WithoutCoding(value, "aws-chunked");
    if (!value.empty()) meta.headers.emplace_back(std::string(name), std::move(value));
  }
  return meta;
}

std::string EncodeMeta(const ObjectMeta& meta) {
  if (meta.user.empty() && meta.headers.empty() && meta.etag.empty()) return {};
  boost::json::object o;
  if (!meta.user.empty()) o["user"] = Pairs(meta.user);
  if (!meta.headers.empty()) o["headers"] = Pairs(meta.headers);
  if (!meta.etag.empty()) o["etag"] = meta.etag;
  return boost::json::serialize(o);
}

ObjectMeta DecodeMeta(std::string_view text) {
  ObjectMeta meta;
  if (text.empty()) return meta;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return meta;
  const auto& o = v.as_object();
  meta.user = Pairs(o.if_contains("user"));
  meta.headers = Pairs(o.if_contains("headers"));
  if (const auto* etag = o.if_contains("etag"); etag != nullptr && etag->is_string())
    meta.etag = std::string(etag->as_string());
  return meta;
}

std::string ETagOf(const File& file, const ObjectMeta& meta) {
  return "\"" + (meta.etag.empty() ? file.MD5 : meta.etag) + "\"";
}

}  // namespace corvessa::s3
