#pragma once
// A small HTTP/1.1 client over a real socket, enough to pin what the server sends byte for byte.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

namespace corvessa::testutil {

// How long a test waits for an answer: only a guard against a server that never answers, so generous. A
// login's password hash runs on the server's lowest-priority threads, which get what every other process
// on the two cores leaves them: beside a parallel test run and other work a single login has been seen to
// take over ten seconds. Sanitizer builds run the server several times slower still.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds kAnswerWait = std::chrono::seconds(120);
#else
inline constexpr std::chrono::milliseconds kAnswerWait = std::chrono::seconds(60);
#endif

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string version;  // of the status line: "HTTP/1.1"

  // The first header of that name (letter case ignored); nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return std::nullopt;
  }
  std::size_t HeaderCount(std::string_view name) const {
    return std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
      return h.first.size() == name.size() && strncasecmp(h.first.data(), name.data(), name.size()) == 0;
    });
  }
};

class HttpConnection {
 public:
  // To the server on `host`, an IPv4 address of this machine; the server then sees that address as peer.
  // `from`: the local address to connect from (any of 127.0.0.0/8 is this machine), e.g. "127.0.0.2", so
  // that a test can be several clients on loopback. `receiveBuffer`, when set, is the socket's SO_RCVBUF,
  // fixed before connecting so that the kernel takes in little of an answer the test does not read.
  explicit HttpConnection(int port, const std::string& host = "127.0.0.1", const char* from = nullptr,
                          int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~HttpConnection() {
    if (fd_ >= 0) close(fd_);
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // Waits until at least n bytes of an answer have arrived.
  bool ReadSome(std::size_t n, std::chrono::milliseconds timeout = kAnswerWait) {
    while (buf_.size() < n)
      if (!Fill(timeout)) return false;
    return true;
  }

  bool SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends a request; Host and Content-Length are added.
  bool Send(std::string_view method, std::string_view target,
            const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string_view body = {}) {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    return SendRaw(req);
  }

  // Reads one answer; a HEAD answer (or 204/304) has no body whatever its Content-Length says.
  std::optional<HttpResponse> Read(bool headRequest = false, std::chrono::milliseconds timeout = kAnswerWait) {
    HttpResponse r;
    std::size_t headEnd;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill(timeout)) return std::nullopt;
    std::string head = buf_.substr(0, headEnd);
    buf_.erase(0, headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.size() < 12) return std::nullopt;
    r.version = statusLine.substr(0, 8);
    r.status = std::stoi(statusLine.substr(9, 3));
    r.reason = statusLine.size() > 13 ? statusLine.substr(13) : "";
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    if (headRequest || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (auto len = r.Header("Content-Length")) {
      const std::size_t n = std::stoull(*len);
      while (buf_.size() < n)
        if (!Fill(timeout)) return std::nullopt;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      while (Fill(timeout)) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // True when the server has closed the connection (a read returns end of stream).
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (!buf_.empty()) return false;
    return !Fill(timeout) && eof_;
  }

 private:
  bool Fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char tmp[65536];
    const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// An IPv4 address of this machine other than loopback (a client connecting to it is no loopback peer);
// nullopt when the machine has none.
inline std::optional<std::string> NonLoopbackIPv4() {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (const ifaddrs* i = all; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) ||
        !(i->ifa_flags & IFF_UP))
      continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  freeifaddrs(all);
  return found;
}

// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
inline int UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// One request on a fresh connection.
inline std::optional<HttpResponse> Fetch(int port, std::string_view method, std::string_view target,
                                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                                         std::string_view body = {}) {
  HttpConnection conn(port);
  if (!conn.Connected() || !conn.Send(method, target, headers, body)) return std::nullopt;
  return conn.Read(method == "HEAD");
}

}  // namespace corvessa::testutil
