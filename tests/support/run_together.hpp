#pragma once
// Runs body(thread index) on several threads that start together, so their statements really overlap.
#include <latch>
#include <thread>
#include <vector>

namespace corvessa::testutil {

template <class F>
void RunTogether(int threads, F body) {
  std::latch start(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      body(t);
    });
  for (auto& th : pool) th.join();
}

}  // namespace corvessa::testutil
