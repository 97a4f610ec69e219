/*
 * Checks how content is answered over HTTP: ranges, preconditions, content types, files below a
 * root, streaming and date texts. No socket is involved: MakeContext builds a request,
 * ServeContent, ServeFile or ServeFromRoot fills in the response, and the helpers Header,
 * HasHeader and Body read it back as a client would see it. Tests on the StaticServe fixture share
 * a 26-letter file and its description, whose modification time is kMod. The date texts around
 * kMod lie one second apart, so comparisons are tested right at their limit.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http/context.hpp"
#include "http/static.hpp"
#include "support/temp_dir.hpp"
#include "utils/mime.hpp"
#include "utils/time.hpp"

using namespace corvessa;
using namespace corvessa::http;
using namespace std::string_literals;

namespace {

constexpr std::int64_t kMod = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kModText = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";
const std::string kLetters = "abcdefghijklmnopqrstuvwxyz";

// The request is built in memory and handed to the context, so a test controls the method and
// headers alone; the path is the same for all and plays no part in choosing the content.
std::unique_ptr<Context> MakeContext(std::string method, HeaderList headers = {}) {
  Request req;
  req.method = std::move(method);
  req.path = "/file";
  req.target = "/file";
  req.headers = std::move(headers);
  return std::make_unique<Context>(std::move(req));
}

// Opening the stream truncates an existing file, so tests can replace the fixture's letters with
// shorter content through the same path.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened is recorded as a failure, but the caller still gets an empty reader
// instead of a null pointer, so the test can run on to its own checks.
std::unique_ptr<ContentReader> OpenRead(const std::string& path) {
  auto content = OpenLocalFile(path);
  EXPECT_TRUE(content.has_value()) << path;
  return content ? std::move(*content) : ReaderOf("");
}

// A content that tells whether it is still held.
class TrackedContent final : public ContentReader {
 public:
  // Takes over the inner reader and raises the caller's flag. The flag falls only in the
  // destructor, so it tells exactly when the owner let go of the content.
  TrackedContent(std::unique_ptr<ContentReader> inner, bool& held) : inner_(std::move(inner)), held_(held) {
    held_ = true;
  }
  ~TrackedContent() override { held_ = false; }
  std::uint64_t Size() const override { return inner_->Size(); }
  Result<std::size_t> ReadAt(std::uint64_t offset, char* buf, std::size_t len) override {
    return inner_->ReadAt(offset, buf, len);
  }

 private:
  std::unique_ptr<ContentReader> inner_;
  // Refers to the caller's variable, which is written once more on destruction and so has to
  // outlive this object.
  bool& held_;
};

// The body of the answer as a client would receive it: pulled from the producer `chunk` bytes at a time,
// checked against the announced length. `reads` counts the pulls that produced bytes.
std::string Body(Context& c, std::size_t chunk = 7, std::size_t* reads = nullptr) {
  Response& res = c.Res();
  if (res.headOnly) return {};  // the server sends no body, whatever is attached
  if (!res.producer) return res.body;
  // An answer carries its content either in the body string or through the producer, never half in
  // each.
  EXPECT_TRUE(res.body.empty());
  std::string out;
  // The buffer is small on purpose of the default: 26 letters in steps of 7 need at least four
  // pulls, 7 + 7 + 7 + 5, so the producer has to keep its position between calls.
  std::vector<char> buf(chunk);
  std::size_t pulls = 0;
  for (;;) {
    auto n = res.producer->Read(buf.data(), buf.size());
    // A failed read ends the loop, and the bytes received so far are still compared with the
    // announced length below.
    if (!n) {
      ADD_FAILURE() << "producer failed: " << n.error().What();
      break;
    }
    // Zero bytes mean the regular end of the body, which is why a producer has to report trouble
    // as an error instead.
    if (*n == 0) break;
    EXPECT_LE(*n, chunk);
    ++pulls;
    out.append(buf.data(), *n);
  }
  EXPECT_EQ(out.size(), res.length);
  if (reads != nullptr) *reads = pulls;
  return out;
}

std::string Header(Context& c, std::string_view name) { return std::string(c.ResponseHeader(name)); }

// Tells whether a header is present at all, which an empty value from Header could not prove.
bool HasHeader(Context& c, std::string_view name) {
  // Names compare without regard to letter case. The sizes are compared first, so a name that
  // merely begins with the wanted one does not match.
  for (const auto& h : c.Res().headers)
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) return true;
  return false;
}

struct Part {
  std::string contentRange;
  std::string contentType;
  std::string data;
};

// Reads a multipart/byteranges body back into its parts; fails the test on any framing error.
std::vector<Part> ParseByteranges(const std::string& body, const std::string& contentType) {
  const std::string prefix = "multipart/byteranges; boundary=";
  EXPECT_TRUE(contentType.starts_with(prefix)) << contentType;
  // The boundary comes from the response header, and every delimiter in the body is that text with
  // two dashes in front.
  const std::string delim = "--" + contentType.substr(prefix.size());
  std::vector<Part> parts;
  if (!body.starts_with(delim + "\r\n")) {
    ADD_FAILURE() << "body does not open with the boundary";
    return parts;
  }
  // From here on, pos stands at the first header line of a part; the 2 skips the line end after
  // the opening delimiter.
  std::size_t pos = delim.size() + 2;
  for (;;) {
    const auto headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) {
      ADD_FAILURE() << "part header not closed";
      return parts;
    }
    Part part;
    // headEnd points at the line end of the last header line. The limit of headEnd + 2 lets that
    // line be read and stops before the blank one.
    for (std::size_t line = pos; line < headEnd + 2;) {
      const auto eol = body.find("\r\n", line);
      const std::string text = body.substr(line, eol - line);
      const auto colon = text.find(": ");
      if (text.substr(0, colon) == "Content-Range") part.contentRange = text.substr(colon + 2);
      if (text.substr(0, colon) == "Content-Type") part.contentType = text.substr(colon + 2);
      line = eol + 2;
    }
    const auto dataStart = headEnd + 4;
    // The line end in front of a delimiter belongs to the delimiter, so it is searched for
    // together with it and never counted as data.
    const auto next = body.find("\r\n" + delim, dataStart);
    if (next == std::string::npos) {
      ADD_FAILURE() << "part not closed";
      return parts;
    }
    part.data = body.substr(dataStart, next - dataStart);
    parts.push_back(part);
    pos = next + 2 + delim.size();
    // After a delimiter, two dashes and a line end close the body, and nothing may follow them. A
    // bare line end opens another part.
    if (body.compare(pos, 4, "--\r\n") == 0) {
      EXPECT_EQ(pos + 4, body.size()) << "bytes after the closing boundary";
      return parts;
    }
    if (body.compare(pos, 2, "\r\n") != 0) {
      ADD_FAILURE() << "boundary not followed by a line end";
      return parts;
    }
    pos += 2;
  }
}

// Gives each test its own temporary folder with a fresh letters file, so a test may overwrite or
// truncate that file without affecting the next one.
class StaticServe : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(path_, kLetters); }

  // Describes the letters file as the caller of ServeContent would. The content type stays empty,
  // so it is derived from the name unless a test sets it.
  ContentInfo Letters() const {
    ContentInfo info;
    info.name = "letters.txt";
    info.modTime = kMod;
    info.size = kLetters.size();
    info.etag = "\"v1\"";
    return info;
  }

  // Sends one request through ServeContent and returns the context for inspection. The file is
  // opened at this call, so its present content counts, and a description passed as info has to
  // state the matching size.
  std::unique_ptr<Context> Serve(std::string method, HeaderList headers = {},
                                 std::optional<ContentInfo> info = std::nullopt) {
    auto c = MakeContext(std::move(method), std::move(headers));
    ServeContent(*c, OpenRead(path_), info ? *info : Letters());
    return c;
  }

  testutil::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string path_ = dir_ / "letters.txt";
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------

TEST(StaticRange, ParsesAgainstTheSize) {
  using R = std::vector<ByteRange>;
  struct Case {
    const char* header;
    std::uint64_t size;
    // Ranges are written as start and length, not start and end: bytes=9-9 becomes {9, 1}. An
    // empty list means that no range was asked for.
    std::optional<R> ranges;  // nullopt: the error below
    RangeError error = RangeError::Invalid;
  };
  // With size 10, bytes=-3 starts at 10 - 3 = 7, bytes=-20 is cut to the whole content, and
  // bytes=8-100 keeps the 2 bytes that exist. Well-formed ranges that all miss the content are
  // Unsatisfiable, while one unreadable range spoils the whole header. A number too large for 64
  // bits is Invalid; a large one that still fits merely lies past the end.
  const Case cases[] = {
      {"", 10, R{}},
      {"bytes=", 10, R{}},
      {"bytes=,, ,", 10, R{}},
      {"bytes=0-4", 10, R{{0, 5}}},
      {"bytes=0-0", 10, R{{0, 1}}},
      {"bytes=9-9", 10, R{{9, 1}}},
      {"bytes=-3", 10, R{{7, 3}}},
      {"bytes=-20", 10, R{{0, 10}}},
      {"bytes=5-", 10, R{{5, 5}}},
      {"bytes=8-100", 10, R{{8, 2}}},
      {"bytes=0-0,-1", 10, R{{0, 1}, {9, 1}}},
      {"bytes= 0-1 , 3 - 4 ", 10, R{{0, 2}, {3, 2}}},
      {"bytes=4-6,0-5", 10, R{{4, 3}, {0, 6}}},  // overlapping, order kept
      {"bytes=10-20,2-3", 10, R{{2, 2}}},       // the range past the end is dropped
      {"bytes=99999999999999999-,1-1", 10, R{{1, 1}}},
      {"bytes=10-", 10, std::nullopt, RangeError::Unsatisfiable},
      {"bytes=10-20,30-", 10, std::nullopt, RangeError::Unsatisfiable},
      {"bytes=12-11", 10, std::nullopt, RangeError::Unsatisfiable},  // past the end before anything else
      {"bytes=-0", 10, std::nullopt, RangeError::Unsatisfiable},
      {"bytes=-5", 0, std::nullopt, RangeError::Unsatisfiable},
      {"bytes=0-", 0, std::nullopt, RangeError::Unsatisfiable},
      {"bytes=5-4", 10, std::nullopt, RangeError::Invalid},
      {"bytes=abc", 10, std::nullopt, RangeError::Invalid},
      {"bytes=1", 10, std::nullopt, RangeError::Invalid},
      {"bytes=-", 10, std::nullopt, RangeError::Invalid},
      {"bytes=--1", 10, std::nullopt, RangeError::Invalid},
      {"bytes=+1-2", 10, std::nullopt, RangeError::Invalid},
      {"bytes=0-1,x-2", 10, std::nullopt, RangeError::Invalid},
      {"bytes=0-99999999999999999999", 10, std::nullopt, RangeError::Invalid},
      {"items=0-1", 10, std::nullopt, RangeError::Invalid},
      {"Bytes=0-1", 10, std::nullopt, RangeError::Invalid},
  };
  for (const auto& c : cases) {
    const auto got = ParseRange(c.header, c.size);
    if (c.ranges) {
      // ASSERT is needed here, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << c.header;
      EXPECT_EQ(*got, *c.ranges) << c.header;
    } else {
      ASSERT_FALSE(got.has_value()) << c.header;
      EXPECT_EQ(got.error(), c.error) << c.header;
    }
  }
}

TEST_F(StaticServe, WholeContentForGetAndHead) {
  auto get = Serve("GET");
  EXPECT_EQ(get->Status(), 200);
  EXPECT_EQ(Header(*get, "Content-Length"), "26");
  EXPECT_EQ(Header(*get, "Accept-Ranges"), "bytes");
  EXPECT_EQ(Header(*get, "Last-Modified"), kModText);
  EXPECT_EQ(Header(*get, "ETag"), "\"v1\"");
  EXPECT_EQ(Header(*get, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(HasHeader(*get, "Content-Range"));
  EXPECT_FALSE(get->Res().headOnly);
  EXPECT_EQ(Body(*get), kLetters);

  auto head = Serve("HEAD");
  EXPECT_EQ(head->Status(), 200);
  EXPECT_TRUE(head->Res().headOnly);
  // HEAD still announces the full length although no body is sent.
  EXPECT_EQ(head->Res().length, 26u);
  // Equal counts together with the loop below show that HEAD carries the same headers as GET, with
  // none added or missing.
  EXPECT_EQ(head->Res().headers.size(), get->Res().headers.size());
  for (const auto& h : get->Res().headers) EXPECT_EQ(Header(*head, h.name), h.value) << h.name;
}

TEST_F(StaticServe, SingleRangesAndIgnoredRanges) {
  struct Case {
    const char* method;
    const char* range;
    int status;
    std::string body;
    const char* contentRange;  // nullptr: none
  };
  // Suffix ranges count from the end: bytes=-3 of 26 starts at 23 and ends at 25. In the case of
  // 3-3 and 30-40 the second range is dropped, and the one left is sent as a plain 206, not as
  // multipart. Ranges 0-20 and -10 add up to 21 + 10 = 31 bytes, more than 26, so the whole
  // content goes out.
  const Case cases[] = {
      {"GET", "bytes=0-4", 206, "abcde", "bytes 0-4/26"},
      {"GET", "bytes=-3", 206, "xyz", "bytes 23-25/26"},
      {"GET", "bytes=20-", 206, "uvwxyz", "bytes 20-25/26"},
      {"GET", "bytes=24-100", 206, "yz", "bytes 24-25/26"},
      {"GET", "bytes=-100", 206, kLetters, "bytes 0-25/26"},
      {"GET", "bytes=3-3, 30-40", 206, "d", "bytes 3-3/26"},
      {"POST", "bytes=1-2", 206, "bc", "bytes 1-2/26"},  // any method reaching the content honours ranges
      // Ranges adding up to more than the content: the content once, as a whole.
      {"GET", "bytes=0-25,0-25", 200, kLetters, nullptr},
      {"GET", "bytes=0-20,-10", 200, kLetters, nullptr},
      // Unreadable headers are ignored.
      {"GET", "bytes=abc", 200, kLetters, nullptr},
      {"GET", "bytes=5-4", 200, kLetters, nullptr},
      {"GET", "items=0-1", 200, kLetters, nullptr},
      {"GET", "bytes=", 200, kLetters, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.range);
    auto c = Serve(tc.method, {{"Range", tc.range}});
    EXPECT_EQ(c->Status(), tc.status);
    EXPECT_EQ(Header(*c, "Content-Length"), std::to_string(tc.body.size()));
    EXPECT_EQ(Header(*c, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(Header(*c, "Accept-Ranges"), "bytes");
    // Content-Range must be absent, not just empty, when the whole content is sent.
    if (tc.contentRange != nullptr)
      EXPECT_EQ(Header(*c, "Content-Range"), tc.contentRange);
    else
      EXPECT_FALSE(HasHeader(*c, "Content-Range"));
    EXPECT_EQ(Body(*c), tc.body);
  }

  auto head = Serve("HEAD", {{"Range", "bytes=-3"}});
  EXPECT_EQ(head->Status(), 206);
  EXPECT_TRUE(head->Res().headOnly);
  EXPECT_EQ(Header(*head, "Content-Length"), "3");
  EXPECT_EQ(Header(*head, "Content-Range"), "bytes 23-25/26");
}

TEST_F(StaticServe, UnsatisfiableRangesAnswer416) {
  // The last letter is at offset 25, so starts of 26, 27 and 30 all miss it; a suffix of zero
  // bytes selects nothing.
  for (const char* range : {"bytes=26-", "bytes=30-40,27-", "bytes=-0"}) {
    SCOPED_TRACE(range);
    auto c = Serve("GET", {{"Range", range}});
    EXPECT_EQ(c->Status(), 416);
    EXPECT_EQ(Header(*c, "Content-Range"), "bytes */26");
    EXPECT_EQ(Header(*c, "Content-Type"), "text/plain; charset=utf-8");
    // The headers describing the file do not describe the error text.
    EXPECT_FALSE(HasHeader(*c, "Accept-Ranges"));
    EXPECT_FALSE(HasHeader(*c, "ETag"));
    EXPECT_FALSE(HasHeader(*c, "Last-Modified"));
    EXPECT_FALSE(HasHeader(*c, "Content-Length"));
    // The error text sits in the body string, and the content is not attached.
    EXPECT_EQ(c->Res().producer, nullptr);
    EXPECT_FALSE(c->Res().body.empty());
  }
  auto head = Serve("HEAD", {{"Range", "bytes=26-"}});
  EXPECT_EQ(head->Status(), 416);
  EXPECT_TRUE(head->Res().headOnly);

  // Empty content has no range to refuse: it is sent whole.
  WriteFile(path_, "");
  ContentInfo empty = Letters();
  // The described size has to follow the file, which was emptied just above.
  empty.size = 0;
  auto c = Serve("GET", {{"Range", "bytes=5-"}}, empty);
  EXPECT_EQ(c->Status(), 200);
  EXPECT_EQ(Header(*c, "Content-Length"), "0");
  EXPECT_EQ(Body(*c), "");

  // Unless the caller holds every range of it unsatisfiable; a header it cannot read is still ignored.
  const std::pair<const char*, int> cases[] = {{"bytes=0-", 416}, {"bytes=-1", 416}, {"bytes=0-0", 416}, {"lines=1-2", 200}};
  for (const auto& [range, status] : cases) {
    SCOPED_TRACE(range);
    auto held = MakeContext("GET", {{"Range", range}});
    // With this option a readable range on empty content is answered with 416 instead of the 200
    // seen above.
    ServeContent(*held, OpenRead(path_), empty, {.emptyRangesUnsatisfiable = true});
    EXPECT_EQ(held->Status(), status);
    if (status == 416) {
      EXPECT_EQ(Header(*held, "Content-Range"), "bytes */0");
    }
  }
}

