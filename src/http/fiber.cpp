#include "http/fiber.hpp"

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/context/preallocated.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__has_feature)
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/tsan_interface.h>
#endif

namespace corvessa::http {
namespace {

// Handlers keep up to a few hundred KiB on their stack (buffers, SQLite, hashing); pages are only
// committed once touched, and a guard page turns an overflow into a crash instead of a corruption.
constexpr std::size_t kStackSize = 2 * 1024 * 1024;
ctx::protected_fixedsize_stack StackAllocator() { return ctx::protected_fixedsize_stack(kStackSize); }

}  // namespace

StackSwitches::StackSwitches(const ctx::stack_context& fiberStack) {
#ifdef CORVESSA_ASAN_FIBERS
  fiberBottom_ = static_cast<char*>(fiberStack.sp) - fiberStack.size;
  fiberSize_ = fiberStack.size;
#else
  (void)fiberStack;
#endif
#ifdef CORVESSA_TSAN_FIBERS
  fiber_ = __tsan_create_fiber(0);
#endif
}

StackSwitches::~StackSwitches() {
#ifdef CORVESSA_TSAN_FIBERS
  __tsan_destroy_fiber(fiber_);
#endif
}

void StackSwitches::IntoFiber() {
#ifdef CORVESSA_TSAN_FIBERS
  worker_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(fiber_, 0);
#endif
#ifdef CORVESSA_ASAN_FIBERS
  __sanitizer_start_switch_fiber(&workerFake_, fiberBottom_, fiberSize_);
#endif
}

void StackSwitches::Returned() {
#ifdef CORVESSA_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(workerFake_, nullptr, nullptr);
#endif
}

void StackSwitches::Entered() {
#ifdef CORVESSA_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(fiberFake_, &workerBottom_, &workerSize_);
#endif
}

void StackSwitches::OutOfFiber(bool ending) {
#ifdef CORVESSA_ASAN_FIBERS
  __sanitizer_start_switch_fiber(ending ? nullptr : &fiberFake_, workerBottom_, workerSize_);
#else
  (void)ending;
#endif
#ifdef CORVESSA_TSAN_FIBERS
  __tsan_switch_to_fiber(worker_, 0);
#endif
}

Fiber::Fiber(asio::thread_pool& pool, std::function<void()> work)
    : pool_(pool), work_(std::move(work)), stack_(StackAllocator().allocate()), switches_(stack_) {}

Fiber::~Fiber() {
  // Only a server going down leaves a fiber parked. Its handler cannot be finished (the services it uses
  // may be gone) nor unwound (handlers catch everything, which unwinding does not survive): its stack is
  // left to the end of the process.
  if (fiber_) static_cast<void>(new ctx::fiber(std::move(fiber_)));
  // A stack that no fiber was ever made on is nobody else's to free.
  if (!made_) StackAllocator().deallocate(stack_);
}

awaitable<void> Fiber::Run() {
  return asio::async_initiate<decltype(use_awaitable), void()>(
      [self = shared_from_this()](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        self->done_ = [ex, handler = std::move(handler)]() mutable { asio::dispatch(ex, std::move(handler)); };
        self->made_ = true;
        self->fiber_ = ctx::fiber(std::allocator_arg, ctx::preallocated(self->stack_.sp, self->stack_.size, self->stack_),
                                  StackAllocator(), [raw = self.get()](ctx::fiber&& caller) {
                                    raw->switches_.Entered();
                                    raw->caller_ = std::move(caller);
                                    raw->work_();
                                    raw->work_ = nullptr;  // it holds the request, which holds this
                                    raw->switches_.OutOfFiber(true);
                                    return std::move(raw->caller_);
                                  });
        self->Resume();
      },
      use_awaitable);
}

void Fiber::Park(std::function<void()> parked) {
  parked_ = std::move(parked);
  switches_.OutOfFiber(false);
  caller_ = std::move(caller_).resume();
  switches_.Entered();
}

void Fiber::Resume() {
  asio::post(pool_, [self = shared_from_this()] { self->Step(); });
}

void Fiber::Step() {
  switches_.IntoFiber();
  fiber_ = std::move(fiber_).resume();
  switches_.Returned();
  if (fiber_) {
    auto parked = std::move(parked_);
    parked();
    return;
  }
  auto done = std::move(done_);
  done();
}

}  // namespace corvessa::http
