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
using namespace corvessa::repository;
namespace {

constexpr std::size_t kQueueCapacity = 256;

struct Queue {
  explicit Queue(std::shared_ptr<Database> d) : db(std::move(d)) {}

  std::shared_ptr<Database> db;
  std::mutex mu;
  std::condition_variable ready;  // a record was queued, or the queue was retired
  std::condition_variable idle;   // the writer finished a record
  std::deque<model::SystemLog> waiting;
  bool writing = false;
  bool retired = false;  // replaced by a newer queue: take no more, stop when drained
};

// Never destroyed, so producers running while the process exits still find a valid (if stale) handle.
std::mutex& CurrentMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<Queue>& CurrentSlot() {
  static auto* slot = new std::shared_ptr<Queue>;
  return *slot;
}

std::shared_ptr<Queue> Current() {
  std::lock_guard lock(CurrentMutex());
  return CurrentSlot();
}

void WriteLoop(const std::shared_ptr<Queue>& q) {
  for (;;) {
    model::SystemLog record;
    {
      std::unique_lock lock(q->mu);
      q->ready.wait(lock, [&] { return !q->waiting.empty() || q->retired; });
      if (q->waiting.empty()) return;
      record = std::move(q->waiting.front());
      q->waiting.pop_front();
      q->writing = true;
    }
    if (auto st = orm::Insert(*q->db, record); !st) Logger().Error("写入系统日志失败", {{"error", st.error().What()}});
    {
      std::lock_guard lock(q->mu);
      q->writing = false;
    }
    q->idle.notify_all();
  }
}

}  // namespace

void InitSystemLog(std::shared_ptr<Database> db) {
  auto q = std::make_shared<Queue>(std::move(db));
  try {
    std::thread([q] { WriteLoop(q); }).detach();
  } catch (const std::exception& e) {
    // Without a writer there is no queue: records are dropped as before start-up.
    Logger().Error("启动系统日志写入任务失败", {{"error", e.what()}});
    return;
  }
  std::shared_ptr<Queue> previous;
  {
    std::lock_guard lock(CurrentMutex());
    previous = std::exchange(CurrentSlot(), q);
  }
  if (previous) {
    {
      std::lock_guard lock(previous->mu);
      previous->retired = true;
    }
    previous->ready.notify_all();
  }
}

namespace systemlog {

void SystemLog(std::string_view level, std::string_view module, std::string message) {
  const std::shared_ptr<Queue> q = Current();
  if (!q) return;
  model::SystemLog record;
  record.Level = std::string(level);
  record.Module = std::string(module);
  record.Message = std::move(message);
  record.CreatedAt = Now();
  {
    std::lock_guard lock(q->mu);
    if (q->retired || q->waiting.size() >= kQueueCapacity) return;
    q->waiting.push_back(std::move(record));
  }
  q->ready.notify_one();
}

bool WaitIdle(std::chrono::milliseconds timeout) {
  const std::shared_ptr<Queue> q = Current();
  if (!q) return true;
  std::unique_lock lock(q->mu);
  return q->idle.wait_for(lock, timeout, [&] { return q->waiting.empty() && !q->writing; });
}

namespace detail {

std::string Format(std::string_view format, std::span<const std::string> args) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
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