TEST_F(StaticServe, SeveralRangesMakeAMultipartBody) {
  struct Case {
    const char* range;
    std::vector<std::pair<std::string, std::string>> parts;  // Content-Range, data
  };
  // In the second case 1-3 and 0-2 overlap and become 0-3, five requested bytes of the letters
  // fewer than none being sent twice, and the parts are sorted. The third case has no overlap, so
  // the order of the request is kept.
  const Case cases[] = {
      {"bytes=0-1,5-7,-2", {{"bytes 0-1/26", "ab"}, {"bytes 5-7/26", "fgh"}, {"bytes 24-25/26", "yz"}}},
      // Overlapping ranges are sent once, merged, in ascending order.
      {"bytes=10-11,1-3,0-2", {{"bytes 0-3/26", "abcd"}, {"bytes 10-11/26", "kl"}}},
      {"bytes=25-,0-0", {{"bytes 25-25/26", "z"}, {"bytes 0-0/26", "a"}}},    // order as asked
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.range);
    auto c = Serve("GET", {{"Range", tc.range}});
    EXPECT_EQ(c->Status(), 206);
    // With several ranges each part states its own Content-Range, so the response itself has none.
    EXPECT_FALSE(HasHeader(*c, "Content-Range"));
    // Pulling 5 bytes at a time cuts through delimiters and part headers, which are longer than
    // that, so the producer must resume in the middle of them.
    const std::string body = Body(*c, 5);
    EXPECT_EQ(Header(*c, "Content-Length"), std::to_string(body.size()));
    const auto parts = ParseByteranges(body, Header(*c, "Content-Type"));
    ASSERT_EQ(parts.size(), tc.parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].contentRange, tc.parts[i].first);
      EXPECT_EQ(parts[i].contentType, "text/plain; charset=utf-8");
      EXPECT_EQ(parts[i].data, tc.parts[i].second);
    }

    // HEAD announces exactly the length a GET sends.
    auto head = Serve("HEAD", {{"Range", tc.range}});
    EXPECT_EQ(head->Status(), 206);
    EXPECT_EQ(Header(*head, "Content-Length"), std::to_string(body.size()));
    // Only the prefix is compared: the boundary itself may differ from one answer to the next as
    // long as the total length stays equal.
    EXPECT_TRUE(Header(*head, "Content-Type").starts_with("multipart/byteranges; boundary="));
  }
}

