// Range and conditional headers against a small content: parsing, coalescing, and the whole answer as a
// download would give it, its body pulled to the end.
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "http/context.hpp"
#include "http/static.hpp"

using namespace corvessa;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view content = "0123456789abcdefghijklmnopqrstuvwxyz";

  // Line one: the method; then Range, If-Range, If-Match, If-None-Match, If-Modified-Since,
  // If-Unmodified-Since, one per line.
  const std::string method(fuzz::Take(in));
  const std::string range(fuzz::Take(in));
  if (auto ranges = http::ParseRange(range, content.size())) {
    for (const auto& r : *ranges)
      if (r.length == 0 || r.start + r.length > content.size()) __builtin_trap();
    (void)http::CoalesceRanges(*ranges);
  }

  http::Request req;
  req.method = method.empty() ? "GET" : method;
  req.headers.push_back({"Range", range});
  for (const char* name : {"If-Range", "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"}) {
    if (in.empty()) break;
    req.headers.push_back({name, std::string(fuzz::Take(in))});
  }
  http::Context c(std::move(req));
  http::ContentInfo info{.name = "a.txt", .modTime = 1700000000, .size = content.size(), .etag = "\"abc\""};
  http::ServeContent(c, ReaderOf(std::string(content)), info);
  auto& res = c.Res();
  if (res.producer && !res.headOnly) {
    std::string body(res.length, '\0');
    std::uint64_t got = 0;
    while (got < res.length) {
      auto n = res.producer->Read(body.data() + got, body.size() - got);
      if (!n || *n == 0) __builtin_trap();  // shorter than the Content-Length it announced
      got += *n;
    }
  }
  return 0;
}
