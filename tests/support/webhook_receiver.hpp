#pragma once
// A local HTTP receiver for webhook deliveries: an in-process server on a free port that records every
// request it gets, byte for byte, and answers as the path asks.
//
//   /hook/<name>       any method: 200 with a small JSON body
//   /status/<code>     POST: that status
//   /redirect/<name>   POST: 302 to /hook/<name>
//   /block/<name>      POST: held until Release(), then 200
//   anything else      404
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/context.hpp"
#include "http/engine.hpp"
#include "http/server.hpp"

namespace corvessa::testutil {

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string contentType;
  std::string event;      // X-Webhook-Event
  std::string signature;  // X-Webhook-Signature
  std::string body;
};

class WebhookReceiver {
 public:
  WebhookReceiver() {
    for (const char* method : {"POST", "GET"})
      engine_.Handle(method, "/hook/:name", {[this](http::Context& c) {
                       Record(c);
                       c.Data(200, "application/json", R"({"received":true})");
                     }});
    engine_.Handle("POST", "/status/:code", {[this](http::Context& c) {
                     Record(c);
                     c.Data(std::stoi(std::string(c.Param("code"))), "text/plain", "answer");
                   }});
    engine_.Handle("POST", "/redirect/:name", {[this](http::Context& c) {
                     Record(c);
                     c.SetHeader("Location", "/hook/" + std::string(c.Param("name")));
                     c.Data(302, "text/plain", "moved");
                   }});
    engine_.Handle("POST", "/block/:name", {[this](http::Context& c) {
                     Record(c);
                     std::unique_lock lock(mu_);
                     changed_.wait(lock, [&] { return released_; });
                     lock.unlock();
                     c.Data(200, "text/plain", "released");
                   }});
    server_ = std::make_unique<http::Server>(engine_);
    auto st = server_->Listen(0);
    if (!st) {
      ADD_FAILURE() << "receiver: " << st.error().What();
      return;
    }
    thread_ = std::thread([this] { (void)server_->Run(); });
  }

  ~WebhookReceiver() {
    Release();
    if (thread_.joinable()) {
      server_->Stop();
      thread_.join();
    }
  }

  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  // "http://127.0.0.1:<port>" + path.
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
  }

  std::vector<ReceivedRequest> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

  // Waits until at least n requests have arrived (a held one counts from its arrival).
  bool WaitForCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  }

  // Lets every held request, and those still to come, answer.
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  void Record(http::Context& c) {
    ReceivedRequest r;
    r.method = c.Method();
    r.path = c.Path();
    r.contentType = std::string(c.Header("Content-Type"));
    r.event = std::string(c.Header("X-Webhook-Event"));
    r.signature = std::string(c.Header("X-Webhook-Signature"));
    if (auto body = c.ReadBody(1 << 20)) r.body = std::move(*body);
    {
      std::lock_guard lock(mu_);
      received_.push_back(std::move(r));
    }
    changed_.notify_all();
  }

  http::Engine engine_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<ReceivedRequest> received_;
  bool released_ = false;
};

}  // namespace corvessa::testutil
