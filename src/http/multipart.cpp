#include "http/multipart.hpp"

#include <algorithm>
#include <utility>

#include "utils/text.hpp"

namespace corvessa::http {

namespace {

constexpr std::size_t kMaxBoundaryLength = 70;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::ranges::all_of(s, IsTokenChar); }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

struct Param {
  std::string name;  // lower case
  std::string value;
};

// A header value of the shape `type *(";" name "=" value)`, such as a Content-Type or a Content-Disposition.
struct ParameterisedValue {
  std::string type;  // lower case
  std::vector<Param> params;
};

// Reads a quoted string that starts at in[0]; leaves `in` after the closing quote. A backslash escapes only
// a quote or a backslash: some browsers send Windows paths in filenames without doubling their backslashes,
// and reading "C:\dir\a.txt" as "C:dira.txt" would lose the separators the upload service strips itself.
std::optional<std::string> ReadQuoted(std::string_view& in) {
  std::string out;
  for (std::size_t i = 1; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '"') {
      in.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < in.size() && (in[i + 1] == '"' || in[i + 1] == '\\')) {
      out += in[++i];
      continue;
    }
    if (IsControl(c) && c != '\t') return std::nullopt;
    out += c;
  }
  return std::nullopt;  // no closing quote
}

// Reads an unquoted value up to the next ';' or blank. More lenient than a strict token, since clients put
// '=', '/' or non-ASCII bytes into unquoted boundaries and names.
std::optional<std::string> ReadBare(std::string_view& in) {
  std::size_t n = 0;
  while (n < in.size() && in[n] != ';' && in[n] != '"' && !IsBlank(in[n]) && !IsControl(in[n])) ++n;
  if (n == 0) return std::nullopt;
  std::string out(in.substr(0, n));
  in.remove_prefix(n);
  return out;
}

// Blanks are allowed around ';' and '=', and empty parameters (";;", a trailing ';') are skipped. A
// repeated parameter is refused: two readers picking different copies is how ambiguities get exploited.
std::optional<ParameterisedValue> ParseParameterised(std::string_view v) {
  ParameterisedValue out;
  const std::size_t semi = v.find(';');
  const std::string_view type = Trim(v.substr(0, semi));
  if (type.empty() || !std::ranges::all_of(type, [](char c) { return IsTokenChar(c) || c == '/'; })) {
    return std::nullopt;
  }
  out.type = AsciiLower(type);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  while (true) {
    rest = TrimLeft(rest);
    if (rest.empty()) break;
    if (rest.front() == ';') {
      rest.remove_prefix(1);
      continue;
    }
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = Trim(rest.substr(0, eq));
    if (!IsToken(name)) return std::nullopt;
    rest = TrimLeft(rest.substr(eq + 1));
    std::optional<std::string> value = (!rest.empty() && rest.front() == '"') ? ReadQuoted(rest) : ReadBare(rest);
    if (!value) return std::nullopt;
    rest = TrimLeft(rest);
    if (!rest.empty() && rest.front() != ';') return std::nullopt;
    std::string lowered = AsciiLower(name);
    if (std::ranges::any_of(out.params, [&](const Param& p) { return p.name == lowered; })) return std::nullopt;
    out.params.push_back({std::move(lowered), std::move(*value)});
  }
  return out;
}

const std::string* FindParam(const ParameterisedValue& v, std::string_view name) {
  for (const auto& p : v.params) {
    if (p.name == name) return &p.value;
  }
  return nullptr;
}

Error Malformed() { return MakeError("multipart: malformed part header"); }

