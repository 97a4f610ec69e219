/*
 * Runs the background writer of the system log and fills in its message templates. Write appends
 * under the queue's mutex and wakes Loop, which takes records out in order of arrival and inserts
 * them with the mutex released, so a slow database delays the writer but not the callers. On
 * destruction Loop ends only once the queue is drained.
 */
#include "service/system_log.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "repository/orm.hpp"
#include "utils/logger.hpp"

namespace corvessa::service {
namespace {

// Counts waiting records only; with one more being inserted, 257 can be held at once.
constexpr std::size_t kQueueCapacity = 256;

}  // namespace

struct SystemLogWriter::Queue {
  std::mutex mu;
  std::condition_variable ready;  // a record was queued, or the writer is stopping
  std::condition_variable idle;   // the writer finished a record
  std::deque<model::SystemLog> waiting;
  // True from taking a record until its insert has ended, so that WaitIdle does not mistake an
  // empty queue for finished work.
  bool writing = false;
  bool running = false;  // the thread runs and takes records
  bool stopping = false;
};

SystemLogWriter::SystemLogWriter(std::shared_ptr<repository::Database> db, AppLogger& appLog)
    : db_(std::move(db)), appLog_(appLog), queue_(std::make_unique<Queue>()) {
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::exception& e) {
    // Without a writer records are dropped; the server itself goes on.
    appLog_.Error("启动系统日志写入任务失败", {{"error", e.what()}});
    // Here running stays false, so Write turns every record away and the queue never fills.
    return;
  }
  std::lock_guard lock(queue_->mu);
  queue_->running = true;
}

SystemLogWriter::~SystemLogWriter() {
  {
    // Setting the flag under the mutex keeps the writer from missing the wake-up between testing
    // its condition and going to sleep.
    std::lock_guard lock(queue_->mu);
    queue_->stopping = true;
  }
  queue_->ready.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SystemLogWriter::Loop() {
  Queue& q = *queue_;
  for (;;) {
    model::SystemLog record;
    {
      std::unique_lock lock(q.mu);
      q.ready.wait(lock, [&] { return !q.waiting.empty() || q.stopping; });
      // Empty after the wait means stopping; records still waiting at that point are inserted
      // first.
      if (q.waiting.empty()) return;
      record = std::move(q.waiting.front());
      q.waiting.pop_front();
      q.writing = true;
    }
    if (auto st = repository::orm::Insert(*db_, record); !st)
      appLog_.Error("写入系统日志失败", {{"error", st.error().What()}});
    {
      std::lock_guard lock(q.mu);
      q.writing = false;
    }
    q.idle.notify_all();
  }
}

void SystemLogWriter::Write(std::string_view level, std::string_view module, std::string message) {
  model::SystemLog record;
  record.Level = std::string(level);
  record.Module = std::string(module);
  record.Message = std::move(message);
  record.CreatedAt = Now();
  {
    std::lock_guard lock(queue_->mu);
    if (!queue_->running || queue_->stopping || queue_->waiting.size() >= kQueueCapacity) return;
    queue_->waiting.push_back(std::move(record));
  }
  queue_->ready.notify_one();
}

bool SystemLogWriter::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(queue_->mu);
  return queue_->idle.wait_for(lock, timeout, [&] { return queue_->waiting.empty() && !queue_->writing; });
}

namespace systemlog {

namespace detail {

std::string Format(std::string_view format, std::span<const std::string> args) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A percent sign ending the template is copied as it is, which also keeps the read of the verb
    // below within bounds.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char verb = format[++i];
    switch (verb) {
      case '%':
        out += '%';
        break;
      case 's':
      case 'd':
      case 'v':
        if (next < args.size()) {
          out += args[next++];
        } else {
          out += "%!";
          out += verb;
          out += "(MISSING)";
        }
        break;
      // An unknown verb uses up no argument: "%x" with the argument "a" gives "%x%!(EXTRA a)".
      default:
        out += '%';
        out += verb;
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t i = next; i < args.size(); ++i) {
      if (i > next) out += ", ";
      out += args[i];
    }
    out += ')';
  }
  return out;
}

}  // namespace detail
}  // namespace systemlog
}  // namespace corvessa::service
