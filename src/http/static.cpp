#include "http/static.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <strings.h>

#include <fmt/format.h>

#include "utils/mime.hpp"
#include "utils/security.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace corvessa::http {
namespace {

// Up to `len` bytes at `offset`; fewer only at the end of the content. A failure is worded for the log.
Result<std::size_t> ReadAt(ContentReader& content, char* buf, std::size_t len, std::uint64_t offset) {
  auto got = content.ReadAt(offset, buf, len);
  if (!got) return Err(fmt::format("读取文件失败: {}", got.error().What()));
  return got;
}

// A piece of a body: literal text (the framing of a multipart body) or a span of the file.
struct Segment {
  std::string text;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // of the file span; unused for text
  bool fromFile = false;

  std::uint64_t Size() const { return fromFile ? length : text.size(); }
};

// Produces the segments one after another, reading the file only as the server asks for more.
class ContentProducer : public BodyProducer {
 public:
  ContentProducer(std::unique_ptr<ContentReader> content, std::vector<Segment> segments)
      : content_(std::move(content)), segments_(std::move(segments)) {}

  Result<std::size_t> Read(char* buf, std::size_t cap) override {
    std::size_t filled = 0;
    while (filled < cap && index_ < segments_.size()) {
      const Segment& seg = segments_[index_];
      const std::uint64_t left = seg.Size() - done_;
      if (left == 0) {
        ++index_, done_ = 0;
        continue;
      }
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, cap - filled));
      if (!seg.fromFile) {
        std::memcpy(buf + filled, seg.text.data() + done_, want);
        filled += want, done_ += want;
        continue;
      }
      auto got = ReadAt(*content_, buf + filled, want, seg.offset + done_);
      if (!got || *got == 0) {
        // Hand over what is there; the failure shows again on the next call.
        if (filled > 0) return filled;
        if (!got) return Err(got.error());
        return Err(MakeError("读取文件失败: 文件比预期短"));
      }
      filled += *got, done_ += *got;
    }
    // Nothing more will be read: let the content go now rather than when the answer is dropped.
    if (index_ == segments_.size()) content_.reset();
    return filled;
  }

  // One span of a local file, not yet begun: the kernel may send it. A multipart body keeps to Read, which
  // writes the framing between the spans.
  std::optional<FileSpan> File() const override {
    if (segments_.size() != 1 || !segments_.front().fromFile || index_ != 0 || done_ != 0 || !content_)
      return std::nullopt;
    const int fd = content_->LocalDescriptor();
    if (fd < 0) return std::nullopt;
    return FileSpan{fd, segments_.front().offset};
  }

 private:
  std::unique_ptr<ContentReader> content_;
  std::vector<Segment> segments_;
  std::size_t index_ = 0;
  std::uint64_t done_ = 0;  // bytes of segments_[index_] already produced
};

// ---- headers ----

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool HasResponseHeader(Context& c, std::string_view name) {
  return std::ranges::any_of(c.Res().headers, [&](const HeaderField& h) { return SameName(h.name, name); });
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ---- entity tags ----

// The entity tag at the start of s ("xyz" or W/"xyz") and what follows it; an empty tag when s does not
// start with a well-formed one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimBlanks(s);
  const std::size_t open = s.starts_with("W/") ? 2 : 0;
  if (s.size() < open + 2 || s[open] != '"') return {};
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    const auto ch = static_cast<unsigned char>(s[i]);
    if (ch == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(ch == 0x21 || (ch >= 0x23 && ch <= 0x7e) || ch >= 0x80)) return {};
  }
  return {};
}