// Browsers cannot put a quote or a line break into a quoted filename, so they send them as %22, %0D and
// %0A (the HTML form encoding); every other byte, '%' included, is sent as it is.
std::string DecodeFormFilename(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      const std::string code = AsciiLower(in.substr(i + 1, 2));
      const char decoded = code == "22" ? '"' : code == "0d" ? '\r' : code == "0a" ? '\n' : '\0';
      if (decoded != '\0') {
        out += decoded;
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// An RFC 8187 extended value (charset'language'percent-encoded) in UTF-8; Latin-1 is converted. Nothing
// for another charset or a broken escape.
std::optional<std::string> DecodeExtValue(std::string_view in) {
  const std::size_t q1 = in.find('\'');
  const std::size_t q2 = q1 == std::string_view::npos ? q1 : in.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = AsciiLower(in.substr(0, q1));
  const bool latin1 = charset == "iso-8859-1";
  if (charset != "utf-8" && !latin1) return std::nullopt;
  std::string out;
  for (std::size_t i = q2 + 1; i < in.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(in[i]);
    if (byte == '%') {
      if (i + 2 >= in.size() || HexValue(in[i + 1]) < 0 || HexValue(in[i + 2]) < 0) return std::nullopt;
      byte = static_cast<unsigned char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
      i += 2;
    }
    if (latin1 && byte >= 0x80) {
      out += static_cast<char>(0xc0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3f));
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

// `block` holds the header lines, each ending in CRLF, without the empty line that closes the block.
Result<PartHeader> ParsePartHeader(std::string_view block) {
  std::vector<std::pair<std::string_view, std::string>> fields;
  while (!block.empty()) {
    const std::size_t eol = block.find("\r\n");
    const std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    if (line.empty() || line.find_first_of("\r\n") != std::string_view::npos) return Err(Malformed());
    if (IsBlank(line.front())) {  // a folded continuation of the previous line
      if (fields.empty()) return Err(Malformed());
      std::string& value = fields.back().second;
      value = std::string(Trim(value + ' ' + std::string(Trim(line))));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return Err(Malformed());
    fields.emplace_back(line.substr(0, colon), std::string(Trim(line.substr(colon + 1))));
  }

  const std::string* disposition = nullptr;
  const std::string* contentType = nullptr;
  for (const auto& [name, value] : fields) {
    const std::string** slot = EqualFold(name, "Content-Disposition") ? &disposition
                               : EqualFold(name, "Content-Type")      ? &contentType
                                                                         : nullptr;
    if (slot == nullptr) continue;  // other headers carry nothing a form part needs
    if (*slot != nullptr) return Err(Malformed());
    *slot = &value;
  }
  if (disposition == nullptr) return Err("multipart: part without Content-Disposition");

  const auto parsed = ParseParameterised(*disposition);
  if (!parsed) return Err(Malformed());
  if (parsed->type != "form-data") return Err("multipart: part is not form-data");
  const std::string* name = FindParam(*parsed, "name");
  if (name == nullptr || name->empty()) return Err("multipart: part without name");

  PartHeader h;
  h.name = *name;
  // Form submissions put the file's name, in UTF-8, into filename itself; filename* is read only when it
  // is the one name a client gave (one that cannot be read still makes the part a file).
  if (const std::string* filename = FindParam(*parsed, "filename")) {
    h.filename = DecodeFormFilename(*filename);
  } else if (const std::string* extended = FindParam(*parsed, "filename*")) {
    h.filename = DecodeExtValue(*extended).value_or("");
  }
  if (contentType != nullptr) h.contentType = *contentType;
  return h;
}

}  // namespace

Result<std::string> BoundaryOf(std::string_view contentType) {
  if (!EqualFold(Trim(contentType.substr(0, contentType.find(';'))), "multipart/form-data")) {
    return Err("multipart: not a multipart/form-data body");
  }
  const auto parsed = ParseParameterised(contentType);
  if (!parsed) return Err("multipart: malformed Content-Type");
  const std::string* boundary = FindParam(*parsed, "boundary");
  if (boundary == nullptr) return Err("multipart: missing boundary");
  // Control characters are refused so that CR occurs in a delimiter only at its start.
  if (boundary->empty() || boundary->size() > kMaxBoundaryLength || std::ranges::any_of(*boundary, IsControl)) {
    return Err("multipart: invalid boundary");
  }
  return *boundary;
}

MultipartParser::MultipartParser(std::string boundary, MultipartSink& sink, MultipartLimits limits)
    : delimiter_("\r\n--" + boundary), sink_(sink), limits_(limits) {
  // The first delimiter may open the body without a line break before it: behave as if one came first.
  pending_ = "\r\n";
}

bool MultipartParser::Done() const { return state_ == State::Done; }

Status MultipartParser::Feed(std::string_view chunk) {
  if (failure_) return Err(*failure_);
  while (!chunk.empty() && state_ != State::Done) {
    if (auto st = Step(chunk); !st) {
      failure_ = st.error();
      return st;
    }
  }
  return {};
}

Status MultipartParser::Finish() {
  if (failure_) return Err(*failure_);
  if (state_ != State::Done) {
    failure_ = MakeError("multipart: missing closing boundary");
    return Err(*failure_);
  }
  return {};
}

Status MultipartParser::Step(std::string_view& in) {
  switch (state_) {
    case State::Preamble:
    case State::Body:
      return ScanContent(in);
    case State::Headers:
      return ReadHeaders(in);
    case State::Done:
      in = {};
      return {};
    default:
      return ReadDelimiterTail(in);
  }
}

Status MultipartParser::Emit(std::string_view bytes) {
  if (state_ != State::Body || bytes.empty()) return {};
  return sink_.OnPartData(bytes);
}

// Passes content on up to the next delimiter. A chunk may end inside a delimiter, so its last bytes wait in
// `pending_` while they still could begin one: never more than the delimiter's length.
Status MultipartParser::ScanContent(std::string_view& in) {
  const std::string_view delim = delimiter_;

  while (!pending_.empty()) {
    const std::size_t need = delim.size() - pending_.size();
    const std::size_t take = std::min(need, in.size());
    if (delim.substr(pending_.size(), take) == in.substr(0, take)) {
      if (take < need) {  // still a possible delimiter, and the chunk is used up
        pending_.append(in);
        in = {};
        return {};
      }
      pending_.clear();
      in.remove_prefix(take);
      state_ = State::AfterBoundary;
      return {};
    }
    // Not a delimiter after all: release the bytes before the next place where one could still begin.
    const std::string_view held = pending_;
    std::size_t keep = 1;
    while (keep < held.size() && !delim.starts_with(held.substr(keep))) ++keep;
    if (auto st = Emit(held.substr(0, keep)); !st) return st;
    pending_.erase(0, keep);
  }

  const std::size_t at = in.find(delim);
  if (at != std::string_view::npos) {
    if (auto st = Emit(in.substr(0, at)); !st) return st;
    in.remove_prefix(at + delim.size());
    state_ = State::AfterBoundary;
    return {};
  }
  // Keep the longest tail that is the start of a delimiter.
  std::size_t tail = in.size() >= delim.size() ? in.size() - delim.size() + 1 : 0;
  while (tail < in.size() && !delim.starts_with(in.substr(tail))) {
    tail = in.find(delim.front(), tail + 1);
    if (tail == std::string_view::npos) tail = in.size();
  }
  if (auto st = Emit(in.substr(0, tail)); !st) return st;
  pending_.assign(in.substr(tail));
  in = {};
  return {};
}

// After "--" boundary comes either "--", closing the body, or optional blanks and CRLF, opening a part.
Status MultipartParser::ReadDelimiterTail(std::string_view& in) {
  const char c = in.front();
  in.remove_prefix(1);
  switch (state_) {
    case State::AfterBoundary:
      if (c == '-') {
        state_ = State::CloseDash;
        return {};
      }
      [[fallthrough]];
    case State::Padding:
      if (IsBlank(c)) {
        state_ = State::Padding;
        return {};
      }
      if (c == '\r') {
        state_ = State::LineFeed;
        return {};
      }
      break;
    case State::CloseDash:
      if (c == '-') return EndPart(State::Done);
      break;
    case State::LineFeed:
      if (c == '\n') return EndPart(State::Headers);
      break;
    default:
      break;
  }
  return Err("multipart: malformed boundary line");
}

Status MultipartParser::EndPart(State next) {
  if (partOpen_) {
    partOpen_ = false;
    if (auto st = sink_.OnPartEnd(); !st) return st;
  }
  if (next == State::Headers && parts_ >= limits_.maxParts) return Err("multipart: too many parts");
  state_ = next;
  return {};
}

// Gathers the header block up to the empty line that ends it, at most the limit plus that final CRLF.
Status MultipartParser::ReadHeaders(std::string_view& in) {
  const std::size_t cap = limits_.maxHeaderBytes + 2;
  const std::size_t before = header_.size();
  const std::size_t take = std::min(in.size(), cap - before);
  header_.append(in.substr(0, take));

  std::size_t end = std::string::npos;
  if (header_.starts_with("\r\n")) {
    end = 2;  // no header lines at all
  } else if (const std::size_t at = header_.find("\r\n\r\n", before >= 3 ? before - 3 : 0); at != std::string::npos) {
    end = at + 4;
  }
  if (end == std::string::npos) {
    if (header_.size() >= cap) return Err("multipart: part header too large");
    in.remove_prefix(take);
    return {};
  }
  in.remove_prefix(end - before);

  auto header = ParsePartHeader(std::string_view(header_).substr(0, end - 2));
  header_.clear();
  if (!header) return Err(header.error());
  ++parts_;
  state_ = State::Body;
  if (auto st = sink_.OnPartBegin(*header); !st) return st;
  partOpen_ = true;
  return {};
}

FormCollector::FormCollector(MultipartSink& files, std::size_t maxFieldBytes)
    : files_(files), maxFieldBytes_(maxFieldBytes) {}

Status FormCollector::Count(std::size_t bytes) {
  if (bytes > maxFieldBytes_ - fieldBytes_) return Err("multipart: form fields too large");
  fieldBytes_ += bytes;
  return {};
}

Status FormCollector::OnPartBegin(const PartHeader& h) {
  inFile_ = h.filename.has_value();
  if (inFile_) return files_.OnPartBegin(h);
  if (auto st = Count(h.name.size()); !st) return st;
  fields_.push_back({h.name, {}});
  return {};
}

Status FormCollector::OnPartData(std::string_view chunk) {
  if (inFile_) return files_.OnPartData(chunk);
  if (auto st = Count(chunk.size()); !st) return st;
  fields_.back().value.append(chunk);
  return {};
}

Status FormCollector::OnPartEnd() {
  if (inFile_) {
    inFile_ = false;
    return files_.OnPartEnd();
  }
  return {};
}

std::optional<std::string_view> FormCollector::Value(std::string_view name) const {
  for (const auto& f : fields_) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

}  // namespace corvessa::http
