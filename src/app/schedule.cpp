/*
 * Gives each job a thread that sleeps on a shared condition until its interval passes or the
 * destructor sets the stop flag.
 */
#include "app/schedule.hpp"

namespace corvessa::app {

Schedule::~Schedule() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Schedule::Every(std::chrono::milliseconds interval, std::function<void()> job) {
  threads_.emplace_back([this, interval, job = std::move(job)] {
    std::unique_lock lock(mu_);
    for (;;) {
      if (wake_.wait_for(lock, interval, [this] { return stopping_; })) return;
      // Released during the job, so a slow one delays neither the other jobs nor the stop flag;
      // the destructor's join still waits for it.
      lock.unlock();
      job();
      lock.lock();
    }
  });
}

}  // namespace corvessa::app
