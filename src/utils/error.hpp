#pragma once
// Failures travel as values. An Error carries its message and its kind; business errors are static
// objects recognised by identity, and the record layer's "not found" is a kind of its own. The kinds
// after `Business` say how a caller is told of the failure; api/answer.hpp holds the one table that
// turns a kind into an HTTP status and code.
#include <expected>
#include <string>
#include <utility>

namespace corvessa::inline utils {

enum class ErrorKind {
  Plain,     // a failure with a message of its own
  NotFound,  // the record layer found no row
  Database,  // the database reported a failure
  Business,  // one of the static business errors (identity in `Error::identity`)
  Storage,   // the disk under the server could not be read or written (full, read-only, failing)
  // Every kind above is told as a refused request. These are told otherwise:
  Unauthenticated,  // the caller is not (or no longer) known
  Forbidden,        // the caller may not do this
  Missing,          // what was asked for does not exist
  TooLarge,         // the request is larger than allowed
  Throttled,        // the caller asks too often
  Unavailable,      // the site is switched off for maintenance
  Internal,         // the server failed at something the caller could not have got wrong
};

struct Error {
  ErrorKind kind = ErrorKind::Plain;
  std::string message;
  const Error* identity = nullptr;

  // True when this error is (a copy of) the static error `other`.
  bool Is(const Error& other) const { return identity != nullptr && identity == other.identity; }
  bool IsNotFound() const { return kind == ErrorKind::NotFound; }
  const std::string& What() const { return message; }
};

inline Error MakeError(std::string message) { return Error{ErrorKind::Plain, std::move(message), nullptr}; }
inline Error DatabaseError(std::string message) {
  return Error{ErrorKind::Database, std::move(message), nullptr};
}
inline Error StorageError(std::string message) { return Error{ErrorKind::Storage, std::move(message), nullptr}; }
inline Error NotFoundError() { return Error{ErrorKind::NotFound, "record not found", nullptr}; }

// The same failure (its message and identity kept) to be told as `kind`.
inline Error As(ErrorKind kind, Error e) {
  e.kind = kind;
  return e;
}
inline Error As(ErrorKind kind, std::string message) { return Error{kind, std::move(message), nullptr}; }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Err(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Err(std::string message) { return std::unexpected<Error>(MakeError(std::move(message))); }
inline std::unexpected<Error> StorageErr(std::string message) { return Err(StorageError(std::move(message))); }

}  // namespace corvessa::inline utils
