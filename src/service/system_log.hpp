#pragma once
// The system log: business events stored as SystemLog records. Producers hand records to one background
// writer through a bounded queue, so that no request ever waits for the database on its account.
#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "repository/db.hpp"
#include "utils/error.hpp"

namespace corvessa::service {

// Keeps the database handle, creates the queue (room for 256 waiting records) and starts the writer
// thread, which lives for the rest of the process. A further call replaces the queue; the previous writer
// stops once it has written what was waiting in the old one.
void InitSystemLog(std::shared_ptr<repository::Database> db);

// The record type SystemLog lives in namespace corvessa; a function of the same name there would hide it
// from every file that sees both, so the producer side has a namespace of its own.
namespace systemlog {

// Queues one record (level "info", "warn" or "error"; a short module word; the message), stamped with the
// current time. Never waits: before InitSystemLog, or with 256 records already waiting, the record is
// dropped without a message.
void SystemLog(std::string_view level, std::string_view module, std::string message);

namespace detail {

// The natural text form of one argument: text as is, numbers in decimal, an Error as its message.
template <class T>
std::string ArgText(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    return v.What();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    return fmt::format("{}", v);
  }
}

std::string Format(std::string_view format, std::span<const std::string> args);

}  // namespace detail

// printf-style formatting: %s, %d and %v each take the next argument in its text form, %% is a percent
// sign, any other % sequence is written as it stands. A missing argument shows as %!s(MISSING) (with the
// verb used), surplus arguments are listed at the end as %!(EXTRA a, b), so a mismatch stays visible.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const std::array<std::string, sizeof...(A)> texts{detail::ArgText(args)...};
  return detail::Format(format, texts);
}

template <class... A>
void Info(std::string_view module, std::string_view format, const A&... args) {
  SystemLog("info", module, Sprintf(format, args...));
}
template <class... A>
void Warn(std::string_view module, std::string_view format, const A&... args) {
  SystemLog("warn", module, Sprintf(format, args...));
}
template <class... A>
void Error(std::string_view module, std::string_view format, const A&... args) {
  SystemLog("error", module, Sprintf(format, args...));
}

// For tests: waits until the queue is empty and the writer has finished its record; false on timeout.
// True at once when there is no queue.
bool WaitIdle(std::chrono::milliseconds timeout);

}  // namespace systemlog
}  // namespace corvessa::service
