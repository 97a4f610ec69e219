#pragma once
// Streaming reader of multipart/form-data bodies. Bytes go in as they arrive from the connection, in chunks of
// any size; parts come out through a sink as a header followed by their content in pieces, so a file part of
// any size passes through a few dozen bytes of internal state and is never held whole.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace corvessa::http {

struct PartHeader {
  std::string name;                     // Content-Disposition: form-data; name="..."
  std::optional<std::string> filename;  // filename="..." (present, possibly empty, for file parts)
  std::string contentType;              // the part's Content-Type as sent, empty when absent
};

// Receives the body's parts as they are parsed. A failing Status aborts parsing with that very error.
class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  virtual Status OnPartBegin(const PartHeader& h) = 0;
  virtual Status OnPartData(std::string_view chunk) = 0;  // zero or more calls, in order, never empty
  virtual Status OnPartEnd() = 0;                         // only once the delimiter after the part is complete
};

struct MultipartLimits {
  std::size_t maxHeaderBytes = 16 * 1024;  // per part's header block, its line ends included
  std::size_t maxParts = 100;
};

// The boundary parameter of a multipart/form-data Content-Type, or an error (another type, no boundary,
// a boundary that is empty, longer than 70 characters or holds control characters). Type and parameter
// names are compared without regard to case; a quoted boundary is unquoted.
Result<std::string> BoundaryOf(std::string_view contentType);

class MultipartParser {
 public:
  MultipartParser(std::string boundary, MultipartSink& sink, MultipartLimits limits = {});

  // Any chunk size; a delimiter may be split anywhere. After the first error every call returns it again.
  Status Feed(std::string_view chunk);
  // The body has ended: an error unless the closing delimiter was seen.
  Status Finish();
  // The closing delimiter was seen; whatever follows it is ignored.
  bool Done() const;
  // Bytes held back between calls: a possible delimiter start, or a header block being gathered.
  std::size_t BufferedBytes() const { return pending_.size() + header_.size(); }

 private:
  enum class State {
    Preamble,       // before the first delimiter: dropped
    AfterBoundary,  // just past "--" boundary: "--", padding or CRLF must follow
    CloseDash,      // one '-' of the closing "--" seen
    Padding,        // blanks after the boundary, waiting for CR
    LineFeed,       // CR seen, waiting for LF
    Headers,        // gathering a part's header block
    Body,           // a part's content
    Done,
  };

  Status Step(std::string_view& in);
  Status ScanContent(std::string_view& in);
  Status ReadDelimiterTail(std::string_view& in);
  Status ReadHeaders(std::string_view& in);
  Status Emit(std::string_view bytes);
  Status EndPart(State next);

  std::string delimiter_;  // CRLF "--" boundary
  MultipartSink& sink_;
  MultipartLimits limits_;
  State state_ = State::Preamble;
  std::string pending_;  // a proper prefix of delimiter_ seen at the end of the last chunk
  std::string header_;   // the current part's header block so far
  std::size_t parts_ = 0;
  bool partOpen_ = false;
  std::optional<Error> failure_;
};

// A ready-made sink: keeps text fields (parts without a filename) with a cap on their total size, and
// forwards file parts, whatever their name, to a delegate. Fields may come after the file, so they are
// complete only once the parser is done.
class FormCollector : public MultipartSink {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  static constexpr std::size_t kDefaultMaxFieldBytes = 64 * 1024;

  // `maxFieldBytes` bounds the names and values of all text fields together.
  explicit FormCollector(MultipartSink& files, std::size_t maxFieldBytes = kDefaultMaxFieldBytes);

  Status OnPartBegin(const PartHeader& h) override;
  Status OnPartData(std::string_view chunk) override;
  Status OnPartEnd() override;

  // The first value sent for the text field `name`.
  std::optional<std::string_view> Value(std::string_view name) const;
  // Every text field in the order received, repeated names included.
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  Status Count(std::size_t bytes);

  MultipartSink& files_;
  std::size_t maxFieldBytes_;
  std::size_t fieldBytes_ = 0;
  std::vector<Field> fields_;
  bool inFile_ = false;
};

}  // namespace corvessa::http