TEST_F(StaticServe, Preconditions) {
  struct Case {
    const char* name;
    const char* method;
    HeaderList headers;
    // False clears the tag in the description, to show what tag conditions do when there is
    // nothing to compare with.
    bool withETag;
    int status;
  };
  // The cases fix the order of evaluation: If-Match, or If-Unmodified-Since when it is absent,
  // comes first and fails with 412. Then follows If-None-Match, or If-Modified-Since when that is
  // absent, giving 304 for GET and HEAD. A matching If-None-Match on POST gives 412 instead.
  // If-Match compares strongly, so a weak tag fails, while If-None-Match accepts it. Unreadable
  // dates are ignored.
  const Case cases[] = {
      {"if-match same", "GET", {{"If-Match", "\"v1\""}}, true, 200},
      {"if-match in list", "GET", {{"If-Match", "\"x\", \"v1\""}}, true, 200},
      {"if-match star", "GET", {{"If-Match", "*"}}, true, 200},
      {"if-match other", "GET", {{"If-Match", "\"v2\""}}, true, 412},
      {"if-match weak is not strong", "GET", {{"If-Match", "W/\"v1\""}}, true, 412},
      {"if-match without etag", "GET", {{"If-Match", "\"v1\""}}, false, 412},
      {"if-match malformed", "GET", {{"If-Match", "v1"}}, true, 412},
      {"if-unmodified-since equal", "GET", {{"If-Unmodified-Since", kModText}}, true, 200},
      {"if-unmodified-since after", "GET", {{"If-Unmodified-Since", kAfter}}, true, 200},
      {"if-unmodified-since before", "GET", {{"If-Unmodified-Since", kBefore}}, true, 412},
      {"if-unmodified-since unreadable", "GET", {{"If-Unmodified-Since", "yesterday"}}, true, 200},
      {"if-match wins over if-unmodified-since",
       "GET",
       {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", kBefore}},
       true,
       200},
      {"if-unmodified-since on put", "PUT", {{"If-Unmodified-Since", kBefore}}, true, 412},
      {"if-none-match same", "GET", {{"If-None-Match", "\"v1\""}}, true, 304},
      {"if-none-match weak", "GET", {{"If-None-Match", "W/\"v1\""}}, true, 304},
      {"if-none-match in list", "HEAD", {{"If-None-Match", "\"a\",\"v1\""}}, true, 304},
      {"if-none-match star", "GET", {{"If-None-Match", "*"}}, true, 304},
      {"if-none-match other", "GET", {{"If-None-Match", "\"v2\""}}, true, 200},
      {"if-none-match without etag", "GET", {{"If-None-Match", "\"v1\""}}, false, 200},
      {"if-none-match on post", "POST", {{"If-None-Match", "\"v1\""}}, true, 412},
      {"if-modified-since equal", "GET", {{"If-Modified-Since", kModText}}, true, 304},
      {"if-modified-since after", "GET", {{"If-Modified-Since", kAfter}}, true, 304},
      {"if-modified-since before", "GET", {{"If-Modified-Since", kBefore}}, true, 200},
      {"if-modified-since rfc 850", "GET", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, true, 304},
      {"if-modified-since asctime", "HEAD", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, true, 304},
      {"if-modified-since unreadable", "GET", {{"If-Modified-Since", "1994-11-06"}}, true, 200},
      {"if-modified-since on post", "POST", {{"If-Modified-Since", kModText}}, true, 200},
      {"if-none-match wins over if-modified-since",
       "GET",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", kAfter}},
       true,
       200},
      {"if-match failing before if-none-match", "GET", {{"If-Match", "\"v2\""}, {"If-None-Match", "\"v1\""}}, true, 412},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ContentInfo info = Letters();
    if (!tc.withETag) info.etag.clear();
    auto c = Serve(tc.method, tc.headers, info);
    EXPECT_EQ(c->Status(), tc.status);
    // Both 304 and 412 end without any content: no producer, no text and no announced length.
    if (tc.status != 200) {
      EXPECT_EQ(c->Res().producer, nullptr);
      EXPECT_TRUE(c->Res().body.empty());
      EXPECT_FALSE(HasHeader(*c, "Content-Length"));
    }
  }
}

TEST_F(StaticServe, NotModifiedKeepsOnlyCacheHeaders) {
  ContentInfo typed = Letters();
  // The type is set explicitly so that its absence from the 304 shows that the answer leaves it
  // out even when it is known.
  typed.contentType = "application/pdf";
  auto tagged = Serve("GET", {{"If-None-Match", "\"v1\""}}, typed);
  EXPECT_EQ(tagged->Status(), 304);
  EXPECT_EQ(Header(*tagged, "ETag"), "\"v1\"");
  EXPECT_FALSE(HasHeader(*tagged, "Last-Modified"));  // the tag says it all
  EXPECT_FALSE(HasHeader(*tagged, "Content-Type"));
  EXPECT_FALSE(HasHeader(*tagged, "Content-Length"));

  ContentInfo untagged = Letters();
  // Without a tag the date is the only validator left, so the 304 keeps Last-Modified here.
  untagged.etag.clear();
  auto dated = Serve("GET", {{"If-Modified-Since", kModText}}, untagged);
  EXPECT_EQ(dated->Status(), 304);
  EXPECT_EQ(Header(*dated, "Last-Modified"), kModText);
  EXPECT_FALSE(HasHeader(*dated, "ETag"));
  EXPECT_FALSE(HasHeader(*dated, "Content-Type"));

  auto head = Serve("HEAD", {{"If-None-Match", "*"}});
  EXPECT_EQ(head->Status(), 304);
  EXPECT_TRUE(head->Res().headOnly);
}

TEST_F(StaticServe, UnknownModificationTimeIgnoresDates) {
  ContentInfo info = Letters();
  // Zero stands for an unknown time. With a known time, If-Unmodified-Since one second earlier
  // gives 412, as the precondition cases show; here it is ignored.
  info.modTime = 0;
  info.etag.clear();
  for (const char* name : {"If-Modified-Since", "If-Unmodified-Since"}) {
    SCOPED_TRACE(name);
    auto c = Serve("GET", {{name, kBefore}}, info);
    EXPECT_EQ(c->Status(), 200);
    EXPECT_FALSE(HasHeader(*c, "Last-Modified"));
  }
  // Without a date to compare, If-Range cannot hold and the whole content is sent.
  auto c = Serve("GET", {{"Range", "bytes=0-0"}, {"If-Range", kModText}}, info);
  EXPECT_EQ(c->Status(), 200);
}

TEST_F(StaticServe, IfRangeDecidesWhetherRangesCount) {
  struct Case {
    const char* method;
    const char* ifRange;
    int status;
  };
  // The request asks for bytes 0-2 each time: a condition that holds gives 206 with 3 bytes, one
  // that does not gives the whole 26 with status 200, never an error.
  const Case cases[] = {
      {"GET", "\"v1\"", 206},    {"GET", "\"v2\"", 200}, {"GET", "W/\"v1\"", 200},  // a weak tag never holds
      {"GET", kModText, 206},    {"GET", kBefore, 200},  {"GET", kAfter, 200},      // the date must be exact
      {"GET", "garbage", 200},   {"HEAD", "\"v1\"", 206},
      {"POST", "\"v2\"", 206},  // outside GET and HEAD, If-Range is not looked at
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.ifRange);
    auto c = Serve(tc.method, {{"Range", "bytes=0-2"}, {"If-Range", tc.ifRange}});
    EXPECT_EQ(c->Status(), tc.status);
    EXPECT_EQ(Header(*c, "Content-Length"), tc.status == 206 ? "3" : "26");
  }
}

