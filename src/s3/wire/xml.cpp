#include "s3/wire/xml.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "s3/wire/sigv4.hpp"
#include "utils/text.hpp"

namespace corvessa::s3::xml {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether the well-formed UTF-8 character of `len` bytes at text[i] is one XML 1.0 can hold at all.
// Surrogates and values beyond U+10FFFF are not well-formed UTF-8, so only controls and the two
// non-characters U+FFFE and U+FFFF remain to refuse.
bool IsXMLChar(std::string_view text, std::size_t i, std::size_t len) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (len == 1) return b >= 0x20 || b == '\t' || b == '\n' || b == '\r';
  if (len == 3 && b == 0xEF && static_cast<unsigned char>(text[i + 1]) == 0xBF) {
    const auto last = static_cast<unsigned char>(text[i + 2]);
    return last != 0xBE && last != 0xBF;
  }
  return true;
}

bool IsXMLCodePoint(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Text XML can carry: what it cannot hold becomes U+FFFD.
std::string Writable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = UTF8CharLength(text, i);
    if (len == 0 || !IsXMLChar(text, i, len)) {
      out += kReplacement;
      i += len == 0 ? 1 : len;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

void Declare(pugi::xml_document& doc) {
  pugi::xml_node decl = doc.prepend_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
}

struct StringWriter final : pugi::xml_writer {
  std::string out;
  void write(const void* data, std::size_t size) override { out.append(static_cast<const char*>(data), size); }
};

S3Error Malformed() { return errors::MalformedXML(); }

// The parser leaves an unknown entity such as &x; in the text as it stands and expands a character
// reference into any code point, &#0; included, and a key holding a NUL would read back cut short. So every
// "&" must begin one of the five predefined entities or a reference to a character XML holds. Text in CDATA
// sections, comments and processing instructions holds no references and is passed over.
bool ReferencesAreSound(std::string_view body) {
  constexpr std::pair<std::string_view, std::string_view> kOpaque[] = {
      {"<![CDATA[", "]]>"}, {"<!--", "-->"}, {"<?", "?>"}};
  constexpr std::string_view kEntities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
  for (std::size_t i = 0; i < body.size(); ++i) {
    const std::string_view rest = body.substr(i);
    if (body[i] == '<') {
      for (const auto& [open, close] : kOpaque) {
        if (rest.starts_with(open)) {
          const auto end = body.find(close, i + open.size());
          if (end == std::string_view::npos) return true;  // unterminated: the parser refuses it
          i = end + close.size() - 1;
          break;
        }
      }
      continue;
    }
    if (body[i] != '&') continue;
    if (!rest.starts_with("&#")) {
      const auto* known = std::find_if(std::begin(kEntities), std::end(kEntities),
                                       [&](std::string_view e) { return rest.starts_with(e); });
      if (known == std::end(kEntities)) return false;
      i += known->size() - 1;
      continue;
    }
    std::size_t at = i + 2;
    int base = 10;
    if (at < body.size() && body[at] == 'x') {
      base = 16;
      ++at;
    }
    // A reference is short; looking no further keeps a body full of "&#" from costing quadratic time.
    const auto semi = body.substr(0, at + 16).find(';', at);
    if (semi == std::string_view::npos || semi == at) return false;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(body.data() + at, body.data() + semi, value, base);
    if (ec != std::errc() || end != body.data() + semi || !IsXMLCodePoint(value)) return false;
    i = semi;
  }
  return true;
}

std::string_view LocalName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The body as a document with its one root element, on the terms written in the header.
S3Result<pugi::xml_node> Load(pugi::xml_document& doc, std::string_view body, std::size_t maxBytes) {
  if (body.size() > maxBytes) return Fail("MaxMessageLengthExceeded", 400, "Your request was too big.");
  for (std::size_t i = 0; i < body.size();) {
    const std::size_t len = UTF8CharLength(body, i);
    if (len == 0 || !IsXMLChar(body, i, len)) return std::unexpected(Malformed());
    i += len;
  }
  if (!ReferencesAreSound(body)) return std::unexpected(Malformed());
  // White space is kept in text, since keys may be nothing else; the document type is parsed only to
  // be refused; as a fragment, text outside the root element is kept where it can be seen and refused.
  constexpr unsigned kOptions =
      pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype | pugi::parse_fragment;
  if (!doc.load_buffer(body.data(), body.size(), kOptions, pugi::encoding_utf8))
    return std::unexpected(Malformed());
  pugi::xml_node root;
  for (pugi::xml_node n : doc.children()) {
    switch (n.type()) {
      case pugi::node_element:
        if (root) return std::unexpected(Malformed());
        root = n;
        break;
      case pugi::node_pcdata:
        if (!TrimSpace(n.value()).empty()) return std::unexpected(Malformed());
        break;
      case pugi::node_declaration:
      case pugi::node_pi:
      case pugi::node_comment:
        break;
      default:  // a document type, or text outside the root
        return std::unexpected(Malformed());
    }
  }
  if (!root) return std::unexpected(Malformed());
  return root;
}

// The text of an element that holds nothing but text (CDATA sections included), exactly as written.
S3Result<std::string> TextOf(const pugi::xml_node& el) {
  std::string out;
  for (pugi::xml_node n : el.children()) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
    else if (n.type() == pugi::node_element) return std::unexpected(Malformed());
  }
  return out;
}

// The one child element called `name`: nullopt when there is none, MalformedXML when there are more.
S3Result<std::optional<std::string>> OnlyChild(const pugi::xml_node& parent, std::string_view name) {
  std::optional<std::string> found;
  for (pugi::xml_node n : parent.children()) {
    if (n.type() != pugi::node_element || LocalName(n) != name) continue;
    if (found) return std::unexpected(Malformed());
    auto text = TextOf(n);
    if (!text) return std::unexpected(text.error());
    found = std::move(*text);
  }
  return found;
}

S3Result<std::string> RequiredChild(const pugi::xml_node& parent, std::string_view name) {
  auto found = OnlyChild(parent, name);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(Malformed());
  return std::move(**found);
}

// The element children of `parent` called `name`, in document order.
template <class Fn>
S3Result<std::size_t> EachChild(const pugi::xml_node& parent, std::string_view name, std::size_t max, Fn&& fn) {
  std::size_t count = 0;
  for (pugi::xml_node n : parent.children()) {
    if (n.type() != pugi::node_element || LocalName(n) != name) continue;
    if (++count > max) return std::unexpected(Malformed());
    if (auto st = fn(n); !st) return std::unexpected(st.error());
  }
  if (count == 0) return std::unexpected(Malformed());
  return count;
}

S3Result<bool> ParseBool(std::string_view text) {
  text = TrimSpace(text);
  if (EqualFold(text, "true") || text == "1") return true;
  if (EqualFold(text, "false") || text == "0") return false;
  return std::unexpected(Malformed());
}

}  // namespace

