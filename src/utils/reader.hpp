#pragma once
// Content read by position: a blob, a static file, a part of an upload. The engine that sends content and
// the stores that keep it meet here, so neither has to know where the bytes live.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace corvessa::inline utils {

class ContentReader {
 public:
  virtual ~ContentReader() = default;
  // The length of the content, fixed when it was opened.
  virtual std::uint64_t Size() const = 0;
  // Up to `len` bytes from `offset`; fewer only at the end of the content.
  virtual Result<std::size_t> ReadAt(std::uint64_t offset, char* buf, std::size_t len) = 0;
  // An open descriptor of a local file holding the content at the same offsets, valid while the reader
  // lives, so that a sender may hand its bytes to the kernel instead of copying them through a buffer;
  // -1 when the content lives elsewhere (in memory, in a remote store).
  virtual int LocalDescriptor() const { return -1; }
};

// Opens a regular file of the local disk for reading, its size taken from the open file. Non-blocking, so
// that a FIFO put in the file's place is refused instead of stalling the thread; `extraFlags` adds to the
// flags of open(2) (O_NOFOLLOW, say). The error carries the system's text; a missing file is of kind
// NotFound. `modTime`, when given, receives the file's modification time (unix seconds).
Result<std::unique_ptr<ContentReader>> OpenLocalFile(const std::string& path, int extraFlags = 0,
                                                     std::int64_t* modTime = nullptr);

// Content held in memory (small contents, test doubles).
std::unique_ptr<ContentReader> ReaderOf(std::string content);

// Hands `length` bytes of `reader` from `offset` to `sink` in pieces of at most `chunk` bytes; `sink`'s
// failure ends the copy, and so does content that ends too early.
template <class Sink>
Status CopyContent(ContentReader& reader, std::uint64_t offset, std::uint64_t length, Sink&& sink,
                   std::size_t chunk = 1024 * 1024) {
  auto buf = std::make_unique<char[]>(chunk);
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(length < chunk ? length : chunk);
    auto got = reader.ReadAt(offset, buf.get(), want);
    if (!got) return Err(got.error());
    if (*got == 0) return StorageErr("content shorter than expected");
    if (auto st = sink(std::string_view(buf.get(), *got)); !st) return st;
    offset += *got;
    length -= *got;
  }
  return {};
}

}  // namespace corvessa::inline utils