// ---------------------------------------------------------------------------------------------------------

TEST(StaticContentType, ByExtension) {
  struct Case {
    const char* name;
    const char* type;
  };
  // Only the part after the last dot of the file name counts, in any letter case: app.js.map is
  // taken as map, and the dot in dir.v1/noextension belongs to a folder. An unknown or missing
  // extension gives an empty text, which leaves the choice to the caller.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"INDEX.HTM", "text/html; charset=utf-8"},
      {"assets/app.js", "text/javascript; charset=utf-8"},
      {"module.mjs", "text/javascript; charset=utf-8"},
      {"site.CSS", "text/css; charset=utf-8"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"data.json", "application/json"},
      {"app.js.map", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"photo.JPG", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"icon.png", "image/png"},
      {"anim.gif", "image/gif"},
      {"pic.webp", "image/webp"},
      {"doc.pdf", "application/pdf"},
      {"archive.zip", "application/zip"},
      {"prog.wasm", "application/wasm"},
      {"font.woff", "font/woff"},
      {"font.woff2", "font/woff2"},
      {"clip.mp4", "video/mp4"},
      {"song.mp3", "audio/mpeg"},
      {"noextension", ""},
      {"dir.v1/noextension", ""},
      {"trailingdot.", ""},
      {"strange.qqqzzz", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeByExtension(c.name), c.type) << c.name;
}

