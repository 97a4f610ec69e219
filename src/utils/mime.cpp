#include "utils/mime.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include <magic.h>

#include "utils/text.hpp"

namespace corvessa::inline utils {
namespace {

constexpr const char* kMimeTypesFile = "/etc/mime.types";
constexpr std::string_view kUtf8 = "; charset=utf-8";

// Browsers need the character set of text, and everything this server sends as text is UTF-8. Scripts
// go out under their current registered name whatever older tables call them.
std::string Normalised(std::string type) {
  if (type == "application/javascript" || type == "application/x-javascript") type = "text/javascript";
  if (type.starts_with("text/") && type.find(';') == std::string::npos) type += kUtf8;
  return type;
}

using TypeTable = std::unordered_map<std::string, std::string>;  // lower-case extension without dot -> type

// Used for what the system table lacks (or when it is missing altogether): the types a web front-end and
// common downloads need.
void AddBuiltIn(TypeTable& table) {
  static constexpr std::pair<const char*, const char*> kBuiltIn[] = {
      {"html", "text/html"},        {"htm", "text/html"},          {"css", "text/css"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},    {"json", "application/json"},
      {"map", "application/json"},  {"svg", "image/svg+xml"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"webp", "image/webp"},       {"avif", "image/avif"},        {"ico", "image/vnd.microsoft.icon"},
      {"txt", "text/plain"},        {"md", "text/markdown"},       {"csv", "text/csv"},
      {"pdf", "application/pdf"},   {"zip", "application/zip"},    {"gz", "application/gzip"},
      {"tar", "application/x-tar"}, {"wasm", "application/wasm"},  {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},           {"otf", "font/otf"},
      {"xml", "text/xml"},          {"mp4", "video/mp4"},          {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},          {"ogg", "audio/ogg"},
  };
  for (const auto& [ext, type] : kBuiltIn) table.try_emplace(ext, Normalised(type));
}

// Lines of "type ext ext ..."; "#" starts a comment. A later line wins for an extension named twice.
void AddSystemFile(TypeTable& table) {
  std::ifstream in(kMimeTypesFile);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type, ext;
    if (!(fields >> type) || type.starts_with('#') || type.find('/') == std::string::npos) continue;
    const std::string normalised = Normalised(AsciiLower(type));
    while (fields >> ext && !ext.starts_with('#')) table[AsciiLower(ext)] = normalised;
  }
}

const TypeTable& Types() {
  static const TypeTable table = [] {
    TypeTable t;
    AddSystemFile(t);
    AddBuiltIn(t);
    return t;
  }();
  return table;
}

// The extension of the last path element, without its dot; empty when there is none.
std::string_view ExtensionOf(std::string_view filename) {
  const auto slash = filename.find_last_of('/');
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  const auto dot = filename.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : filename.substr(dot + 1);
}

// One libmagic handle for the process: loading its database is costly and sniffing is rare, so callers
// take turns.
class Sniffer {
 public:
  Sniffer() : cookie_(magic_open(MAGIC_MIME_TYPE | MAGIC_MIME_ENCODING | MAGIC_ERROR)) {
    if (cookie_ != nullptr && magic_load(cookie_, nullptr) != 0) {
      magic_close(cookie_);
      cookie_ = nullptr;
    }
  }
  ~Sniffer() {
    if (cookie_ != nullptr) magic_close(cookie_);
  }
  Sniffer(const Sniffer&) = delete;
  Sniffer& operator=(const Sniffer&) = delete;

  std::string Sniff(std::string_view head) {
    std::lock_guard lock(mu_);
    if (cookie_ == nullptr) return {};
    const char* found = magic_buffer(cookie_, head.data(), head.size());
    return found != nullptr ? std::string(found) : std::string();
  }

 private:
  std::mutex mu_;
  magic_t cookie_;
};

}  // namespace

std::string ContentTypeByExtension(std::string_view filename) {
  const std::string_view ext = ExtensionOf(filename);
  if (ext.empty()) return {};
  const auto& table = Types();
  const auto it = table.find(AsciiLower(ext));
  return it == table.end() ? std::string() : it->second;
}

std::string SniffContentType(std::string_view head) {
  static constexpr std::string_view kUnknown = "application/octet-stream";
  // Nothing to recognise: an empty file shows as empty text rather than as an odd "x-empty" type.
  if (head.empty()) return std::string("text/plain") + std::string(kUtf8);
  static Sniffer sniffer;
  std::string type = sniffer.Sniff(head.substr(0, kSniffLength));
  // "charset=binary" is no character set a client knows; binary types go out bare.
  static constexpr std::string_view kBinary = "; charset=binary";
  if (type.ends_with(kBinary)) type.resize(type.size() - kBinary.size());
  if (type.empty() || type.find('/') == std::string::npos) return std::string(kUnknown);
  return type;
}

namespace {

bool IsTokenChar(char ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

// Takes a token off the front of s; false when there is none.
bool TakeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  s.remove_prefix(n);
  return n > 0;
}

// Takes a quoted-string off the front of s; false when s does not start with a whole one.
bool TakeQuoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const auto ch = static_cast<unsigned char>(s[i]);
    if (ch == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (ch == '\\') {
      if (++i == s.size()) return false;
      const auto next = static_cast<unsigned char>(s[i]);
      if (next != '\t' && (next < 0x20 || next > 0x7e)) return false;
    } else if (ch != '\t' && (ch < 0x20 || ch > 0x7e)) {
      return false;
    }
  }
  return false;
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

}  // namespace

bool IsMediaType(std::string_view s) {
  if (!TakeToken(s) || s.empty() || s.front() != '/') return false;
  s.remove_prefix(1);
  if (!TakeToken(s)) return false;
  for (;;) {
    SkipBlanks(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    SkipBlanks(s);
    if (s.empty() || s.front() == ';') continue;
    if (!TakeToken(s) || s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    if (!TakeToken(s) && !TakeQuoted(s)) return false;
  }
}

}  // namespace corvessa::inline utils