pugi::xml_node Root(pugi::xml_document& doc, std::string_view name) {
  Declare(doc);
  pugi::xml_node root = doc.append_child(std::string(name).c_str());
  root.append_attribute("xmlns") = std::string(kNamespace).c_str();
  return root;
}

pugi::xml_node Add(pugi::xml_node parent, std::string_view name, std::string_view text) {
  pugi::xml_node el = parent.append_child(std::string(name).c_str());
  if (!text.empty()) el.append_child(pugi::node_pcdata).set_value(Writable(text).c_str());
  return el;
}

std::string Serialize(const pugi::xml_document& doc) {
  StringWriter w;
  doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(w.out);
}

std::string ErrorBody(const S3Error& error, std::string_view resource, std::string_view requestId) {
  pugi::xml_document doc;
  Declare(doc);
  pugi::xml_node root = doc.append_child("Error");
  Add(root, "Code", error.code);
  Add(root, "Message", error.message);
  Add(root, "Resource", resource);
  Add(root, "RequestId", requestId);
  return Serialize(doc);
}

bool Literal(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = UTF8CharLength(text, i);
    if (len == 0 || !IsXMLChar(text, i, len) || text[i] == '\r') return false;
    i += len;
  }
  return true;
}

std::string URLEncoded(std::string_view key) { return UriEncode(key, true); }

S3Result<DeleteRequest> ParseDelete(std::string_view body) {
  pugi::xml_document doc;
  auto root = Load(doc, body, kMaxDeleteBody);
  if (!root) return std::unexpected(root.error());
  if (LocalName(*root) != "Delete") return std::unexpected(Malformed());

  DeleteRequest req;
  auto quiet = OnlyChild(*root, "Quiet");
  if (!quiet) return std::unexpected(quiet.error());
  if (*quiet) {
    auto flag = ParseBool(**quiet);
    if (!flag) return std::unexpected(flag.error());
    req.quiet = *flag;
  }
  auto objects = EachChild(*root, "Object", kMaxDeleteObjects, [&](const pugi::xml_node& obj) -> S3Result<void> {
    auto key = RequiredChild(obj, "Key");
    if (!key) return std::unexpected(key.error());
    if (key->empty()) return std::unexpected(Malformed());
    auto version = OnlyChild(obj, "VersionId");
    if (!version) return std::unexpected(version.error());
    req.objects.push_back({std::move(*key), std::move(*version)});
    return {};
  });
  if (!objects) return std::unexpected(objects.error());
  return req;
}

S3Result<std::vector<CompletedPart>> ParseCompleteMultipart(std::string_view body) {
  pugi::xml_document doc;
  auto root = Load(doc, body, kMaxCompleteBody);
  if (!root) return std::unexpected(root.error());
  if (LocalName(*root) != "CompleteMultipartUpload") return std::unexpected(Malformed());

  std::vector<CompletedPart> parts;
  auto count = EachChild(*root, "Part", kMaxPartNumber, [&](const pugi::xml_node& part) -> S3Result<void> {
    auto number = RequiredChild(part, "PartNumber");
    if (!number) return std::unexpected(number.error());
    auto etag = RequiredChild(part, "ETag");
    if (!etag) return std::unexpected(etag.error());
    const auto n = ParseUint64(TrimSpace(*number));
    if (!n) return std::unexpected(Malformed());
    if (*n < 1 || *n > static_cast<std::uint64_t>(kMaxPartNumber))
      return Fail("InvalidArgument", 400, "Part number must be an integer between 1 and 10000, inclusive");
    parts.push_back({static_cast<int>(*n), std::string(Unquoted(TrimSpace(*etag)))});
    return {};
  });
  if (!count) return std::unexpected(count.error());
  return parts;
}

S3Result<std::string> ParseCreateBucket(std::string_view body) {
  if (body.size() <= kMaxCreateBucketBody && TrimSpace(body).empty()) return std::string();
  pugi::xml_document doc;
  auto root = Load(doc, body, kMaxCreateBucketBody);
  if (!root) return std::unexpected(root.error());
  if (LocalName(*root) != "CreateBucketConfiguration") return std::unexpected(Malformed());
  auto location = OnlyChild(*root, "LocationConstraint");
  if (!location) return std::unexpected(location.error());
  return std::string(TrimSpace(location->value_or("")));
}

}  // namespace corvessa::s3::xml