TEST(StaticContentType, BySniffing) {
  // The s suffix makes a std::string of the full literal. Taken as a plain C string it would end
  // at the first zero byte, right after the 8-byte signature.
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0"s;
  EXPECT_EQ(SniffContentType(png), "image/png");
  EXPECT_EQ(SniffContentType("hello world\n"), "text/plain; charset=us-ascii");
  // Bytes above the ASCII range that form valid UTF-8 change the reported charset; pure ASCII text
  // is reported as us-ascii.
  EXPECT_EQ(SniffContentType("h\xc3\xa9llo w\xc3\xb6rld\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(SniffContentType("\x01\x02\x03\xff\xfe\x00\x10"s), "application/octet-stream");
  EXPECT_EQ(SniffContentType(""), "text/plain; charset=utf-8");
}

TEST_F(StaticServe, ContentTypeChoice) {
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0"s;
  struct Case {
    const char* name;
    std::string content;
    std::string given;      // ContentInfo::contentType
    std::string preset;     // a Content-Type the caller put on the answer before
    const char* expected;
  };
  // The cases show the order of trust: a Content-Type already on the answer, then the type in the
  // description, then the extension, and the bytes only when none of these decides.
  const Case cases[] = {
      {"blob.qqqzzz", png, "", "", "image/png"},
      {"blob", "plain words\n", "", "", "text/plain; charset=us-ascii"},
      {"image.png", "plain words\n", "", "", "image/png"},  // the extension is believed over the bytes
      {"blob", png, "application/x-stored", "", "application/x-stored"},
      {"blob.txt", png, "", "application/x-preset", "application/x-preset"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteFile(path_, tc.content);
    ContentInfo info = Letters();
    info.name = tc.name;
    info.size = tc.content.size();
    info.contentType = tc.given;
    auto c = MakeContext("GET");
    // The preset has to be in place before ServeContent runs, since that call makes the choice.
    if (!tc.preset.empty()) c->SetHeader("Content-Type", tc.preset);
    ServeContent(*c, OpenRead(path_), info);
    EXPECT_EQ(Header(*c, "Content-Type"), tc.expected);
    EXPECT_EQ(Body(*c), tc.content);  // sniffing does not eat the start of the body
  }

  // Each part of a multipart body names the content's own type.
  WriteFile(path_, png);
  ContentInfo info = Letters();
  // A name without an extension forces the type to be found from the bytes.
  info.name = "blob";
  info.size = png.size();
  // The second range starts behind the signature, yet its part must carry image/png too, so the
  // type has to come from the start of the content and not from the bytes sent.
  auto c = Serve("GET", {{"Range", "bytes=0-3,8-9"}}, info);
  const auto parts = ParseByteranges(Body(*c), Header(*c, "Content-Type"));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].contentType, "image/png");
  EXPECT_EQ(parts[0].data, png.substr(0, 4));
  EXPECT_EQ(parts[1].data, png.substr(8, 2));
}

// ---------------------------------------------------------------------------------------------------------

TEST(StaticFiles, ServeFileTakesOnlyRegularFiles) {
  testutil::TempDir dir;
  WriteFile(dir / "page.html", "<p>hi</p>");
  // The first entry is the access time and the second the modification time; fixing both makes the
  // Last-Modified text predictable.
  const timespec times[2] = {{kMod, 0}, {kMod, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "page.html").c_str(), times, 0), 0);
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  auto c = MakeContext("GET");
  ASSERT_TRUE(ServeFile(*c, dir / "page.html"));
  EXPECT_EQ(c->Status(), 200);
  EXPECT_EQ(Header(*c, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Header(*c, "Last-Modified"), kModText);
  EXPECT_EQ(Body(*c), "<p>hi</p>");

  // A FIFO must be refused without waiting for a writer.
  for (const char* name : {"missing.html", "folder", "pipe"}) {
    SCOPED_TRACE(name);
    auto refused = MakeContext("GET");
    EXPECT_FALSE(ServeFile(*refused, dir / name));
    // A refusal leaves the context untouched, so the caller can still write an answer of its own.
    EXPECT_FALSE(refused->Written());
    EXPECT_TRUE(refused->Res().headers.empty());
  }
}

TEST(StaticFiles, ServeFromRootStaysInsideRoot) {
  testutil::TempDir dir;
  const std::string root = dir / "dist";
  std::filesystem::create_directories(root + "/assets/deep");
  WriteFile(root + "/index.html", "<html></html>");
  WriteFile(root + "/assets/app.css", "body{}");
  WriteFile(root + "/assets/deep/x.js", "1;");
  WriteFile(dir / "secret.txt", "secret");
  WriteFile(dir / "dist-other.txt", "sibling");  // shares the root's name as a prefix
  // A relative link target is resolved from the folder holding the link, so this one leads from
  // dist up to secret.txt beside it.
  std::filesystem::create_symlink("../secret.txt", root + "/leak.txt");
  // This link sits one level deeper and needs two steps up. A check that merely compared path
  // prefixes would take dist-other.txt for something inside dist.
  std::filesystem::create_symlink("../../dist-other.txt", root + "/assets/sibling.txt");
  std::filesystem::create_symlink("/etc", root + "/etc");
  std::filesystem::create_symlink("app.css", root + "/assets/alias.css");

  struct Case {
    // A std::string rather than a C string, because one case has a zero byte in the middle of the
    // name.
    std::string relative;
    const char* body;  // nullptr: refused
  };
  // Refused are parent steps, backslashes, zero bytes, links that lead out of the root, folders,
  // missing files and a file name with a trailing slash. Doubled slashes, a leading slash and
  // single dots are harmless and still find the file.
  const Case cases[] = {
      {"index.html", "<html></html>"},
      {"/assets/app.css", "body{}"},
      {"assets//deep/./x.js", "1;"},
      {"assets/alias.css", "body{}"},  // a link that stays inside is followed
      {"../secret.txt", nullptr},
      {"assets/../index.html", nullptr},  // ".." is refused even when it would stay inside
      {"assets/..", nullptr},
      {"..", nullptr},
      {"..\\secret.txt", nullptr},
      {"assets\\app.css", nullptr},
      {"index.html\0.png"s, nullptr},
      {"leak.txt", nullptr},
      {"assets/sibling.txt", nullptr},
      {"etc/hostname", nullptr},
      {"etc/passwd", nullptr},
      {"assets", nullptr},
      {"assets/", nullptr},
      {"", nullptr},
      {"/", nullptr},
      {"missing.js", nullptr},
      {"index.html/", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.relative);
    auto c = MakeContext("GET");
    const bool served = ServeFromRoot(*c, root, tc.relative);
    EXPECT_EQ(served, tc.body != nullptr);
    if (served && tc.body != nullptr) {
      EXPECT_EQ(Body(*c), tc.body);
    } else if (!served) {
      // As with ServeFile, a refused path leaves neither headers nor a written answer behind.
      EXPECT_FALSE(c->Written());
      EXPECT_TRUE(c->Res().headers.empty());
    }
  }

  // The type follows the requested name; a root given with a trailing slash works alike.
  auto c = MakeContext("GET");
  ASSERT_TRUE(ServeFromRoot(*c, root + "/", "assets/alias.css"));
  EXPECT_EQ(Header(*c, "Content-Type"), "text/css; charset=utf-8");

  auto missingRoot = MakeContext("GET");
  // A root that does not exist is refused like a missing file, without an exception.
  EXPECT_FALSE(ServeFromRoot(*missingRoot, dir / "nowhere", "index.html"));
}

// ---------------------------------------------------------------------------------------------------------

TEST(StaticStreaming, LargeFileIsProducedInChunks) {
  testutil::TempDir dir;
  constexpr std::size_t kSize = 10 * 1024 * 1024;
  std::string content(kSize, '\0');
  // The first term repeats every 256 bytes, and the second shifts the values by one for each
  // 4096-byte block. Neighbouring 64 KiB chunks therefore differ by 16 in every byte modulo 256,
  // and a chunk sent twice or skipped is noticed.
  for (std::size_t i = 0; i < kSize; ++i) content[i] = static_cast<char>((i * 31 + i / 4096) & 0xff);
  WriteFile(dir / "big.bin", content);

  auto c = MakeContext("GET");
  ASSERT_TRUE(ServeFile(*c, dir / "big.bin"));
  EXPECT_EQ(Header(*c, "Content-Length"), std::to_string(kSize));
  ASSERT_NE(c->Res().producer, nullptr);
  EXPECT_TRUE(c->Res().body.empty());
  constexpr std::size_t kChunk = 64 * 1024;
  std::size_t reads = 0;
  const std::string got = Body(*c, kChunk, &reads);
  // 10 MiB in pulls of at most 64 KiB takes at least 160 of them.
  EXPECT_GE(reads, kSize / kChunk);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 10 MiB strings.
  EXPECT_TRUE(got == content) << "streamed bytes differ from the file";

  // Both ends are included, so this asks for 1,000,000 bytes, starting at an offset that is not a
  // multiple of the chunk size.
  auto part = MakeContext("GET", {{"Range", "bytes=5000000-5999999"}});
  ASSERT_TRUE(ServeFile(*part, dir / "big.bin"));
  EXPECT_EQ(part->Status(), 206);
  EXPECT_TRUE(Body(*part, kChunk) == content.substr(5000000, 1000000));
}

TEST_F(StaticServe, ContentIsReleasedWhateverHappens) {
  struct Case {
    const char* name;
    HeaderList headers;
    // True when the answer has a body that must be read to its end before the content can be let
    // go; the other cases have nothing to send.
    bool drain;
  };
  const Case cases[] = {
      {"not modified", {{"If-None-Match", "\"v1\""}}, false},
      {"precondition failed", {{"If-Match", "\"v2\""}}, false},
      {"unsatisfiable", {{"Range", "bytes=99-"}}, false},
      {"body drained", {}, true},
      {"multipart drained", {{"Range", "bytes=0-1,3-4"}}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = MakeContext("GET", tc.headers);
    bool held = false;
    // The context receives the only owner of the content, so the flag follows what the response
    // does with it.
    ServeContent(*c, std::make_unique<TrackedContent>(OpenRead(path_), held), Letters());
    if (tc.drain) {
      Body(*c);
      // The producer object remains in the response after the last read, but it must already have
      // released the reader it drew from.
      EXPECT_NE(c->Res().producer, nullptr);  // still held, yet done with the file
    }
    EXPECT_FALSE(held);
  }

  // An answer dropped before its body was sent lets the file go with it.
  auto c = MakeContext("GET");
  bool held = false;
  ServeContent(*c, std::make_unique<TrackedContent>(OpenRead(path_), held), Letters());
  // The body has not been pulled yet, so the content must still be there for the producer.
  EXPECT_TRUE(held);
  c.reset();
  EXPECT_FALSE(held);
}

TEST_F(StaticServe, FileShrinkingUnderwayFailsTheBody) {
  auto c = Serve("GET");
  // The answer has already announced 26 bytes and holds the file open; cutting the file to 10
  // leaves 16 of them missing.
  ASSERT_EQ(::truncate(path_.c_str(), 10), 0);
  char buf[64];
  auto first = c->Res().producer->Read(buf, sizeof buf);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::string(buf, *first), kLetters.substr(0, 10));
  // The second read finds nothing more in the file. Returning zero would mean a finished body, as
  // in the loop of Body, so an error is required.
  auto second = c->Res().producer->Read(buf, sizeof buf);
  EXPECT_FALSE(second.has_value()) << "a short file must not look like a finished body";
}

// ---------------------------------------------------------------------------------------------------------

TEST(StaticHttpDate, Formats) {
  struct Case {
    std::int64_t unix;
    const char* text;
  };
  // Each pair is checked in both directions. The value -1 lies before the epoch and must fall on
  // the previous day, and the leap day of 2000 shows that this century year counts as a leap year.
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {kMod, kModText},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatHTTPDate(c.unix), c.text) << c.unix;
    EXPECT_EQ(ParseHTTPDate(c.text), c.unix) << c.text;
  }
}

