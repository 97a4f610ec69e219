#include "service/webhook_delivery.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "utils/security.hpp"

namespace corvessa::service {
namespace {

constexpr std::string_view kModule = "webhook";
// Every delivery carries the same event header; the event's name travels in the body.
constexpr std::string_view kEventHeader = "X-Webhook-Event: corvessa";

// ---- libcurl ----

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct URLDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks of one transfer share with it.
struct Transfer {
  const std::atomic<bool>* stopping = nullptr;
  bool allowLocal = false;
  bool answered = false;  // the final answer's body began to arrive
  std::string refused;    // the address an attempt was refused, when one was
};

// Loopback, private, link-local and unspecified addresses: what a subscriber must not reach through the
// server unless the installation allows it.
bool IsLocal(const boost::asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 0 || b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
         (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xc0) == 64);
}

bool IsLocal(const boost::asio::ip::address_v6& a) {
  namespace ip = boost::asio::ip;
  if (a.is_v4_mapped()) return IsLocal(ip::make_address_v4(ip::v4_mapped, a));
  const auto b = a.to_bytes();
  const bool uniqueLocal = (b[0] & 0xfe) == 0xfc;
  return a.is_loopback() || a.is_unspecified() || a.is_link_local() || a.is_site_local() || uniqueLocal;
}

std::optional<boost::asio::ip::address> AddressOf(const sockaddr& sa) {
  namespace ip = boost::asio::ip;
  if (sa.sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    return ip::address_v4(ntohl(in.sin_addr.s_addr));
  }
  if (sa.sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
    return ip::address_v6(bytes, in6.sin6_scope_id);
  }
  return std::nullopt;
}

// Every connection attempt passes here with the address it is about to connect to: after name
// resolution, so a host name that resolves to a local address cannot slip through.
curl_socket_t OpenCheckedSocket(void* userdata, curlsocktype, curl_sockaddr* target) {
  auto& transfer = *static_cast<Transfer*>(userdata);
  if (!transfer.allowLocal) {
    const auto addr = AddressOf(target->addr);
    if (!addr || (addr->is_v4() ? IsLocal(addr->to_v4()) : IsLocal(addr->to_v6()))) {
      transfer.refused = addr ? addr->to_string() : std::string("?");
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(target->family, target->socktype | SOCK_CLOEXEC, target->protocol);
}

// The answer's body is never read: the first piece ends the transfer, which then counts as answered.
std::size_t StopAtBody(char*, std::size_t, std::size_t, void* userdata) {
  static_cast<Transfer*>(userdata)->answered = true;
  return 0;
}

int CheckStopping(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(userdata)->stopping->load() ? 1 : 0;
}

// libcurl takes the proxy of plain-http targets from "http_proxy" in lower case only, a guard for CGI
// programs whose clients control HTTP_PROXY through a "Proxy:" header. This server is no CGI program and
// operators write either spelling, so the upper-case form counts as well. Given explicitly, it serves
// every hop of the exchange; NO_PROXY still applies.
const char* UpperCaseHTTPProxy(std::string_view url) {
  if (!url.starts_with("http://")) return nullptr;
  const char* lower = std::getenv("http_proxy");
  if (lower != nullptr && *lower != '\0') return nullptr;
  const char* upper = std::getenv("HTTP_PROXY");
  return upper != nullptr && *upper != '\0' ? upper : nullptr;
}

}  // namespace

WebhookDelivery::WebhookDelivery(std::shared_ptr<repository::WebhookRepo> hooks,
                                 std::shared_ptr<SystemLogWriter> log, Options o)
    : webhookRepo(std::move(hooks)), sysLog(std::move(log)), options(o) {
  InitCurl();
  const std::size_t n = std::max<std::size_t>(1, options.workers);
  workers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) workers.emplace_back([this] { WorkerLoop(); });
}

WebhookDelivery::~WebhookDelivery() {
  {
    std::lock_guard lock(mu);
    stopping = true;
    for (auto& [user, q] : users) {
      waiting -= q.waiting.size();
      q.waiting.clear();
    }
    turns.clear();
  }
  wake.notify_all();
  for (auto& t : workers) t.join();
}

bool WebhookDelivery::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  return idle.wait_for(lock, timeout, [&] { return waiting == 0 && running == 0; });
}

void WebhookDelivery::logDropped(const Delivery& d, std::string_view why) {
  sysLog->Warn(kModule, "回调发送失败 url=%s err=%v", d.hook.URL,
               fmt::format("{}，本次回调已丢弃 (webhook_id={} user_id={})", why, d.hook.ID, d.hook.UserID));
}

