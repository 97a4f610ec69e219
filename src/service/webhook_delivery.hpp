#pragma once
// The delivery of webhook bodies: one signed POST per subscription, one attempt, failures only logged.
// Redirects are not followed: an answer of 3xx counts as an unexpected status.
//
// Deliveries run on a small pool of threads of their own, so a burst of events or a slow receiver can
// neither pile up threads nor hold a request. Each user has a queue of their own and the workers take
// the users in turn, one delivery each, and never run more than `perUserRunning` deliveries of one user
// at once: a user whose receiver never answers holds a few workers for one time limit each, never all
// of them, and never a place in anybody else's queue. What finds no room is dropped with a warn entry
// naming the subscription, as any other failed delivery would be: a user's queue holds `perUserQueue`
// deliveries, all queues together `queueCapacity`; when the total is reached, a user with fewer waiting
// takes the place of the newest delivery of the user with the most.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "model/records.hpp"
#include "repository/system.hpp"
#include "service/system_log.hpp"

namespace corvessa::service {

class WebhookDelivery {
 public:
  struct Options {
    std::size_t workers = 4;                   // deliveries running at once
    std::size_t queueCapacity = 256;           // deliveries waiting for a worker, all users together
    std::size_t perUserQueue = 64;             // deliveries of one user waiting
    std::size_t perUserRunning = 2;            // deliveries of one user running at once (at least 1)
    std::chrono::milliseconds connectTimeout{3000};  // until the receiver's connection is established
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

  // Hands the delivery to the pool, or drops it (or another user's newest) with a warn entry when there is
  // no room.
  void Enqueue(Delivery d);

  // For tests: waits until no delivery is waiting or running; false on timeout.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  struct UserQueue {
    std::deque<Delivery> waiting;
    std::size_t running = 0;
  };

  void WorkerLoop();
  // Under mu: the position in `turns` of the first user with a running slot free, or turns.end().
  std::deque<std::uint64_t>::iterator nextTurn();
  void logDropped(const Delivery& d, std::string_view why);
  // One attempt: POST the body to the subscription's URL with its signature, log what went wrong, stamp
  // the subscription.
  void Deliver(const std::string& body, const Webhook& hook);

  std::shared_ptr<repository::WebhookRepo> webhookRepo;
  std::shared_ptr<SystemLogWriter> sysLog;
  const Options options;

  std::mutex mu;
  std::condition_variable wake;  // a delivery is waiting, or the pool is stopping
  std::condition_variable idle;  // the last delivery has finished
  // Users with a delivery waiting or running; an entry goes once it has neither.
  std::unordered_map<std::uint64_t, UserQueue> users;
  // Users with a delivery waiting, in the order they take their turns.
  std::deque<std::uint64_t> turns;
  std::size_t waiting = 0;  // deliveries in all queues
  std::size_t running = 0;
  std::atomic<bool> stopping{false};  // also polled by transfers in flight, which it cuts short
  std::vector<std::thread> workers;
};

}  // namespace corvessa::service