bool StrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags ("*" or tags separated by commas); true when `matches` accepts one of them
// or the list is "*". A malformed tag ends the walk.
template <class Match>
bool ListMatches(std::string_view list, std::string_view current, Match matches) {
  for (;;) {
    list = TrimBlanks(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    const auto [tag, rest] = ScanETag(list);
    if (tag.empty()) return false;
    if (matches(tag, current)) return true;
    list = rest;
  }
}

// ---- preconditions ----

enum class Cond { None, True, False };

Cond CheckIfMatch(Context& c) {
  const std::string_view im = c.Header("If-Match");
  if (im.empty()) return Cond::None;
  return ListMatches(im, c.ResponseHeader("ETag"), StrongMatch) ? Cond::True : Cond::False;
}

Cond CheckIfUnmodifiedSince(Context& c, std::int64_t modTime) {
  const std::string_view ius = c.Header("If-Unmodified-Since");
  if (ius.empty() || modTime == 0) return Cond::None;
  const auto t = ParseHTTPDate(ius);
  if (!t) return Cond::None;
  return modTime <= *t ? Cond::True : Cond::False;
}

Cond CheckIfNoneMatch(Context& c) {
  const std::string_view inm = c.Header("If-None-Match");
  if (inm.empty()) return Cond::None;
  return ListMatches(inm, c.ResponseHeader("ETag"), WeakMatch) ? Cond::False : Cond::True;
}

bool IsGetOrHead(Context& c) { return c.Method() == "GET" || c.Method() == "HEAD"; }

Cond CheckIfModifiedSince(Context& c, std::int64_t modTime) {
  if (!IsGetOrHead(c)) return Cond::None;
  const std::string_view ims = c.Header("If-Modified-Since");
  if (ims.empty() || modTime == 0) return Cond::None;
  const auto t = ParseHTTPDate(ims);
  if (!t) return Cond::None;
  return modTime <= *t ? Cond::False : Cond::True;
}

Cond CheckIfRange(Context& c, std::int64_t modTime) {
  if (!IsGetOrHead(c)) return Cond::None;
  const std::string_view ir = c.Header("If-Range");
  if (ir.empty()) return Cond::None;
  if (const auto [tag, rest] = ScanETag(ir); !tag.empty())
    return StrongMatch(tag, c.ResponseHeader("ETag")) ? Cond::True : Cond::False;
  if (modTime == 0) return Cond::False;
  const auto t = ParseHTTPDate(ir);
  return t && *t == modTime ? Cond::True : Cond::False;
}

// An answer without a body. HEAD gets the same status and headers.
void AnswerEmpty(Context& c, int status) {
  if (c.Method() == "HEAD") c.Res().headOnly = true;
  c.Data(status, "", "");
}

// A refusal of the request's conditions or ranges, in the caller's words when its hook takes it.
void Refuse(Context& c, int status, const ContentRefusal& refuse, const std::function<void()>& ownAnswer) {
  if (refuse && refuse(c, status)) return;
  ownAnswer();
}

void AnswerNotModified(Context& c, const ContentRefusal& refuse) {
  // Only what helps a cache update its stored copy: no representation headers, and the date only when
  // there is no entity tag to go by.
  c.RemoveHeader("Content-Type");
  c.RemoveHeader("Content-Length");
  c.RemoveHeader("Content-Encoding");
  if (HasResponseHeader(c, "ETag")) c.RemoveHeader("Last-Modified");
  Refuse(c, 304, refuse, [&] { AnswerEmpty(c, 304); });
}

void AnswerPreconditionFailed(Context& c, const ContentRefusal& refuse) {
  Refuse(c, 412, refuse, [&] { AnswerEmpty(c, 412); });
}

// A short text in place of the content; the headers that described the content no longer apply.
void AnswerError(Context& c, int status, std::string_view text, const ContentRefusal& refuse = {}) {
  for (const char* name : {"Cache-Control", "Content-Encoding", "Content-Length", "ETag", "Last-Modified"})
    c.RemoveHeader(name);
  c.SetHeader("X-Content-Type-Options", "nosniff");
  Refuse(c, status, refuse, [&] {
    if (c.Method() == "HEAD") c.Res().headOnly = true;
    c.Data(status, "text/plain; charset=utf-8", std::string(text) + "\n");
  });
}

// Settles the preconditions. True when they have answered the request; otherwise `range` receives the
// Range header still to honour (empty when none or when If-Range voids it).
bool Preconditions(Context& c, std::int64_t modTime, std::string_view& range, const ContentRefusal& refuse) {
  Cond cond = CheckIfMatch(c);
  if (cond == Cond::None) cond = CheckIfUnmodifiedSince(c, modTime);
  if (cond == Cond::False) {
    AnswerPreconditionFailed(c, refuse);
    return true;
  }
  switch (CheckIfNoneMatch(c)) {
    case Cond::False:
      if (IsGetOrHead(c))
        AnswerNotModified(c, refuse);
      else
        AnswerPreconditionFailed(c, refuse);
      return true;
    case Cond::None:
      if (CheckIfModifiedSince(c, modTime) == Cond::False) {
        AnswerNotModified(c, refuse);
        return true;
      }
      break;
    case Cond::True:
      break;
  }
  range = c.Header("Range");
  if (!range.empty() && CheckIfRange(c, modTime) == Cond::False) range = {};
  return false;
}

// ---- ranges ----

// A whole decimal number of digits only; nullopt when empty, not digits or too large.
std::optional<std::uint64_t> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (v > (static_cast<std::uint64_t>(INT64_MAX) - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::string ContentRange(const ByteRange& r, std::uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// The sum of the lengths, or more than `size` as soon as it exceeds it (so that it cannot wrap around).
bool TotalExceeds(const std::vector<ByteRange>& ranges, std::uint64_t size) {
  std::uint64_t total = 0;
  for (const auto& r : ranges) {
    total += r.length;
    if (total > size) return true;
  }
  return false;
}

// The parts of a multipart/byteranges body: each range's header block, its bytes, then the closing line.
std::vector<Segment> MultipartSegments(const std::vector<ByteRange>& ranges, std::string_view boundary,
                                       std::string_view contentType, std::uint64_t size) {
  std::vector<Segment> segments;
  segments.reserve(ranges.size() * 2 + 1);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& r = ranges[i];
    segments.push_back({fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                                    boundary, ContentRange(r, size), contentType)});
    segments.push_back({{}, r.start, r.length, true});
  }
  segments.push_back({fmt::format("\r\n--{}--\r\n", boundary)});
  return segments;
}

// ---- opening files ----

bool OpenAndServe(Context& c, const std::string& path, std::string name, int extraFlags) {
  ContentInfo info;
  auto content = OpenLocalFile(path, extraFlags, &info.modTime);
  if (!content) return false;
  info.name = std::move(name);
  info.size = (*content)->Size();
  ServeContent(c, std::move(*content), info);
  return true;
}

std::optional<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header, std::uint64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::unexpected(RangeError::Invalid);
  header.remove_prefix(kUnit.size());
  bool outside = false;  // some range lay wholly past the end
  for (;;) {
    const auto comma = header.find(',');
    const std::string_view part = TrimBlanks(header.substr(0, comma));
    if (!part.empty()) {
      const auto dash = part.find('-');
      if (dash == std::string_view::npos) return std::unexpected(RangeError::Invalid);
      const std::string_view first = TrimBlanks(part.substr(0, dash));
      const std::string_view last = TrimBlanks(part.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // The last N bytes.
        const auto n = Number(last);
        if (!n) return std::unexpected(RangeError::Invalid);
        r.length = std::min(*n, size);
        r.start = size - r.length;
      } else {
        const auto start = Number(first);
        if (!start) return std::unexpected(RangeError::Invalid);
        r.start = *start;
        // A start at or past the end overlaps nothing, whatever follows it.
        if (r.start < size) {
          std::uint64_t end = size - 1;
          if (!last.empty()) {
            const auto n = Number(last);
            if (!n || *n < r.start) return std::unexpected(RangeError::Invalid);
            end = std::min(*n, end);
          }
          r.length = end - r.start + 1;
        }
      }
      if (r.length == 0)
        outside = true;
      else
        ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (outside && ranges.empty()) return std::unexpected(RangeError::Unsatisfiable);
  return ranges;
}

std::vector<ByteRange> CoalesceRanges(std::vector<ByteRange> ranges) {
  std::vector<ByteRange> sorted = ranges;
  std::ranges::sort(sorted, {}, &ByteRange::start);
  std::vector<ByteRange> merged;
  for (const ByteRange& r : sorted) {
    // Ranges are fitted to the content, so their ends cannot wrap around.
    if (!merged.empty() && r.start <= merged.back().start + merged.back().length) {
      ByteRange& last = merged.back();
      last.length = std::max(last.start + last.length, r.start + r.length) - last.start;
    } else {
      merged.push_back(r);
    }
  }
  if (merged.size() == ranges.size()) return ranges;
  return merged;
}

void ServeContent(Context& c, std::unique_ptr<ContentReader> content, const ContentInfo& info,
                  const ContentHooks& hooks) {
  if (!info.etag.empty()) c.SetHeader("ETag", info.etag);
  if (!info.contentType.empty()) c.SetHeader("Content-Type", info.contentType);
  if (info.modTime != 0) c.SetHeader("Last-Modified", FormatHTTPDate(info.modTime));

  std::string_view rangeHeader;
  if (Preconditions(c, info.modTime, rangeHeader, hooks.refuse)) return;

  std::string contentType;
  if (HasResponseHeader(c, "Content-Type")) {
    contentType = std::string(c.ResponseHeader("Content-Type"));
  } else {
    contentType = ContentTypeByExtension(info.name);
    if (contentType.empty()) {
      char head[kSniffLength];
      auto got = ReadAt(*content, head, std::min<std::uint64_t>(sizeof head, info.size), 0);
      if (!got) {
        c.AddError(got.error().What());
        AnswerError(c, 500, "文件读取失败");
        return;
      }
      contentType = SniffContentType(std::string_view(head, *got));
    }
    c.SetHeader("Content-Type", contentType);
  }

  const std::uint64_t size = info.size;
  std::vector<ByteRange> ranges;
  // Empty content has nothing to cut: whatever was asked, all of it (nothing) is sent, unless the caller
  // holds a range on it unsatisfiable.
  if (info.piece) {
    if (info.piece->length > 0 && info.piece->start + info.piece->length <= size) ranges.push_back(*info.piece);
  } else if (size > 0 || hooks.emptyRangesUnsatisfiable) {
    auto parsed = ParseRange(rangeHeader, size);
    if (parsed) {
      ranges = std::move(*parsed);
    } else if (parsed.error() == RangeError::Unsatisfiable) {
      c.SetHeader("Content-Range", fmt::format("bytes */{}", size));
      AnswerError(c, 416, "invalid range: failed to overlap", hooks.refuse);
      return;
    }
    // A client asking for more than the content itself, or for many parts (each costs a header block of
    // its own), is broken or hostile and gets the content once; bytes asked twice are sent once.
    if (TotalExceeds(ranges, size)) ranges.clear();
    ranges = CoalesceRanges(std::move(ranges));
    if (ranges.size() > kMaxRanges) ranges.clear();
  }

  int status = 200;
  std::vector<Segment> segments;
  if (ranges.size() == 1) {
    status = 206;
    c.SetHeader("Content-Range", ContentRange(ranges.front(), size));
    segments.push_back({{}, ranges.front().start, ranges.front().length, true});
  } else if (ranges.size() > 1) {
    status = 206;
    const std::string boundary = RandomHex(30);
    segments = MultipartSegments(ranges, boundary, contentType, size);
    c.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  } else if (info.piece && info.piece->length == 0) {
    // A piece of no bytes: nothing to send, and no Content-Range can describe it.
  } else {
    segments.push_back({{}, 0, size, true});
  }
  std::uint64_t length = 0;
  for (const auto& seg : segments) length += seg.Size();

  const bool head = c.Method() == "HEAD";
  if (hooks.gate && !head) {
    ContentPlan plan{ranges.empty() ? 0 : std::ranges::min(ranges, {}, &ByteRange::start).start, length};
    if (!hooks.gate(c, plan)) {
      // The gate's own answer carries none of the content's headers.
      for (const char* name : {"ETag", "Last-Modified", "Content-Range"}) c.RemoveHeader(name);
      return;
    }
  }

  c.SetHeader("Accept-Ranges", "bytes");
  c.SetHeader("Content-Length", std::to_string(length));
  // HEAD keeps the producer too: the answer then announces the very length a GET streams, and the server
  // leaves the body unread.
  if (head) c.Res().headOnly = true;
  c.Stream(status, length, std::make_unique<ContentProducer>(std::move(content), std::move(segments)));
}

bool ServeFile(Context& c, const std::string& path) {
  return OpenAndServe(c, path, std::string(BaseName(path)), 0);
}

bool ServeFromRoot(Context& c, const std::string& root, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos || relative.find('\\') != std::string_view::npos)
    return false;
  for (std::string_view rest = relative;;) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  while (relative.starts_with('/')) relative.remove_prefix(1);
  if (relative.empty() || relative.ends_with('/')) return false;

  const auto realRoot = RealPath(root);
  if (!realRoot) return false;
  const auto target = RealPath(*realRoot + "/" + std::string(relative));
  if (!target) return false;
  // Links may point anywhere; only what resolves to a place below root is served.
  const std::string prefix = realRoot->ends_with('/') ? *realRoot : *realRoot + "/";
  if (!target->starts_with(prefix)) return false;
  return OpenAndServe(c, *target, std::string(BaseName(relative)), O_NOFOLLOW);
}

}  // namespace corvessa::http
