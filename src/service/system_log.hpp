#pragma once
// The system log: business events stored as SystemLog records. Producers hand records to one background
// writer through a bounded queue, so that no request ever waits for the database on its account.
#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "repository/db.hpp"
#include "utils/error.hpp"
#include "utils/logger.hpp"

namespace corvessa::service {

// The producer side of the system log. Each writer owns one thread that inserts the queued records into
// its database; the application makes one at start-up and hands it to the services that record events.
class SystemLogWriter {
 public:
  // Starts the writer thread. A record the database refuses is reported to `appLog` and dropped.
  SystemLogWriter(std::shared_ptr<repository::Database> db, AppLogger& appLog);
  // Writes what is waiting, then stops the thread.
  ~SystemLogWriter();
  SystemLogWriter(const SystemLogWriter&) = delete;
  SystemLogWriter& operator=(const SystemLogWriter&) = delete;

  // Queues one record (level "info", "warn" or "error"; a short module word; the message), stamped with
  // the current time. Never waits: with 256 records already waiting, or without a running thread, the
  // record is dropped without a message.
  void Write(std::string_view level, std::string_view module, std::string message);

  template <class... A>
  void Info(std::string_view module, std::string_view format, const A&... args);
  template <class... A>
  void Warn(std::string_view module, std::string_view format, const A&... args);
  template <class... A>
  void Error(std::string_view module, std::string_view format, const A&... args);

  // For tests: waits until the queue is empty and the writer has finished its record; false on timeout.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  struct Queue;
  void Loop();

  std::shared_ptr<repository::Database> db_;
  AppLogger& appLog_;
  std::unique_ptr<Queue> queue_;
  std::thread thread_;
};

namespace systemlog {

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

}  // namespace systemlog

template <class... A>
void SystemLogWriter::Info(std::string_view module, std::string_view format, const A&... args) {
  Write("info", module, systemlog::Sprintf(format, args...));
}
template <class... A>
void SystemLogWriter::Warn(std::string_view module, std::string_view format, const A&... args) {
  Write("warn", module, systemlog::Sprintf(format, args...));
}
template <class... A>
void SystemLogWriter::Error(std::string_view module, std::string_view format, const A&... args) {
  Write("error", module, systemlog::Sprintf(format, args...));
}

}  // namespace corvessa::service
