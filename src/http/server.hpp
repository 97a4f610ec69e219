#pragma once
// The HTTP/1.1 server: connection coroutines on a few network threads read request heads, hand each
// request to the worker pool where the handler chain runs, and write the answer back, streaming bodies
// in both directions. Slow or idle clients hold no thread, not even while a handler waits for their body;
// a blocked handler never stalls the others.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "http/engine.hpp"
#include "utils/error.hpp"

namespace corvessa::http {

struct ServerOptions {
  int networkThreads = 2;
  int workerThreads = 16;                        // handlers block on SQLite, bcrypt and the disk
  std::size_t headerLimit = 64 * 1024;           // request line and headers
  std::size_t targetLimit = 16 * 1024;           // the request target alone (longer: 414)
  // For the first byte of a new connection, and again for the rest of each request head once it has begun.
  std::chrono::seconds headTimeout{10};
  std::chrono::seconds idleTimeout{75};          // between requests on a kept-alive connection
  std::chrono::seconds bodyTimeout{30};          // a request body that makes no progress this long ends it
  // A whole body a route caps in size (Context::LimitBody) must arrive within this, however it trickles.
  std::chrono::seconds bodyDeadline{30};
  std::chrono::seconds ioTimeout{60};            // a client that takes none of an answer this long is cut
  // Open connections in all and per client address (peers trusted as proxies count only in all). At the
  // total, the connection idle the longest is closed to let a new one in; one address past its share is
  // refused. 0: no cap.
  std::size_t maxConnections = 10000;
  std::size_t maxConnectionsPerAddress = 128;
  // Memory handlers may hold while waiting for the rest of a body whose size their route caps, in all and
  // per client address (counted as connections are); past it the slowest sender is cut. 0: no cap.
  std::size_t heldBodies = 128 * 1024 * 1024;
  std::size_t heldBodiesPerAddress = 8 * 1024 * 1024;
  std::size_t drainLimit = 1024 * 1024;          // unread body skipped to keep the connection alive
  std::size_t streamChunk = 256 * 1024;          // pieces of an answer streamed through a buffer
  // What such pieces may hold in all; past it an answer is sent in pieces of streamChunkFloor. (Plain files
  // go out from the file itself and take nothing of it.)
  std::size_t streamBudget = 64 * 1024 * 1024;
  std::size_t streamChunkFloor = 16 * 1024;
  // Peers (addresses or networks such as 10.0.0.0/8) allowed to name the client in forwarded-for headers;
  // empty: loopback peers only. Entries that do not parse are ignored.
  std::vector<std::string> trustedProxies;
};

class Server {
 public:
  explicit Server(const Engine& engine, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds all interfaces on the port (0 picks a free one) for the server's engine.
  Status Listen(int port);
  // One more port, answered by another engine (it must outlive the server). Call before Run.
  Status ListenAlso(int port, const Engine& engine);
  // The port of a listener, in the order they were opened; 0 for none.
  int Port(std::size_t listener = 0) const;
  // Serves until Stop() or the end of Shutdown(); returns the failure that ended the listener, if any.
  Status Run();
  // Ends Run() at once; requests being served are cut off.
  void Stop();
  // An orderly stop, callable from any thread: new connections are refused and idle ones closed; requests
  // being served may finish (their answers close the connection) for up to `grace`, after which Run() ends
  // as with Stop().
  void Shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvessa::http