void WebhookDelivery::Enqueue(Delivery d) {
  std::optional<Delivery> evicted;
  std::string refusal;
  {
    std::lock_guard lock(mu);
    const std::uint64_t user = d.hook.UserID;
    const auto found = users.find(user);
    const std::size_t mine = found == users.end() ? 0 : found->second.waiting.size();
    const std::size_t mineRunning = found == users.end() ? 0 : found->second.running;
    const std::size_t perUserRunning = std::max<std::size_t>(1, options.perUserRunning);
    if (stopping) {
      refusal = "服务正在停止";
    } else if (mine + mineRunning >= options.perUserQueue + perUserRunning) {
      // Counted with what runs, so a user's free running slots always take a delivery at once.
      refusal = fmt::format("该用户的投递队列已满({}个等待)", mine);
    } else if (waiting + running >= workers.size() + options.queueCapacity) {
      // All queues together are full: the user with the most waiting gives up its newest, unless that
      // would leave this user with as many.
      auto longest = users.end();
      for (auto it = users.begin(); it != users.end(); ++it)
        if (longest == users.end() || it->second.waiting.size() > longest->second.waiting.size()) longest = it;
      if (longest == users.end() || longest->first == user || longest->second.waiting.size() <= mine + 1) {
        refusal = fmt::format("投递队列已满({}个等待)", waiting);
      } else {
        evicted = std::move(longest->second.waiting.back());
        longest->second.waiting.pop_back();
        --waiting;
        if (longest->second.waiting.empty())
          turns.erase(std::find(turns.begin(), turns.end(), longest->first));
      }
    }
    if (refusal.empty()) {
      UserQueue& q = users[user];
      if (q.waiting.empty()) turns.push_back(user);
      q.waiting.push_back(std::move(d));
      ++waiting;
    }
  }
  if (!refusal.empty()) return logDropped(d, refusal);
  wake.notify_all();
  if (evicted) logDropped(*evicted, fmt::format("投递队列已满，让位于其他用户的回调"));
}

std::deque<std::uint64_t>::iterator WebhookDelivery::nextTurn() {
  const std::size_t perUserRunning = std::max<std::size_t>(1, options.perUserRunning);
  return std::find_if(turns.begin(), turns.end(),
                      [&](std::uint64_t user) { return users.at(user).running < perUserRunning; });
}

void WebhookDelivery::WorkerLoop() {
  for (;;) {
    Delivery d;
    std::uint64_t user = 0;
    {
      std::unique_lock lock(mu);
      wake.wait(lock, [&] { return stopping || nextTurn() != turns.end(); });
      if (stopping) return;
      const auto turn = nextTurn();
      user = *turn;
      turns.erase(turn);
      UserQueue& q = users.at(user);
      d = std::move(q.waiting.front());
      q.waiting.pop_front();
      --waiting;
      ++q.running;
      ++running;
      // Back to the end of the line with whatever else it has waiting.
      if (!q.waiting.empty()) turns.push_back(user);
    }
    try {
      Deliver(*d.body, d.hook);
    } catch (const std::exception& e) {
      // Nothing escapes a worker: the pool must outlive any one bad delivery.
      try {
        sysLog->Warn(kModule, "回调发送失败 url=%s err=%v", d.hook.URL, std::string(e.what()));
      } catch (...) {
      }
    }
    {
      std::lock_guard lock(mu);
      --running;
      const auto it = users.find(user);
      if (it != users.end() && --it->second.running == 0 && it->second.waiting.empty()) users.erase(it);
      if (waiting == 0 && running == 0) idle.notify_all();
    }
    // A running slot of this user is free again: one of its waiting deliveries may go now.
    wake.notify_all();
  }
}

void WebhookDelivery::Deliver(const std::string& body, const Webhook& hook) {
  const auto buildFailed = [&](std::string_view why) {
    sysLog->Warn(kModule, "构建回调请求失败 url=%s err=%v", hook.URL, why);
  };
  if (hook.URL.find('\0') != std::string::npos) return buildFailed("URL contains a NUL byte");
  std::unique_ptr<CURLU, URLDeleter> url(curl_url());
  if (!url) return buildFailed("out of memory");
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, hook.URL.c_str(), 0); rc != CURLUE_OK)
    return buildFailed(curl_url_strerror(rc));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return buildFailed("libcurl could not start a transfer");

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& line : {std::string("Content-Type: application/json"), std::string(kEventHeader),
                                  "X-Webhook-Signature: " + HMACSHA256(hook.Secret, body),
                                  // No "Expect: 100-continue" round trip before the body.
                                  std::string("Expect:")}) {
    // Appending returns the head of the list, or null (the list left as it was) when out of memory.
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (head == nullptr) return buildFailed("out of memory");
    if (!headers) headers.reset(head);
  }

  Transfer transfer{&stopping, options.allowLocalTargets};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // A redirect would let a receiver send the signed POST anywhere, past the checks made on the URL.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenCheckedSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* proxy = UpperCaseHTTPProxy(hook.URL)) curl_easy_setopt(h, CURLOPT_PROXY, proxy);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, StopAtBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, CheckStopping);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.answered)) {
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (!transfer.refused.empty())
      why = fmt::format("目标地址 {} 属于本机或内网，已拒绝 (webhook.allow_local_targets)", transfer.refused);
    sysLog->Warn(kModule, "回调发送失败 url=%s err=%v", hook.URL, why);
  } else {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300) sysLog->Warn(kModule, "回调响应异常 url=%s status=%d", hook.URL, status);
  }
  (void)webhookRepo->Touch(hook.ID);
}

}  // namespace corvessa::service
