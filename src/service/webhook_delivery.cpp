#include "service/webhook_delivery.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "utils/security.hpp"

namespace corvessa::service {
namespace {

constexpr std::string_view kModule = "webhook";
// Every delivery carries the same event header; the event's name travels in the body.
constexpr std::string_view kEventHeader = "X-Webhook-Event: corvessa";
constexpr long kMaxRedirects = 10;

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
  bool answered = false;  // the final answer's body began to arrive
};

// The answer's body is never read: the first piece ends the transfer, which then counts as answered.
// (libcurl skips the bodies of the redirects it follows without calling this.)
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
    queue.clear();
  }
  wake.notify_all();
  for (auto& t : workers) t.join();
}

bool WebhookDelivery::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  return idle.wait_for(lock, timeout, [&] { return queue.empty() && running == 0; });
}

void WebhookDelivery::Enqueue(Delivery d) {
  {
    std::lock_guard lock(mu);
    // Bounded by what runs plus what waits, so idle workers always take a delivery at once.
    if (!stopping && queue.size() + running < workers.size() + options.queueCapacity) {
      queue.push_back(std::move(d));
      wake.notify_one();
      return;
    }
  }
  sysLog->Warn(kModule, "回调发送失败 url=%s err=%v", d.hook.URL,
               fmt::format("投递队列已满({}个等待)，本次回调已丢弃", options.queueCapacity));
}

void WebhookDelivery::WorkerLoop() {
  for (;;) {
    Delivery d;
    {
      std::unique_lock lock(mu);
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping) return;
      d = std::move(queue.front());
      queue.pop_front();
      ++running;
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
    std::lock_guard lock(mu);
    --running;
    if (queue.empty() && running == 0) idle.notify_all();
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

  Transfer transfer{&stopping};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Redirects as browsers follow them: 301, 302 and 303 continue as GET, 307 and 308 repeat the POST.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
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
    const std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    sysLog->Warn(kModule, "回调发送失败 url=%s err=%v", hook.URL, why);
  } else {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300) sysLog->Warn(kModule, "回调响应异常 url=%s status=%d", hook.URL, status);
  }
  (void)webhookRepo->Touch(hook.ID);
}

}  // namespace corvessa::service
