/*
 * Implements the state of one request as it passes through its handlers: the walk along the chain,
 * values shared between handlers, capped body reading and the answer being built. Both ways of
 * reading the body go through ReadBodySome, which counts the bytes against the route's cap. When a
 * body is refused or breaks off, the connection is marked to close, since unread bytes may still
 * be on it.
 */
#include "http/context.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <strings.h>

namespace corvessa::http {
namespace {

// Beyond any chain's length, yet far enough below the maximum that the increments still to come in
// enclosing Next calls cannot overflow.
constexpr long kAborted = std::numeric_limits<long>::max() / 2;

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

const Error ErrBodyTooLarge{ErrorKind::TooLarge, "请求体过大", &ErrBodyTooLarge};

// The first match wins. The view points into the list and is invalid once that header is changed
// or removed.
std::string_view FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers)
    if (SameName(h.name, name)) return h.value;
  return {};
}

Context::Context(Request req) : req_(std::move(req)) {}

std::optional<std::string> Context::Query(std::string_view key) const {
  for (const auto& [k, v] : req_.query)
    if (k == key) return v;
  return std::nullopt;
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

void Context::Set(std::string key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

// Use the pointer only until the next Set, which may move the entries when it appends.
const std::any* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : values_)
    if (k == key) return &v;
  return nullptr;
}

// A handler may call Next itself. With three handlers, if the first does, the inner call runs the
// other two and leaves index_ at 3; the outer loop raises it to 4 and ends, so none runs twice. A
// handler that returns without calling Next is still followed by the next one unless it aborts.
void Context::Next() {
  if (chain_ == nullptr) return;
  ++index_;
  while (index_ < static_cast<long>(chain_->size())) {
    (*chain_)[static_cast<std::size_t>(index_)](*this);
    ++index_;
  }
}

void Context::Abort() { index_ = kAborted; }

bool Context::IsAborted() const { return index_ >= kAborted; }

void Context::LimitBody(std::uint64_t max) {
  bodyLimit_ = max;
  if (max > 0 && req_.body) req_.body->Bounded();
}

Result<std::string> Context::ReadBody(std::size_t cap) {
  std::string body;
  if (!req_.body) return body;
  if (bodyLimit_ > 0 && bodyLimit_ < cap) cap = static_cast<std::size_t>(bodyLimit_);
  const auto len = req_.body->Length();
  // An announced length over the cap is refused before a byte is read.
  if (len && *len > cap) {
    CloseAfter();
    return std::unexpected(ErrBodyTooLarge);
  }
  // Pieces land in the string itself, so a handler waiting for the next piece keeps little on its stack;
  // they are no larger than the body announced (one byte more, to see its end), and without a length they
  // start small and grow with what arrives, so that a client who announces much and sends little pins
  // little.
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr std::size_t kFirstPiece = 4 * 1024;
  for (;;) {
    const std::size_t had = body.size();
    // With a length of 100 the first piece is 101 bytes, and after 100 have come a piece of 1
    // finds the end. Without a length, full reads ask for 4, 4, 8, 16, 32 and then 64 KiB. The
    // inner min keeps the subtraction from wrapping below zero.
    std::size_t piece = len ? static_cast<std::size_t>(*len) - std::min<std::size_t>(had, *len) + 1
                            : std::max(kFirstPiece, had);
    piece = std::min(piece, kPiece);
    body.resize(had + piece);
    auto n = ReadBodySome(body.data() + had, piece);
    if (!n) return std::unexpected(n.error());
    body.resize(had + *n);
    if (*n == 0) break;
    if (body.size() > cap) {
      CloseAfter();
      return std::unexpected(ErrBodyTooLarge);
    }
  }
  body.shrink_to_fit();
  return body;
}

Result<std::size_t> Context::ReadBodySome(char* buf, std::size_t cap) {
  if (!req_.body) return std::size_t{0};
  auto n = req_.body->Read(buf, cap);
  if (!n) {
    // What is left of a broken body cannot be skipped: the connection ends with this answer.
    CloseAfter();
    return n;
  }
  bodyRead_ += *n;
  // The count runs over all reads of this request. Exactly the limit passes; one byte more fails.
  if (bodyLimit_ > 0 && bodyRead_ > bodyLimit_) {
    CloseAfter();
    return std::unexpected(ErrBodyTooLarge);
  }
  return n;
}

std::optional<std::uint64_t> Context::BodyLength() const {
  // No body counts as length 0, while nullopt means a body whose length was not announced.
  if (!req_.body) return std::uint64_t{0};
  return req_.body->Length();
}

void Context::SetHeader(std::string_view name, std::string value) {
  RemoveHeader(name);
  res_.headers.push_back({std::string(name), std::move(value)});
}

void Context::RemoveHeader(std::string_view name) {
  auto& hs = res_.headers;
  std::erase_if(hs, [&](const HeaderField& h) { return SameName(h.name, name); });
}

void Context::AddHeader(std::string name, std::string value) { res_.headers.push_back({std::move(name), std::move(value)}); }

void Context::Data(int status, std::string_view contentType, std::string body) {
  res_.status = status;
  if (!contentType.empty()) SetHeader("Content-Type", std::string(contentType));
  res_.body = std::move(body);
  // Drops a producer set by an earlier Stream, which would otherwise take precedence over the
  // body.
  res_.producer.reset();
  res_.written = true;
}

void Context::Stream(int status, std::uint64_t length, std::unique_ptr<BodyProducer> producer) {
  res_.status = status;
  res_.body.clear();
  res_.producer = std::move(producer);
  res_.length = length;
  res_.written = true;
}

void Context::RunFinished() {
  // Moved out first, so a callback may register another without disturbing this loop, and a second
  // call does not repeat these.
  auto fns = std::move(finished_);
  for (auto& fn : fns) fn(*this);
}

Result<std::size_t> StringBodyReader::Read(char* buf, std::size_t cap) {
  const std::size_t n = std::min(cap, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace corvessa::http
