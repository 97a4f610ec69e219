/*
 * Keeps one tree per HTTP method, with a node per path segment, and turns a request's method and
 * path into the handler chain to run. Registration copies the global middleware in front of each
 * chain, which is why Use refuses to run once a route exists. At request time Prepare searches the
 * tree and gives the context the captured parameters and a pointer to a chain the engine owns.
 * Paths that match nothing get the redirect chain or the no-route chain.
 */
#include "http/engine.hpp"

#include <stdexcept>

namespace corvessa::http {

struct Engine::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string paramName;
  // Null while no route ends at this node, as for "/a" when just "/a/b" is registered; otherwise
  // it points at owned.
  const HandlersChain* chain = nullptr;
  std::unique_ptr<HandlersChain> owned;
  bool inlineSafe = false;
};

struct Engine::Match {
  const Node* node = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
};

namespace {

// A trailing slash yields a last empty segment: "/a/" gives "a" and "", "/a" gives "a", and "/"
// gives none. The views point into path, whose characters must outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return out;
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string JoinPaths(std::string_view a, std::string_view b) {
  // An empty b keeps a as it is, trailing slash included; otherwise "/api/" with "/users" and
  // "/api" with "users" both give "/api/users".
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (b.front() != '/') out += '/';
  out += b;
  return out;
}

// Tries the static child first and backs out if the rest fails: with /users/me and
// /users/:id/posts registered, /users/me/posts fails under "me", then matches with id = me.
template <class NodeT, class Params>
const NodeT* Find(const NodeT* node, const std::vector<std::string_view>& segs, std::size_t i, Params& params) {
  if (i == segs.size()) return node->chain ? node : nullptr;
  const auto seg = segs[i];
  if (auto it = node->statics.find(seg); it != node->statics.end()) {
    if (auto found = Find(it->second.get(), segs, i + 1, params)) return found;
  }
  // An empty segment never fills a parameter, so "/users/" does not match /users/:id.
  if (node->param && !seg.empty()) {
    params.emplace_back(node->param->paramName, std::string(seg));
    if (auto found = Find(node->param.get(), segs, i + 1, params)) return found;
    // Drops the capture of the failed branch, so params ends up with the captures of the matching
    // path alone.
    params.pop_back();
  }
  return nullptr;
}

// 301 for GET, 307 for the rest, to the same path with or without its trailing slash, query kept.
void RedirectTrailingSlash(Context& c) {
  std::string_view target = c.Target();
  // The slash belongs before the query: "/a?x=1" becomes "/a/?x=1".
  const auto q = target.find('?');
  std::string path(target.substr(0, q));
  if (path.size() > 1 && path.back() == '/')
    path.pop_back();
  else
    path += '/';
  if (q != std::string_view::npos) path += target.substr(q);
  c.SetHeader("Location", path);
  c.Data(c.Method() == "GET" ? 301 : 307, "", "");
}

}  // namespace

void NotFoundText(Context& c) { c.Data(404, "text/plain", "404 page not found"); }

Engine::Engine() : noRoute_({NotFoundText}), redirect_({RedirectTrailingSlash}) {}
Engine::~Engine() = default;

void Engine::Use(Handler h) {
  if (!routes_.empty()) throw std::logic_error("global middleware must be added before the routes");
  global_.push_back(std::move(h));
  // global_ already counts the new handler, so size - 1 is the slot after the earlier middleware:
  // the third one goes to index 2, ahead of the final handler.
  noRoute_.insert(noRoute_.begin() + static_cast<long>(global_.size()) - 1, global_.back());
  redirect_.insert(redirect_.begin() + static_cast<long>(global_.size()) - 1, global_.back());
}

HandlersChain Engine::WithGlobal(HandlersChain chain) const {
  HandlersChain all = global_;
  for (auto& h : chain) all.push_back(std::move(h));
  return all;
}

void Engine::Handle(std::string_view method, std::string_view path, HandlersChain chain) {
  Add(method, path, std::move(chain), false);
}

void Engine::HandleInline(std::string_view method, std::string_view path, HandlersChain chain) {
  Add(method, path, std::move(chain), true);
}

void Engine::Add(std::string_view method, std::string_view path, HandlersChain chain, bool inlineSafe) {
  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  for (auto seg : Segments(path)) {
    if (!seg.empty() && seg.front() == ':') {
      const std::string name(seg.substr(1));
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param->paramName = name;
      } else if (node->param->paramName != name) {
        // A node has one parameter child, so /users/:id and /users/:name/posts cannot both be
        // registered.
        throw std::logic_error("conflicting parameter names at " + std::string(path));
      }
      node = node->param.get();
    } else {
      auto& child = node->statics[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  if (node->chain) throw std::logic_error("route registered twice: " + std::string(method) + " " + std::string(path));
  // The chain lives on the heap, so its address stays the same as the tree grows.
  node->owned = std::make_unique<HandlersChain>(WithGlobal(std::move(chain)));
  node->chain = node->owned.get();
  node->inlineSafe = inlineSafe;
  routes_.push_back({std::string(method), std::string(path), node->chain->size()});
}

void Engine::NoRoute(HandlersChain chain) { noRoute_ = WithGlobal(std::move(chain)); }

bool Engine::Lookup(std::string_view method, std::string_view path, Match& m) const {
  auto it = trees_.find(method);
  if (it == trees_.end()) return false;
  // Prepare reuses one Match for several lookups, so captures from an earlier try must go. m.node
  // counts only when true is returned.
  m.params.clear();
  m.node = Find<Node>(it->second.get(), Segments(path), 0, m.params);
  return m.node != nullptr;
}

void Engine::Dispatch(Context& c) const {
  Prepare(c);
  c.Next();
}

bool Engine::Prepare(Context& c) const {
  Match m;
  // A HEAD request is answered as GET would be, without the body (the server sends only the head), unless
  // a route answers HEAD itself.
  if (Lookup(c.Method(), c.Path(), m) || (c.Method() == "HEAD" && Lookup("GET", c.Path(), m))) {
    c.SetParams(std::move(m.params));
    c.SetChain(m.node->chain);
    return m.node->inlineSafe;
  }
  // Unmatched requests pass the global middleware too: they get a request ID, CORS and an access entry.
  const std::string& path = c.Path();
  bool redirect = false;
  // "/" without its slash names the same route, which has just failed, and an empty path has no
  // last character to read.
  if (path != "/" && !path.empty()) {
    const std::string alt = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    redirect = Lookup(c.Method(), alt, m) || (c.Method() == "HEAD" && Lookup("GET", alt, m));
  }
  c.SetChain(redirect ? &redirect_ : &noRoute_);
  // A redirect only writes headers; what answers unmatched requests may read files.
  return redirect;
}

RouterGroup RouterGroup::Group(std::string_view relative, HandlersChain guards) const {
  HandlersChain all = guards_;
  // Outer guards come first, so a request passes the global middleware, then the outer group's
  // guards, then the inner group's, then the route's own chain.
  for (auto& g : guards) all.push_back(std::move(g));
  return RouterGroup(engine_, JoinPaths(prefix_, relative), std::move(all));
}

void RouterGroup::Handle(std::string_view method, std::string_view relative, HandlersChain chain) const {
  HandlersChain all = guards_;
  for (auto& h : chain) all.push_back(std::move(h));
  engine_.Handle(method, JoinPaths(prefix_, relative), std::move(all));
}

}  // namespace corvessa::http
