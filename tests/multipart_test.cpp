/*
 * Checks a streaming multipart/form-data parser, the reading of a boundary from a Content-Type
 * value, and a collector that keeps text fields and passes files on. Bodies built by small helpers
 * go through ParseCut, which feeds them piece by piece to a parser writing into a RecordingSink
 * and returns the parts and error text as an Outcome. Outcomes compare by value, so a body fed in
 * pieces can be held against the same body fed whole: how input is split must not show in the
 * result. Tests of failing sinks, buffered bytes and field limits drive the parser directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "http/multipart.hpp"

using namespace corvessa;
using namespace corvessa::http;
using namespace std::string_literals;

namespace {

// One part as a sink saw it; content pieces are joined, since how they are cut depends on the chunks fed.
struct SeenPart {
  std::string name;
  // Unset when the part sent no filename at all, but an empty string when one was sent empty or
  // could not be decoded. The two compare unequal, which is how the tests tell a text field from a
  // file part without a usable name.
  std::optional<std::string> filename;
  // Empty both for a missing Content-Type header and for one with an empty value, as FilePart
  // writes when its type is empty.
  std::string contentType;
  std::string content;
  // Stays false for a part cut short by an error, so a partial part does not compare equal to a
  // finished one with the same bytes.
  bool ended = false;
  bool operator==(const SeenPart&) const = default;
};

// GoogleTest uses this to print a mismatch. Content appears as a byte count since it can be
// binary, so two parts that differ only in bytes of equal length print alike.
std::ostream& operator<<(std::ostream& os, const SeenPart& p) {
  return os << "{" << p.name << ", " << (p.filename ? "\"" + *p.filename + "\"" : "-") << ", " << p.contentType
            << ", " << p.content.size() << " bytes, " << (p.ended ? "ended" : "open") << "}";
}

// Enforces the call order while recording: begin, then data calls with at least one byte each,
// then end, before the next begin. A breach is returned as an error, which then turns up in
// Outcome::error and fails the comparison there, so no test has to check the order itself.
class RecordingSink : public MultipartSink {
 public:
  Status OnPartBegin(const PartHeader& h) override {
    if (!parts.empty() && !parts.back().ended) return Err("begin before end");
    // A new entry starts open and with no content; later data calls append to the last entry,
    // which is why parts must not overlap.
    parts.push_back({h.name, h.filename, h.contentType, {}, false});
    return {};
  }
  Status OnPartData(std::string_view chunk) override {
    if (parts.empty() || parts.back().ended) return Err("data outside a part");
    if (chunk.empty()) return Err("empty data call");
    parts.back().content.append(chunk);
    return {};
  }
  Status OnPartEnd() override {
    if (parts.empty() || parts.back().ended) return Err("end outside a part");
    parts.back().ended = true;
    return {};
  }
  std::vector<SeenPart> parts;
};

// Holds the parts even when parsing failed, so comparing two outcomes also checks that the same
// bytes were delivered before the error.
struct Outcome {
  std::vector<SeenPart> parts;
  std::string error;  // empty when Feed and Finish succeeded
  bool operator==(const Outcome&) const = default;
};

// Feeds `body` cut at the given offsets (ascending), then finishes.
Outcome ParseCut(std::string_view body, const std::string& boundary, const std::vector<std::size_t>& cuts,
                 MultipartLimits limits = {}) {
  RecordingSink sink;
  MultipartParser parser(boundary, sink, limits);
  Outcome out;
  std::size_t from = 0;
  // The body's end is added as the last cut, so an empty list means a single Feed of everything.
  // With a 10-byte body and cuts {3, 3} the pieces are bytes 0 to 2, an empty piece, and bytes 3
  // to 9.
  std::vector<std::size_t> ends = cuts;
  ends.push_back(body.size());
  for (std::size_t to : ends) {
    // Offsets must not decrease: `to - from` is unsigned and would wrap to a huge count, making
    // substr run to the end of the body and feed bytes twice.
    if (auto st = parser.Feed(body.substr(from, to - from)); !st) {
      out.error = st.error().What();
      // A failed parser keeps failing with the same error.
      EXPECT_EQ(parser.Feed("more"s).error().What(), out.error);
      EXPECT_EQ(parser.Finish().error().What(), out.error);
      break;
    }
    from = to;
  }
  // An empty error text stands for success so far. After a failed Feed, Finish was already checked
  // in the loop and must not overwrite the result here.
  if (out.error.empty()) {
    if (auto st = parser.Finish(); !st) {
      out.error = st.error().What();
    } else {
      EXPECT_TRUE(parser.Done());
    }
  }
  // Moved out on failure too; callers compare the parts seen up to the error.
  out.parts = std::move(sink.parts);
  return out;
}

Outcome ParseWhole(std::string_view body, const std::string& boundary, MultipartLimits limits = {}) {
  return ParseCut(body, boundary, {}, limits);
}

// Cuts run from 1 to size - 1 because ParseCut adds the end itself. An empty or one-byte body
// yields no cuts and is fed in one call.
Outcome ParseBytewise(std::string_view body, const std::string& boundary, MultipartLimits limits = {}) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < body.size(); ++i) cuts.push_back(i);
  return ParseCut(body, boundary, cuts, limits);
}

// Every way of cutting the body into one, two and (sampled, fixed seed) several pieces, and one byte at a
// time, must give the same outcome as feeding it whole.
void ExpectSameForAllCuts(std::string_view body, const std::string& boundary, const Outcome& whole,
                          MultipartLimits limits = {}) {
  // An ASSERT here leaves only this helper, not the test that called it, so a caller's loop goes
  // on to its next case. The limits must be the ones `whole` was parsed with.
  ASSERT_EQ(ParseBytewise(body, boundary, limits), whole) << "fed one byte at a time";
  // Both ends are included on purpose: a cut at 0 feeds an empty piece first, and a cut at the
  // body's size feeds one last.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    ASSERT_EQ(ParseCut(body, boundary, {i}, limits), whole) << "cut at " << i;
  }
  // Seeded afresh on each call, so a failing trial number can be reproduced by running the test
  // again.
  std::mt19937 rng(20240501);
  for (int trial = 0; trial < 300; ++trial) {
    std::uniform_int_distribution<std::size_t> count(2, 40);
    std::uniform_int_distribution<std::size_t> at(0, body.size());
    std::vector<std::size_t> cuts(count(rng));
    // Offsets may repeat, which makes ParseCut feed empty pieces in the middle of the body as
    // well. With 2 to 40 cuts there are 3 to 41 pieces.
    for (auto& c : cuts) c = at(rng);
    // ParseCut needs ascending offsets, and the random ones come in no order.
    std::ranges::sort(cuts);
    ASSERT_EQ(ParseCut(body, boundary, cuts, limits), whole) << "trial " << trial;
  }
}

// The boundary has 24 bytes and itself starts with four dashes, so a delimiter line opens with
// six. The full delimiter, with CRLF and two dashes in front, is 28 bytes long.
const std::string kBoundary = "----formBoundary7MA4YWxk";

// File content full of things that look like the start of a delimiter without being one.
std::string TrickyContent() {
  std::string c = "\x89PNG\r\n\x1a\n"s;
  // The `s` suffix keeps the length of the literal. As a plain C string it would end at its first
  // NUL and append nothing.
  c += "\0\0\x01\xff\xfe"s;
  c += "\r\n-";                                         // a line starting with a dash
  c += "\r\n--";                                        // a bare delimiter opening
  c += "\r\n--" + kBoundary.substr(0, kBoundary.size() - 1) + "!";  // all but the last boundary byte
  c += "\r\r\n\n\r";                                    // stray CRs and LFs
  c += "--" + kBoundary.substr(0, 10);                  // boundary text not at a line start
  c += "\r\n--" + kBoundary.substr(0, 5);               // ends in the middle of a delimiter opening...
  c += "\r";                                            // ...so the real one follows a lone CR
  return c;
}

// The CRLF after the value belongs to the delimiter that follows, not to the value. The result
// therefore has to be followed by another part or by Closing to make the value end where it
// should.
std::string TextPart(const std::string& name, const std::string& value) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// The filename parameter is written even when empty, so the parser reports an empty filename
// rather than none. Nothing is escaped here; a quote in an argument would end the quoted string
// early.
std::string FilePart(const std::string& name, const std::string& filename, const std::string& type,
                     const std::string& content) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: " + type + "\r\n\r\n" + content + "\r\n";
}

// Relies on the CRLF that the preceding part left behind to complete the delimiter. No line break
// follows, so a body may end right after the two dashes.
std::string Closing() { return "--" + kBoundary + "--"; }

}  // namespace

// Wraps the same three parts in four different framings and expects identical results from each,
// first fed whole and then under many cuts.
TEST(MultipartParser, ReadsFieldsAndFileWhateverTheChunking) {
  const std::string content = TrickyContent();
  // The last value contains a CRLF of its own, which must survive: a line break ends a part only
  // if the rest of the delimiter follows it.
  const std::vector<SeenPart> expected = {
      {"project_id", std::nullopt, "", "42", true},
      {"file", "photo.png", "image/png", content, true},
      {"path", std::nullopt, "", "docs/a b\r\nc", true},
  };
  const std::string parts = TextPart("project_id", "42") + FilePart("file", "photo.png", "image/png", content) +
                            TextPart("path", "docs/a b\r\nc") + Closing();

  struct Case {
    const char* what;
    std::string body;
  };
  // The preamble holds the boundary in mid-line and a six-byte beginning of it at a line start,
  // neither of which opens a part. The epilogue holds a complete delimiter and header for "late";
  // it must yield nothing, since the closing delimiter came before it. Padding means spaces and
  // tabs between a boundary and its CRLF.
  const Case cases[] = {
      {"bare", parts},
      {"closing line break", parts + "\r\n"},
      {"preamble and epilogue",
       "This is a preamble with --" + kBoundary + " inside a line,\r\n--" + kBoundary.substr(0, 6) +
           " and a line that starts like a delimiter.\r\n" + parts + "\r\nepilogue\r\n--" + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"late\"\r\n\r\nignored\r\n"},
      {"transport padding",
       "--" + kBoundary + " \t \r\nContent-Disposition: form-data; name=\"project_id\"\r\n\r\n42\r\n--" +
           kBoundary + "\t\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.png\"\r\n" +
           "Content-Type: image/png\r\n\r\n" + content + "\r\n" + TextPart("path", "docs/a b\r\nc") + Closing()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome whole = ParseWhole(c.body, kBoundary);
    ASSERT_EQ(whole.error, "");
    EXPECT_EQ(whole.parts, expected);
    // `whole` was compared with the expected parts just above, so agreeing with it means each cut
    // gives the right parts too, not merely the same ones.
    ExpectSameForAllCuts(c.body, kBoundary, whole);
  }
}

TEST(MultipartParser, EmptyPartsGetBeginAndEndOnly) {
  // An empty part has the delimiter's CRLF directly after the blank line that ends its headers.
  // The first part has an empty filename, the second has none, and the third has a real one.
  const std::string body = FilePart("file", "", "application/octet-stream", "") + TextPart("note", "") +
                           FilePart("other", "empty.txt", "text/plain", "") + Closing();
  const Outcome whole = ParseWhole(body, kBoundary);
  ASSERT_EQ(whole.error, "");
  const std::vector<SeenPart> expected = {
      {"file", "", "application/octet-stream", "", true},
      {"note", std::nullopt, "", "", true},
      {"other", "empty.txt", "text/plain", "", true},
  };
  EXPECT_EQ(whole.parts, expected);  // the sink refuses empty data calls, so none were made
  ExpectSameForAllCuts(body, kBoundary, whole);
}

TEST(MultipartParser, ReadsHeaderVariants) {
  struct Case {
    // Because each line brings its own CRLF, the body built below adds just one more to form the
    // blank line.
    std::string headers;  // the header lines, each with its CRLF
    SeenPart expected;
  };
  // In quoted values a backslash is dropped before a quote or another backslash but kept
  // elsewhere, so C:\dir\a.txt comes through unchanged while a\\b becomes a\b. Percent decoding is
  // limited to three escapes and done once: %2522 stays as it is instead of turning into %22 and
  // then a quote, and a trailing %2 with one digit is left alone.
  const Case cases[] = {
      {"content-disposition: FORM-DATA; NAME=field\r\n", {"field", std::nullopt, "", "x", true}},
      {"Content-Disposition:form-data;name=\"a\";filename=\"b.txt\"\r\nCONTENT-TYPE:  text/plain \r\n",
       {"a", "b.txt", "text/plain", "x", true}},
      {"Content-Disposition: form-data ; name = \"a\" ; filename = \"x y.txt\" ;\r\n",
       {"a", "x y.txt", "", "x", true}},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"say \\\"hi\\\".txt\"\r\n",
       {"f", "say \"hi\".txt", "", "x", true}},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"C:\\dir\\a.txt\"\r\n",
       {"f", "C:\\dir\\a.txt", "", "x", true}},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"a\\\\b\"\r\n", {"f", "a\\b", "", "x", true}},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"\xe6\x96\x87\xe4\xbb\xb6.txt\"\r\n",
       {"f", "\xe6\x96\x87\xe4\xbb\xb6.txt", "", "x", true}},
      // Browsers send a quote and line breaks in a name as %22, %0D, %0A; other escapes stay as sent.
      {"Content-Disposition: form-data; name=\"f\"; filename=\"a%22b%0d%0Ac%20d%2522.txt%2\"\r\n",
       {"f", "a\"b\r\nc%20d%2522.txt%2", "", "x", true}},
      // filename* counts only when it is the one name given; Latin-1 becomes UTF-8, an unknown charset
      // leaves a file part without a usable name.
      {"Content-Disposition: form-data; name=\"f\"; filename*=UTF-8''a%20b%E6%96%87.txt\r\n",
       {"f", "a b\xe6\x96\x87.txt", "", "x", true}},
      {"Content-Disposition: form-data; name=\"f\"; filename*=iso-8859-1'fr'caf%E9.txt\r\n",
       {"f", "caf\xc3\xa9.txt", "", "x", true}},
      {"Content-Disposition: form-data; name=\"f\"; filename*=koi8-r''x.txt\r\n", {"f", "", "", "x", true}},
      {"Content-Disposition: form-data; name=\"f\"; filename*=UTF-8''bad%zz\r\n", {"f", "", "", "x", true}},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"plain.txt\"; filename*=UTF-8''other.txt\r\n",
       {"f", "plain.txt", "", "x", true}},
      {"Content-Disposition: form-data;\r\n name=\"folded\"\r\n", {"folded", std::nullopt, "", "x", true}},
      {"X-Other: 1\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Transfer-Encoding: binary\r\n",
       {"a", std::nullopt, "", "x", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    const std::string body = "--" + kBoundary + "\r\n" + c.headers + "\r\nx\r\n" + Closing();
    const Outcome out = ParseWhole(body, kBoundary);
    ASSERT_EQ(out.error, "");
    ASSERT_EQ(out.parts.size(), 1u);
    EXPECT_EQ(out.parts[0], c.expected);
  }
}

TEST(MultipartParser, RefusesMalformedBodies) {
  // Ends its own line but not the header block; a case adds another CRLF where the content is to
  // start.
  const std::string disp = "Content-Disposition: form-data; name=\"a\"\r\n";
  const std::string open = "--" + kBoundary + "\r\n";
  struct Case {
    const char* what;
    std::string body;
    std::string error;
    // Cases that leave this out run under the default limits. Those that set one field by name
    // keep the defaults for the others.
    MultipartLimits limits = {};
  };
  // The truncated bodies share one error because each is a valid beginning; only the call to
  // Finish shows that nothing more is coming. The endless header line has no CRLF within its 200
  // bytes, so the limit of 64 has to act before a line is complete. For the boundary line cases,
  // what follows the boundary must be padding and CRLF or the two closing dashes.
  const Case cases[] = {
      {"empty body", "", "multipart: missing closing boundary"},
      {"no delimiter at all", "just some text\r\n", "multipart: missing closing boundary"},
      {"no closing delimiter", open + disp + "\r\nvalue\r\n", "multipart: missing closing boundary"},
      {"next part opened, never closed", TextPart("a", "1") + open + disp + "\r\n",
       "multipart: missing closing boundary"},
      {"truncated in the header block", open + "Content-Disposition: form-da", "multipart: missing closing boundary"},
      {"truncated in a delimiter", open + disp + "\r\nvalue\r\n--" + kBoundary.substr(0, 8),
       "multipart: missing closing boundary"},
      {"truncated in the closing dashes", open + disp + "\r\nvalue\r\n--" + kBoundary + "-",
       "multipart: missing closing boundary"},
      {"header block too large", open + "Content-Disposition: form-data; name=\"" + std::string(100, 'n') + "\"\r\n\r\n",
       "multipart: part header too large", {.maxHeaderBytes = 64}},
      {"endless header line", open + std::string(200, 'h'), "multipart: part header too large", {.maxHeaderBytes = 64}},
      {"too many parts", TextPart("a", "1") + TextPart("b", "2") + TextPart("c", "3") + Closing(),
       "multipart: too many parts", {.maxParts = 2}},
      {"no headers", open + "\r\nvalue\r\n" + Closing(), "multipart: part without Content-Disposition"},
      {"no Content-Disposition", open + "Content-Type: text/plain\r\n\r\nv\r\n" + Closing(),
       "multipart: part without Content-Disposition"},
      {"no name", open + "Content-Disposition: form-data; filename=\"a.txt\"\r\n\r\nv\r\n" + Closing(),
       "multipart: part without name"},
      {"empty name", open + "Content-Disposition: form-data; name=\"\"\r\n\r\nv\r\n" + Closing(),
       "multipart: part without name"},
      {"not form-data", open + "Content-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n" + Closing(),
       "multipart: part is not form-data"},
      {"two Content-Dispositions", open + disp + disp + "\r\nv\r\n" + Closing(), "multipart: malformed part header"},
      {"repeated name", open + "Content-Disposition: form-data; name=a; name=b\r\n\r\nv\r\n" + Closing(),
       "multipart: malformed part header"},
      {"unclosed quote", open + "Content-Disposition: form-data; name=\"a\r\n\r\nv\r\n" + Closing(),
       "multipart: malformed part header"},
      {"parameter without value", open + "Content-Disposition: form-data; name\r\n\r\nv\r\n" + Closing(),
       "multipart: malformed part header"},
      {"header line without colon", open + disp + "garbage\r\n\r\nv\r\n" + Closing(), "multipart: malformed part header"},
      {"bare LF in the header block", open + "X: 1\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n" + Closing(),
       "multipart: malformed part header"},
      {"continuation as first line", open + " folded\r\n" + disp + "\r\nv\r\n" + Closing(),
       "multipart: malformed part header"},
      {"text after the first boundary", "--" + kBoundary + "X\r\n" + disp + "\r\nv\r\n" + Closing(),
       "multipart: malformed boundary line"},
      {"text after a later boundary", open + disp + "\r\nv\r\n--" + kBoundary + "X--", "multipart: malformed boundary line"},
      {"one dash after a boundary", open + disp + "\r\nv\r\n--" + kBoundary + "-x", "multipart: malformed boundary line"},
      {"text after padding", open + disp + "\r\nv\r\n--" + kBoundary + " \tx\r\n", "multipart: malformed boundary line"},
      {"CR without LF", open + disp + "\r\nv\r\n--" + kBoundary + "\rX", "multipart: malformed boundary line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome whole = ParseWhole(c.body, kBoundary, c.limits);
    EXPECT_EQ(whole.error, c.error);
    // Compares parts as well as the error, so content delivered before the failure has to match
    // even though the bytes arrived one by one.
    EXPECT_EQ(ParseBytewise(c.body, kBoundary, c.limits), whole);
    // A part whose delimiter line turned out bad is never reported as ended.
    if (c.error == "multipart: malformed boundary line" && !whole.parts.empty()) {
      // With "X--" after the boundary, the content "v" has been delivered in full, yet its end
      // must wait until the rest of the delimiter line proves valid. The emptiness test above
      // covers a bad first boundary, where no part exists.
      EXPECT_FALSE(whole.parts.back().ended);
    }
  }
}

// Fixes what the limit counts: header lines with their CRLFs, but not the blank line that closes
// the block. The line here is 42 bytes, so a limit of 42 passes and 41 fails.
TEST(MultipartParser, HeaderBlockMayFillTheLimitExactly) {
  const std::string line = "Content-Disposition: form-data; name=\"a\"\r\n";
  const std::string body = "--" + kBoundary + "\r\n" + line + "\r\nv\r\n" + Closing();
  const Outcome fits = ParseWhole(body, kBoundary, {.maxHeaderBytes = line.size()});
  EXPECT_EQ(fits.error, "");
  // Some cuts leave the parser with exactly the full 42 bytes, or with the CR of the blank line
  // but not its LF; neither may count as too large.
  ExpectSameForAllCuts(body, kBoundary, fits, {.maxHeaderBytes = line.size()});
  EXPECT_EQ(ParseWhole(body, kBoundary, {.maxHeaderBytes = line.size() - 1}).error, "multipart: part header too large");
}

TEST(MultipartParser, FindsDelimiterThatBeginsInsideAFalseStart) {
  // With this boundary the content's "\r\n--a" looks like the delimiter's start until the real delimiter
  // begins inside the bytes already held back; giving them all up at the mismatch would miss it.
  const std::string boundary = "a\r\n--b";
  // The delimiter is CRLF--a CRLF--b, 10 bytes. The content and the start of the real delimiter
  // match its first 9, then an "a" arrives where "b" is due. The last 4 bytes held, CRLF--,
  // together with that "a" are again a valid start of 5 bytes, so only the first 5 bytes may be
  // released as content.
  const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n\r\n--a" +
                           "\r\n--" + boundary + "--";
  const Outcome whole = ParseWhole(body, boundary);
  ASSERT_EQ(whole.error, "");
  const std::vector<SeenPart> expected = {{"f", std::nullopt, "", "\r\n--a", true}};
  EXPECT_EQ(whole.parts, expected);
  ExpectSameForAllCuts(body, boundary, whole);
}

TEST(MultipartParser, SinkErrorStopsParsing) {
  // Fails on content, not on begin, so the file part is already recorded when the error occurs.
  // Other parts go through the base class and keep its order checks.
  struct RefusingSink : RecordingSink {
    Status OnPartData(std::string_view chunk) override {
      if (parts.back().name == "file") return Err("disk full");
      return RecordingSink::OnPartData(chunk);
    }
  } sink;
  MultipartParser parser(kBoundary, sink);
  const std::string body = TextPart("a", "1") + FilePart("file", "f.bin", "", "data") + TextPart("b", "2") + Closing();
  // The whole body is handed over at once, so part "b" is already available to the parser when the
  // sink fails and still must not be reported.
  const auto st = parser.Feed(body);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "disk full");
  EXPECT_FALSE(parser.Done());
  ASSERT_EQ(sink.parts.size(), 2u);  // nothing after the failing part
  EXPECT_FALSE(sink.parts[1].ended);
  // Finish repeats the sink's own error instead of complaining about the closing boundary that was
  // not reached.
  EXPECT_EQ(parser.Finish().error().What(), "disk full");
}

TEST(MultipartParser, StreamsLargePartWithinSmallBuffer) {
  // Counts and hashes what it gets, so lost, doubled or reordered bytes show.
  struct CountingSink : MultipartSink {
    Status OnPartBegin(const PartHeader&) override { return {}; }
    Status OnPartData(std::string_view chunk) override {
      bytes += chunk.size();
      // Multiplying after each XOR makes the result depend on byte order, which a plain sum would
      // not. Overflow wraps, as defined for unsigned types. Reading through unsigned char keeps
      // bytes from 0x80 up from being sign-extended into the upper bits.
      for (unsigned char ch : chunk) hash = (hash ^ ch) * 1099511628211ull;
      return {};
    }
    Status OnPartEnd() override {
      ++ended;
      return {};
    }
    std::uint64_t bytes = 0;
    // Must equal the starting value of expectedHash below, or the two hashes differ even for equal
    // bytes.
    std::uint64_t hash = 14695981039346656037ull;
    int ended = 0;
  } sink;

  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kChunks = 1024;  // 64 MiB
  // Every chunk ends in an almost-delimiter, so the parser has to hold bytes back at each cut.
  std::string block(kChunk, '\0');
  std::mt19937 rng(7);
  for (auto& ch : block) ch = static_cast<char>(rng());
  // This is 27 bytes, the 28-byte delimiter without its last one, so the parser cannot decide
  // about it until the next block arrives.
  const std::string tease = "\r\n--" + kBoundary.substr(0, kBoundary.size() - 1);
  // Overwrites the tail without changing the block's length, which the byte count at the end
  // relies on.
  block.replace(block.size() - tease.size(), tease.size(), tease);

  std::uint64_t expectedHash = 14695981039346656037ull;
  for (std::size_t i = 0; i < kChunks; ++i) {
    for (unsigned char ch : block) expectedHash = (expectedHash ^ ch) * 1099511628211ull;
  }

  MultipartParser parser(kBoundary, sink);
  // 28 for this boundary. Holding that many bytes would mean a complete delimiter, so at most 27
  // may be waiting and the check below is a strict less-than.
  const std::size_t bound = kBoundary.size() + 4;  // CRLF "--" boundary
  ASSERT_TRUE(parser.Feed("--" + kBoundary +
                          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n"));
  std::size_t most = 0;
  for (std::size_t i = 0; i < kChunks; ++i) {
    ASSERT_TRUE(parser.Feed(block));
    // Sampled right after each block, when the unfinished delimiter at its end is still undecided.
    most = std::max(most, parser.BufferedBytes());
  }
  EXPECT_GT(most, 0u);  // the tease really was held back
  EXPECT_LT(most, bound);
  // The last block's tease comes directly before this CRLF, so the parser must give it up as
  // content and then recognise the real delimiter.
  ASSERT_TRUE(parser.Feed("\r\n--" + kBoundary + "--\r\n"));
  ASSERT_TRUE(parser.Finish());
  EXPECT_EQ(sink.bytes, kChunk * kChunks);
  EXPECT_EQ(sink.hash, expectedHash);
  EXPECT_EQ(sink.ended, 1);
}

TEST(MultipartBoundary, ReadsTheContentType) {
  struct Case {
    std::string contentType;
    // Quotes are removed from the expected value.
    std::string boundary;  // empty: the error below
    std::string error;
  };
  // An empty quoted boundary is invalid, while an absent one is missing. Lengths up to 70 pass and
  // 71 fails; inside quotes a space is accepted but a tab is not. A trailing semicolon does no
  // harm, whereas a repeated boundary makes the value malformed.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc123", "abc123", ""},
      {"Multipart/Form-Data; BOUNDARY=abc123", "abc123", ""},
      {"multipart/form-data;boundary=\"a b:c?d=e\"", "a b:c?d=e", ""},
      {"multipart/form-data; charset=utf-8; boundary=----WebKitFormBoundaryX", "----WebKitFormBoundaryX", ""},
      {"  multipart/form-data ; boundary = xyz ; ", "xyz", ""},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b'), ""},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), "", "multipart: invalid boundary"},
      {"multipart/form-data; boundary=\"\"", "", "multipart: invalid boundary"},
      {"multipart/form-data; boundary=\"a\tb\"", "", "multipart: invalid boundary"},
      {"multipart/form-data", "", "multipart: missing boundary"},
      {"multipart/form-data; charset=utf-8", "", "multipart: missing boundary"},
      {"multipart/form-data; boundary=a; boundary=b", "", "multipart: malformed Content-Type"},
      {"multipart/form-data; boundary=\"abc", "", "multipart: malformed Content-Type"},
      {"multipart/form-data; boundary", "", "multipart: malformed Content-Type"},
      {"multipart/mixed; boundary=abc", "", "multipart: not a multipart/form-data body"},
      {"application/x-www-form-urlencoded", "", "multipart: not a multipart/form-data body"},
      {"", "", "multipart: not a multipart/form-data body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    const auto got = BoundaryOf(c.contentType);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a successful result.
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(*got, c.boundary);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
}

TEST(MultipartForm, KeepsFieldsAndForwardsFiles) {
  RecordingSink files;
  // The parser reports to the collector, which keeps parts without a filename and forwards the
  // others to `files`. Declaring them in this order keeps each target alive longer than the object
  // calling it.
  FormCollector form(files);
  MultipartParser parser(kBoundary, form);
  const std::string content = TrickyContent();
  const std::string body = TextPart("project_id", "7") + FilePart("file", "a.bin", "", content) +
                           TextPart("visibility", "public") + TextPart("project_id", "8") +
                           FilePart("extra", "b.txt", "text/plain", "bb") + Closing();
  // The view points at a loop variable that changes with the next byte, so whatever the parser
  // holds back between calls must be its own copy.
  for (char ch : body) ASSERT_TRUE(parser.Feed(std::string_view(&ch, 1)));
  ASSERT_TRUE(parser.Finish());

  EXPECT_EQ(form.Value("project_id"), "7");  // the first of repeated values
  EXPECT_EQ(form.Value("visibility"), "public");
  EXPECT_EQ(form.Value("file"), std::nullopt);
  EXPECT_EQ(form.Value("path"), std::nullopt);
  // Repeated names are all kept in order of arrival: 7, public, 8. Value returns the first match,
  // and Fields gives access to the rest.
  ASSERT_EQ(form.Fields().size(), 3u);
  EXPECT_EQ(form.Fields()[2].value, "8");
  const std::vector<SeenPart> expected = {
      {"file", "a.bin", "", content, true},
      {"extra", "b.txt", "text/plain", "bb", true},
  };
  EXPECT_EQ(files.parts, expected);
}

TEST(MultipartForm, CapsTheTotalSizeOfFields) {
  // Names and values count; file content does not.
  const std::string body = TextPart("ab", "1234") + FilePart("file", "f", "", std::string(100, 'x')) +
                           TextPart("cd", "5678") + Closing();
  // 12 bytes: the names "ab" and "cd" and two values of four bytes. The name "file" and its 100
  // content bytes are left out.
  const std::size_t needed = 2 + 4 + 2 + 4;
  // A cap of 12 is met exactly and passes. With 11 the total reaches 8 after the name "cd" and
  // goes over with its value; with 3 the first field is already too large at 2 + 4.
  for (std::size_t cap : {needed, needed - 1, std::size_t{3}}) {
    SCOPED_TRACE(cap);
    RecordingSink files;
    FormCollector form(files, cap);
    MultipartParser parser(kBoundary, form);
    // The collector's refusal comes back through the parser as the result of Feed.
    const auto st = parser.Feed(body);
    if (cap >= needed) {
      ASSERT_TRUE(st) << st.error().What();
      ASSERT_TRUE(parser.Finish());
      EXPECT_EQ(form.Value("cd"), "5678");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), "multipart: form fields too large");
    }
  }
}
