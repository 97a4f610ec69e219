#pragma once
// The route table of the engine: route groups with their guards, ":param" segments, exact matching with
// static segments before parameters, trailing-slash redirects and the answer for unmatched requests.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"

namespace corvessa::http {

class Engine {
 public:
  struct RouteInfo {
    std::string method;
    std::string path;
    std::size_t handlers;  // global middleware included
  };

  Engine();
  ~Engine();

  // Adds middleware run in front of every request, unmatched ones included. Call before adding routes.
  void Use(Handler h);
  // Registers method + path; `chain` holds the route's guards and its handler.
  void Handle(std::string_view method, std::string_view path, HandlersChain chain);
  // The same for a route whose handlers never wait (no database, no disk, no lock held by others): it
  // runs on the network thread and spares the request two thread hand-overs.
  void HandleInline(std::string_view method, std::string_view path, HandlersChain chain);
  // What answers requests that match no route (after the global middleware). Without it: 404 text.
  void NoRoute(HandlersChain chain);

  const std::vector<RouteInfo>& Routes() const { return routes_; }

  // Looks the request up and prepares c to run its chain; true when the chain may run inline.
  bool Prepare(Context& c) const;
  // Looks the request up and runs its chain to the end.
  void Dispatch(Context& c) const;

 private:
  struct Node;
  struct Match;
  bool Lookup(std::string_view method, std::string_view path, Match& m) const;
  void Add(std::string_view method, std::string_view path, HandlersChain chain, bool inlineSafe);
  HandlersChain WithGlobal(HandlersChain chain) const;

  HandlersChain global_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;  // by method
  HandlersChain noRoute_;   // global middleware included
  HandlersChain redirect_;  // global middleware included
  std::vector<RouteInfo> routes_;
};

// A set of routes sharing a path prefix and guards.
class RouterGroup {
 public:
  RouterGroup(Engine& engine, std::string prefix, HandlersChain guards = {})
      : engine_(engine), prefix_(std::move(prefix)), guards_(std::move(guards)) {}

  RouterGroup Group(std::string_view relative, HandlersChain guards = {}) const;
  void Handle(std::string_view method, std::string_view relative, HandlersChain chain) const;
  void GET(std::string_view relative, HandlersChain chain) const { Handle("GET", relative, std::move(chain)); }
  void HEAD(std::string_view relative, HandlersChain chain) const { Handle("HEAD", relative, std::move(chain)); }
  void POST(std::string_view relative, HandlersChain chain) const { Handle("POST", relative, std::move(chain)); }
  void PUT(std::string_view relative, HandlersChain chain) const { Handle("PUT", relative, std::move(chain)); }
  void DELETE(std::string_view relative, HandlersChain chain) const { Handle("DELETE", relative, std::move(chain)); }

 private:
  Engine& engine_;
  std::string prefix_;
  HandlersChain guards_;
};

// The plain answer to a request that nothing serves.
void NotFoundText(Context& c);

}  // namespace corvessa::http
