// The multipart reader over any body, fed in pieces of any size, with a boundary taken from the input.
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "http/multipart.hpp"

namespace {

using namespace corvessa;

// Counts what a file part delivers, checking the order of the calls the parser promises.
class FileSink : public http::MultipartSink {
 public:
  Status OnPartBegin(const http::PartHeader&) override {
    if (open_) __builtin_trap();
    open_ = true;
    return {};
  }
  Status OnPartData(std::string_view chunk) override {
    if (!open_ || chunk.empty()) __builtin_trap();
    bytes_ += chunk.size();
    return {};
  }
  Status OnPartEnd() override {
    if (!open_) __builtin_trap();
    open_ = false;
    return {};
  }

 private:
  bool open_ = false;
  std::size_t bytes_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // First line: the request's Content-Type; the rest: the body.
  const auto boundary = http::BoundaryOf(fuzz::Take(in));
  if (!boundary) return 0;
  FileSink files;
  http::FormCollector form(files, 4096);
  http::MultipartParser parser(*boundary, form, {.maxHeaderBytes = 1024, .maxParts = 16});
  for (std::string_view piece : fuzz::Pieces(in)) {
    if (!parser.Feed(piece)) return 0;
    // Held back between calls: at most a delimiter and a header block.
    if (parser.BufferedBytes() > boundary->size() + 4 + 1024 + 4) __builtin_trap();
  }
  (void)parser.Finish();
  (void)form.Value("project_id");
  return 0;
}
