#pragma once
// Background work of the process on a timetable: each job on a thread of its own, asleep between runs,
// stopped (and waited for) when the schedule goes.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvessa::app {

class Schedule {
 public:
  Schedule() = default;
  ~Schedule();
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  // Runs `job` every `interval`, the first time one interval from now.
  void Every(std::chrono::milliseconds interval, std::function<void()> job);

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace corvessa::app
