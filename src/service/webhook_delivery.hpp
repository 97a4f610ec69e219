#pragma once
// The delivery of webhook bodies: one signed POST per subscription, one attempt, failures only logged.
// Redirects are not followed: an answer of 3xx counts as an unexpected status.
//
// Deliveries run on a small pool of threads of their own behind a bounded queue, so a burst of events
// or a slow receiver can neither pile up threads nor hold a request: when the queue is full the delivery
// is dropped with a warn entry, as any other failed delivery would be.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/records.hpp"
#include "repository/system.hpp"
#include "service/system_log.hpp"

namespace corvessa::service {

class WebhookDelivery {
 public:
  struct Options {
    std::size_t workers = 4;                   // deliveries running at once
    std::size_t queueCapacity = 256;           // deliveries waiting for a worker
    std::chrono::milliseconds timeout{10000};  // whole exchange
    // Whether targets on loopback, private, link-local or unspecified addresses are delivered to; checked
    // on the address each attempt connects to, so a name that resolves there is refused as well.
    bool allowLocalTargets = false;
  };

  // A body shared by every subscription of one event, and the subscription it goes to.
  struct Delivery {
    std::shared_ptr<const std::string> body;
    Webhook hook;
  };

  // `webhookRepo` stamps each subscription after its attempt; failures go to the system log.
  WebhookDelivery(std::shared_ptr<repository::WebhookRepo> webhookRepo, std::shared_ptr<SystemLogWriter> sysLog,
                  Options options);
  // Deliveries still waiting are dropped; running ones are cut short and finished before it returns.
  ~WebhookDelivery();
  WebhookDelivery(const WebhookDelivery&) = delete;
  WebhookDelivery& operator=(const WebhookDelivery&) = delete;

  // Hands the delivery to the pool, or drops it with a warn entry when the queue is full.
  void Enqueue(Delivery d);

  // For tests: waits until no delivery is waiting or running; false on timeout.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  void WorkerLoop();
  // One attempt: POST the body to the subscription's URL with its signature, log what went wrong, stamp
  // the subscription.
  void Deliver(const std::string& body, const Webhook& hook);

  std::shared_ptr<repository::WebhookRepo> webhookRepo;
  std::shared_ptr<SystemLogWriter> sysLog;
  const Options options;

  std::mutex mu;
  std::condition_variable wake;  // a delivery is waiting, or the pool is stopping
  std::condition_variable idle;  // the last delivery has finished
  std::deque<Delivery> queue;
  std::size_t running = 0;
  std::atomic<bool> stopping{false};  // also polled by transfers in flight, which it cuts short
  std::vector<std::thread> workers;
};

}  // namespace corvessa::service
