#pragma once
// The hop from a network thread to the worker pool, where work may block (SQLite, bcrypt, the disk), and
// back. Only files in src/http include this.
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/asio_names.hpp"

namespace corvessa::http {

// Runs f() on the pool and resumes the awaiting coroutine on its own executor afterwards.
template <class F>
auto OnPool(asio::thread_pool& pool, F f) {
  return asio::async_initiate<decltype(use_awaitable), void()>(
      [&pool, f = std::move(f)](auto handler) mutable {
        asio::post(pool, [f = std::move(f), handler = std::move(handler)]() mutable {
          f();
          auto ex = asio::get_associated_executor(handler);
          asio::dispatch(ex, std::move(handler));
        });
      },
      use_awaitable);
}

}  // namespace corvessa::http
