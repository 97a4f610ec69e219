#pragma once
// File content as HTTP answers: the one place where conditional requests (If-Match, If-None-Match,
// If-Modified-Since, If-Unmodified-Since, If-Range), byte ranges and content types are settled for
// downloads, temporary links and the web front-end. Bodies are streamed from the open file in pieces.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"
#include "utils/reader.hpp"

namespace corvessa::http {

// One requested byte range, already fitted to the content's size.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// What is known of the content behind an open file.
struct ContentInfo {
  std::string name;          // the file's name; its extension gives the content type
  std::int64_t modTime = 0;  // unix seconds; 0 = unknown: no Last-Modified, date conditions are ignored
  std::uint64_t size = 0;
  // Sent as is when set. When empty, a Content-Type the caller already put on the answer is kept; without
  // one, the type comes from the name's extension, else from the first 512 bytes of the content.
  std::string contentType;
  std::string etag;  // sent and compared when set, quoted: "\"abc\"" or "W/\"abc\""
  // Set: the answer carries exactly these bytes (within the content), as 206 with Content-Range, and the
  // Range header is not read; an empty piece gives 200 with an empty body, one past the end the whole
  // content. For a piece the caller names itself, one part of a stored object say.
  std::optional<ByteRange> piece;
};

enum class RangeError {
  Invalid,        // not a byte-range header we can read: the header is ignored
  Unsatisfiable,  // no range overlaps the content: 416
};

// Reads a Range header against the content's size. An empty header gives no ranges. Ranges are kept in
// the order asked, overlapping ones included; ranges starting at or past the end are dropped, and when
// nothing else remains the request is unsatisfiable. Suffix ranges ("-500") take the last bytes, at most
// the whole content; a suffix of zero bytes overlaps nothing.
std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header, std::uint64_t size);

// The most ranges one answer is cut into; a request for more gets the whole content.
inline constexpr std::size_t kMaxRanges = 32;

// Merges ranges that overlap or touch into one, in ascending order; when no two of them meet, they stay
// in the order asked.
std::vector<ByteRange> CoalesceRanges(std::vector<ByteRange> ranges);

// What an answer that carries content is about to send: its first byte (the lowest of its ranges, 0 for
// the whole content) and the length of its body.
struct ContentPlan {
  std::uint64_t firstByte = 0;
  std::uint64_t length = 0;
};

// Asked once the answer is known to carry content (200 or 206 to a GET), before anything is sent. False
// when the gate has answered the request itself (a refusal); the content is then not sent.
using ContentGate = std::function<bool(Context&, const ContentPlan&)>;

// Asked for each refusal of a conditional or ranged request (304, 412, 416) once the engine has set the
// headers that belong to it, before any body is written. True when the hook has answered in its own words
// (a door with an error format of its own); false leaves the engine's answer.
using ContentRefusal = std::function<bool(Context&, int status)>;

// What a caller of ServeContent may add to the rules below.
struct ContentHooks {
  ContentGate gate;
  ContentRefusal refuse;
  // A readable Range header on empty content is unsatisfiable (416) rather than ignored: no byte of it
  // can be cut.
  bool emptyRangesUnsatisfiable = false;
};

// Answers the request with `content`, which it keeps until the body has been produced, the answer is
// dropped, or at once when no body is sent.
//
//  - Preconditions in this order: If-Match, else If-Unmodified-Since (failing: 412); If-None-Match
//    (matching: 304 for GET and HEAD, 412 for other methods), else If-Modified-Since (GET and HEAD only:
//    304). If-Range on GET and HEAD: an entity tag must match strongly, a date exactly; otherwise the
//    Range header is ignored.
//  - A readable Range header: ranges adding up to more than the content give the whole content; otherwise
//    they are coalesced, and more than kMaxRanges give the whole content, one gives 206 with
//    Content-Range, several give 206 with a multipart/byteranges body; no overlap gives 416 with
//    "Content-Range: bytes */size". Empty content ignores ranges unless `hooks.emptyRangesUnsatisfiable`.
//  - 304 carries no Content-Type or Content-Length, and no Last-Modified when an ETag is sent.
//  - HEAD: the status and headers a GET would get; the answer is marked head-only and keeps its producer
//    (for the length), which is never pulled.
//  - Content-Length is always set, to the exact length of the body produced.
//  - `hooks.gate`, when given, sees the plan of a 200 or 206 answer to GET; 304, 412, 416 and HEAD never
//    reach it. `hooks.refuse`, when given, may word 304, 412 and 416 itself.
void ServeContent(Context& c, std::unique_ptr<ContentReader> content, const ContentInfo& info,
                  const ContentHooks& hooks = {});

// Serves a regular file (its modification time as Last-Modified). False, with nothing answered, when
// the file is missing, is not a regular file or cannot be opened.
bool ServeFile(Context& c, const std::string& path);

// Serves `relative` (a decoded request path below some URL prefix) from inside the folder `root`.
// Nothing outside root is ever served: ".." segments, backslashes and NUL bytes are refused, and so is
// any path whose symbolic links resolve to a place outside root. Folders are not listed. False, with
// nothing answered, when the path is refused or names no regular file.
bool ServeFromRoot(Context& c, const std::string& root, std::string_view relative);

}  // namespace corvessa::http
