#pragma once
// The fibers (Boost.Context) that run the handler chains of requests with a body, so that a handler waiting
// for body bytes holds no worker thread. Only files in src/http include this.
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/thread_pool.hpp>
#include <boost/context/fiber.hpp>

#include "http/asio_names.hpp"

// AddressSanitizer and ThreadSanitizer follow each thread's stack; they must be told when a fiber takes over
// a thread's stack and when it hands it back, or they take the switch for an overflow or a race.
#if defined(__SANITIZE_ADDRESS__)
#define CORVESSA_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVESSA_ASAN_FIBERS 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define CORVESSA_TSAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVESSA_TSAN_FIBERS 1
#endif
#endif

namespace corvessa::http {

namespace ctx = boost::context;

// What a sanitizer needs to know of the switches between a worker's stack and a fiber's; nothing otherwise.
class StackSwitches {
 public:
  explicit StackSwitches(const ctx::stack_context& fiberStack);
  ~StackSwitches();
  StackSwitches(const StackSwitches&) = delete;
  StackSwitches& operator=(const StackSwitches&) = delete;

  // On a worker, before it resumes the fiber; Returned() follows once the fiber has given the worker back.
  void IntoFiber();
  void Returned();
  // On the fiber, each time it starts or goes on (on whichever worker resumed it).
  void Entered();
  // On the fiber, before it gives the worker back; `ending` when it will never go on.
  void OutOfFiber(bool ending);

 private:
#ifdef CORVESSA_ASAN_FIBERS
  const void* fiberBottom_ = nullptr;
  std::size_t fiberSize_ = 0;
  const void* workerBottom_ = nullptr;
  std::size_t workerSize_ = 0;
  void* workerFake_ = nullptr;
  void* fiberFake_ = nullptr;
#endif
#ifdef CORVESSA_TSAN_FIBERS
  void* fiber_ = nullptr;
  void* worker_ = nullptr;
#endif
};

// A handler chain that may wait for request body bytes runs on a stack of its own. When it needs bytes the
// connection has not received yet, it parks and hands its worker thread back to the pool; the connection
// resumes it on the pool once they are in. So however slowly a client sends, it holds no worker.
class Fiber : public std::enable_shared_from_this<Fiber> {
 public:
  Fiber(asio::thread_pool& pool, std::function<void()> work);
  ~Fiber();

  // Runs the work on the pool, across as many parkings as it takes; resumes the awaiting coroutine on its
  // own executor when the work has ended.
  awaitable<void> Run();

  // Called by the work: gives the worker back. `parked` runs on that worker once the work is off it, and
  // arranges for Resume() to be called (on any thread) when the work may go on.
  void Park(std::function<void()> parked);

  void Resume();

 private:
  void Step();

  asio::thread_pool& pool_;
  std::function<void()> work_;
  ctx::stack_context stack_;  // owned by fiber_ once it is made
  bool made_ = false;
  StackSwitches switches_;
  std::move_only_function<void()> done_;
  std::function<void()> parked_;
  ctx::fiber fiber_;   // the work, while it is not running
  ctx::fiber caller_;  // while the work runs: the worker it runs on
};

}  // namespace corvessa::http
