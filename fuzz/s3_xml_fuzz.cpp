// The request bodies of the S3 door and the text its answers carry: parsing never accepts what it promises
// to refuse, a key read from a body travels back through an answer unchanged, and an answer is well-formed
// XML whatever bytes it was given.
#include <cstdint>
#include <string>

#include "s3/wire/xml.hpp"

using namespace corvessa::s3;
namespace x = corvessa::s3::xml;

namespace {

// `text` as the key of a Delete body written by the answer side, read back by the strict parser.
S3Result<std::string> ThroughAnswer(std::string_view text) {
  pugi::xml_document doc;
  x::Add(x::Add(x::Root(doc, "Delete"), "Object"), "Key", text);
  auto req = x::ParseDelete(x::Serialize(doc));
  if (!req) return std::unexpected(req.error());
  if (req->objects.size() != 1) __builtin_trap();
  return req->objects[0].key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto req = x::ParseDelete(in)) {
    if (req->objects.empty() || req->objects.size() > x::kMaxDeleteObjects) __builtin_trap();
    for (const auto& o : req->objects) {
      if (o.key.empty()) __builtin_trap();
      auto back = ThroughAnswer(o.key);
      if (!back) __builtin_trap();
      // A carriage return is the one character a reader cannot get back from text.
      if (o.key.find('\r') == std::string::npos && *back != o.key) __builtin_trap();
    }
  }
  if (auto parts = x::ParseCompleteMultipart(in)) {
    if (parts->empty() || parts->size() > static_cast<std::size_t>(x::kMaxPartNumber)) __builtin_trap();
    for (const auto& p : *parts)
      if (p.partNumber < 1 || p.partNumber > x::kMaxPartNumber) __builtin_trap();
  }
  (void)x::ParseCreateBucket(in);

  // Any bytes as text: the answer parses, and text XML holds comes back as it was.
  if (!in.empty() && in.size() < (1u << 20)) {
    auto back = ThroughAnswer(in);
    if (!back) __builtin_trap();
    if (x::Literal(in) && *back != in) __builtin_trap();
  }
  pugi::xml_document err;
  const std::string body = x::ErrorBody({"InternalError", 500, std::string(in)}, in, in);
  if (!err.load_buffer(body.data(), body.size())) __builtin_trap();
  if (std::string_view(err.child("Error").child_value("Code")) != "InternalError") __builtin_trap();
  return 0;
}