TEST(StaticHttpDate, ParsesTheThreeForms) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> unix;
  };
  // The last valid case lies ten days after kMod, hence 10 * 86400 seconds more. Refusals include
  // a day missing from the month, hour 24, second 60, a one-digit day in the first form and a
  // trailing space. The zone name UTC is accepted only in the form with the full day name.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kMod},
      {"sun, 06 NOV 1994 08:49:37 GMT", kMod},  // names in any letter case
      {"Sunday, 06-Nov-94 08:49:37 GMT", kMod},
      {"Sunday, 06-Nov-94 08:49:37 UTC", kMod},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},  // two-digit years before 69 are of the 2000s
      {"Sun Nov  6 08:49:37 1994", kMod},
      {"Sun Nov 06 08:49:37 1994", kMod},
      {"Sun Nov 6 08:49:37 1994", kMod},
      {"Wed Nov 16 08:49:37 1994", kMod + 10 * 86400},
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},  // RFC 850 wants the full day name
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHTTPDate(c.text), c.unix) << c.text;
}

// Runs from the start of 1940 to the end of 2069, so negative times are covered as well. The step
// is no whole number of days, which makes the time of day change along with the date over some
// 30,800 instants.
TEST(StaticHttpDate, RoundTripsAcrossTheCalendar) {
  // Every 37 hours and 11 seconds over about 130 years, crossing leap days and years.
  for (std::int64_t t = -946771200; t < 3155760000; t += 37 * 3600 + 11) {
    const std::string text = FormatHTTPDate(t);
    ASSERT_EQ(ParseHTTPDate(text), t) << text;
  }
}
