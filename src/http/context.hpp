#pragma once
// One request on its way through the handler chain: what was asked, the values the middleware set, and
// the answer under construction. Generic: it knows nothing of users, files or settings.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace corvessa::http {

class Context;
using Handler = std::function<void(Context&)>;
using HandlersChain = std::vector<Handler>;

struct HeaderField {
  std::string name;
  std::string value;
};
using HeaderList = std::vector<HeaderField>;

// Finds a header by name, ignoring letter case; empty when absent.
std::string_view FindHeader(const HeaderList& headers, std::string_view name);

// Supplies the request body piece by piece (the server's connection, or a string in tests).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Fills up to cap bytes; 0 means the body has ended.
  virtual Result<std::size_t> Read(char* buf, std::size_t cap) = 0;
  // The announced length, when the request has one.
  virtual std::optional<std::uint64_t> Length() const = 0;
  // The body is small by its route's cap: from now on it must arrive whole within the server's body
  // deadline, not merely keep making progress.
  virtual void Bounded() {}
};

// A body that is one stretch of an open local file: its bytes from `offset` on, as many as the answer's
// length.
struct FileSpan {
  int fd = -1;
  std::uint64_t offset = 0;
};

// Produces a response body piece by piece; called on the worker pool, never on a network thread.
class BodyProducer {
 public:
  virtual ~BodyProducer() = default;
  // Fills up to cap bytes; 0 before the announced length is reached is a failure of the source.
  virtual Result<std::size_t> Read(char* buf, std::size_t cap) = 0;
  // When the whole body is a stretch of a local file, where it lies; the server then has the kernel send
  // it from the file (no buffer of the server's in between) and never calls Read. The descriptor stays
  // open while the producer lives.
  virtual std::optional<FileSpan> File() const { return std::nullopt; }
};

// The request body was larger than the caller allowed.
extern const Error ErrBodyTooLarge;

struct Request {
  std::string method;
  std::string target;    // as received: path and query
  std::string path;      // percent-decoded path, without the query
  std::string rawQuery;  // the query as received, without "?"
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  HeaderList headers;
  std::string remoteIP;  // peer address without port
  bool trustForwarded = true;  // whether the peer may name the client in X-Real-IP / X-Forwarded-For
  unsigned version = 11;  // 10 or 11
  std::unique_ptr<BodyReader> body;  // null = no body
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;                        // used when no producer is set
  std::unique_ptr<BodyProducer> producer;  // a streamed body of `length` bytes
  std::uint64_t length = 0;
  bool written = false;     // an answer has been set
  bool closeAfter = false;  // close the connection once the answer is sent
  bool headOnly = false;    // send the headers of the answer without its body (HEAD)
  std::uint64_t bodySent = 0;  // body bytes the client was sent, counted by the server
};

class Context {
 public:
  explicit Context(Request req);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- the request ----
  const std::string& Method() const { return req_.method; }
  const std::string& Path() const { return req_.path; }
  const std::string& Target() const { return req_.target; }
  const std::string& RawQuery() const { return req_.rawQuery; }
  // The first value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> Query(std::string_view key) const;
  std::string_view Header(std::string_view name) const { return FindHeader(req_.headers, name); }
  const HeaderList& Headers() const { return req_.headers; }
  const std::string& RemoteIP() const { return req_.remoteIP; }
  bool TrustsForwarded() const { return req_.trustForwarded; }
  unsigned Version() const { return req_.version; }
  // A path parameter (":id" registered, "id" asked); empty when absent.
  std::string_view Param(std::string_view name) const;

  // ---- values set along the chain ----
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // ---- the chain ----
  // Runs the rest of the chain and returns when it has finished.
  void Next();
  // The handlers after the current one do not run.
  void Abort();
  bool IsAborted() const;

  // ---- errors recorded while handling (shown by the access log) ----
  void AddError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& Errors() const { return errors_; }

  // ---- the request body ----
  bool HasBody() const { return req_.body != nullptr; }
  // The most this route takes of a body (0: the handler decides), set by a guard before anything is read.
  // Reads past it fail with ErrBodyTooLarge, and a capped body must arrive whole within the server's body
  // deadline.
  void LimitBody(std::uint64_t max);
  std::uint64_t BodyLimit() const { return bodyLimit_; }
  // The whole body; ErrBodyTooLarge when it holds more than cap bytes, or more than the route's cap (the
  // connection is then closed).
  Result<std::string> ReadBody(std::size_t cap);
  // Piece by piece, for bodies too large to hold; 0 at the end.
  Result<std::size_t> ReadBodySome(char* buf, std::size_t cap);
  std::optional<std::uint64_t> BodyLength() const;

  // ---- the answer ----
  int Status() const { return res_.status; }
  void SetStatus(int status) { res_.status = status; }
  // Replaces every header of that name.
  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string name, std::string value);
  void RemoveHeader(std::string_view name);
  std::string_view ResponseHeader(std::string_view name) const { return FindHeader(res_.headers, name); }
  // Sets the whole answer: status, content type and body.
  void Data(int status, std::string_view contentType, std::string body);
  // Sets a streamed answer of `length` bytes; headers are set before.
  void Stream(int status, std::uint64_t length, std::unique_ptr<BodyProducer> producer);
  bool Written() const { return res_.written; }
  // Closes the connection after this answer (for instance when the body was not read).
  void CloseAfter() { res_.closeAfter = true; }
  // Called once the answer has left (or failed to leave); `error` is empty on success.
  void OnFinished(std::function<void(Context&)> fn) { finished_.push_back(std::move(fn)); }

  // ---- for the engine and the server ----
  void SetChain(const HandlersChain* chain) {
    chain_ = chain;
    index_ = -1;
  }
  void SetParams(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }
  Request& Req() { return req_; }
  Response& Res() { return res_; }
  void RunFinished();

 private:
  Request req_;
  Response res_;
  const HandlersChain* chain_ = nullptr;
  long index_ = -1;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::pair<std::string, std::any>> values_;
  std::vector<std::string> errors_;
  std::vector<std::function<void(Context&)>> finished_;
  std::uint64_t bodyLimit_ = 0;
  std::uint64_t bodyRead_ = 0;
};

// A body held in memory, for requests built by tests and internal callers.
class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t cap) override;
  std::optional<std::uint64_t> Length() const override { return data_.size(); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace corvessa::http
