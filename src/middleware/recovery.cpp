#include "middleware/recovery.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <strings.h>

#include "utils/time.hpp"

namespace corvessa::middleware {
namespace {

// The report names the failure and the request that caused it; the credentials it carried stay out.
std::string Report(const http::Context& c, std::string_view what) {
  std::string out = "[Recovery] " + FormatPlain(Now()) + " panic recovered:\n";
  out += c.Method() + " " + c.Path() + " HTTP/" + (c.Version() == 10 ? "1.0" : "1.1") + "\r\n";
  for (const auto& h : c.Headers()) {
    const bool secret = h.name.size() == 13 && strncasecmp(h.name.c_str(), "Authorization", 13) == 0;
    out += h.name + ": " + (secret ? std::string("*") : h.value) + "\r\n";
  }
  out += "\r\n";
  out += what;
  out += "\n";
  return out;
}

void Recover(http::Context& c, std::string_view what) {
  const std::string report = Report(c, what);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  // The handlers behind the failed one must not run as the chain unwinds.
  c.Abort();
  if (!c.Written()) c.Data(500, "", "");
}

}  // namespace

http::Handler Recovery() {
  return [](http::Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      Recover(c, e.what());
    } catch (...) {
      Recover(c, "unknown exception (not derived from std::exception)");
    }
  };
}

}  // namespace corvessa::middleware
