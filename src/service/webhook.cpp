#include "service/webhook.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "apperr/apperr.hpp"
#include "utils/security.hpp"
#include "service/system_log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace corvessa::service {
using namespace corvessa::repository;

namespace json = boost::json;

namespace {

constexpr std::string_view kModule = "webhook";
constexpr std::string_view kBadURL = "回调地址必须以http://或https://开头";
constexpr std::string_view kNoEvents = "至少订阅一个事件";
// Every delivery carries the same event header; the event's name travels in the body.
constexpr std::string_view kEventHeader = "X-Webhook-Event: corvessa";
constexpr std::size_t kSecretLength = 32;
constexpr long kMaxRedirects = 10;

bool HasWebScheme(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// Calls fn(item) for every comma-separated item with its blanks trimmed, empty ones included.
template <class F>
void ForEachItem(std::string_view list, F&& fn) {
  for (;;) {
    const auto comma = list.find(',');
    fn(TrimSpace(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// ---- sorted compact JSON ----

// Length of the well-formed UTF-8 character starting at s[i] (2 to 4), or 0 when the bytes there form
// none (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
std::size_t CharLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

void WriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = CharLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end a line in JavaScript source.
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void WriteValue(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      return;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case json::kind::double_:
      // Shortest text that reads back as the same number; JSON has no NaN or infinity.
      out += std::isfinite(v.get_double()) ? fmt::format("{}", v.get_double()) : "null";
      return;
    case json::kind::string:
      WriteString(out, v.get_string());
      return;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        WriteValue(out, item);
      }
      out += ']';
      return;
    }
    case json::kind::object: {
      std::vector<const json::key_value_pair*> members;
      members.reserve(v.get_object().size());
      for (const auto& m : v.get_object()) members.push_back(&m);
      // string_view compares bytes as unsigned values, which is the byte order the receivers expect.
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* m : members) {
        if (!first) out += ',';
        first = false;
        WriteString(out, m->key());
        out += ':';
        WriteValue(out, m->value());
      }
      out += '}';
      return;
    }
  }
}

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

std::string normalizeEvents(std::string_view events) {
  std::vector<std::string_view> kept;
  ForEachItem(events, [&](std::string_view item) {
    if (!item.empty() && std::find(kept.begin(), kept.end(), item) == kept.end()) kept.push_back(item);
  });
  std::string out;
  for (const auto item : kept) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

bool matchEvent(std::string_view events, std::string_view event) {
  bool found = false;
  ForEachItem(events, [&](std::string_view item) { found = found || item == event; });
  return found;
}

std::string SortedCompactJSON(const json::value& v) {
  std::string out;
  WriteValue(out, v);
  return out;
}

std::string WebhookService::buildBody(std::string_view event, std::int64_t timestamp, const json::object& data) {
  return SortedCompactJSON(json::object{{"data", data}, {"event", event}, {"timestamp", timestamp}});
}

WebhookService::WebhookService(std::shared_ptr<WebhookRepo> w, std::shared_ptr<SettingRepo> s,
                               std::shared_ptr<ProjectRepo> p)
    : WebhookService(std::move(w), std::move(s), std::move(p), Options{}) {}

WebhookService::WebhookService(std::shared_ptr<WebhookRepo> w, std::shared_ptr<SettingRepo> s,
                               std::shared_ptr<ProjectRepo> p, Options o)
    : webhookRepo(std::move(w)), settingRepo(std::move(s)), projectRepo(std::move(p)), options(o) {
  InitCurl();
  const std::size_t n = std::max<std::size_t>(1, options.workers);
  workers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) workers.emplace_back([this] { workerLoop(); });
}

WebhookService::~WebhookService() {
  {
    std::lock_guard lock(mu);
    stopping = true;
    queue.clear();
  }
  wake.notify_all();
  for (auto& t : workers) t.join();
}

Result<Webhook> WebhookService::Create(std::uint64_t userID, std::optional<std::uint64_t> projectID,
                                       const std::string& url, const std::string& secret, const std::string& events,
                                       std::int8_t status) {
  if (!HasWebScheme(url)) return Err(std::string(kBadURL));
  std::string names = normalizeEvents(events);
  if (names.empty()) return Err(std::string(kNoEvents));
  if (projectID && *projectID != 0) {
    // Only the project's owner may bind a subscription to it; administrators are no exception.
    auto project = projectRepo->FindByID(*projectID);
    if (!project || project->UserID != userID) return Err(apperr::ErrForbidden);
  }

  Webhook hook;
  hook.UserID = userID;
  hook.ProjectID = projectID;
  hook.URL = url;
  hook.Secret = secret.empty() ? RandomKey(kSecretLength) : secret;
  hook.Events = std::move(names);
  hook.Status = status != 0 ? status : 1;
  if (auto st = webhookRepo->Create(hook); !st) return Err(st.error());
  return hook;
}

Result<Webhook> WebhookService::Update(std::uint64_t userID, std::uint64_t id, const std::string& url,
                                       const std::string& events, std::int8_t status) {
  auto hook = webhookRepo->FindByID(id);
  if (!hook || hook->UserID != userID) return Err(apperr::ErrNotFound);
  if (!url.empty()) {
    if (!HasWebScheme(url)) return Err(std::string(kBadURL));
    hook->URL = url;
  }
  if (!events.empty()) {
    std::string names = normalizeEvents(events);
    if (names.empty()) return Err(std::string(kNoEvents));
    hook->Events = std::move(names);
  }
  // A body without status carries 0 and so switches the subscription off.
  if (status == 0 || status == 1) hook->Status = status;
  if (auto st = webhookRepo->Update(*hook); !st) return Err(st.error());
  return hook;
}

Result<std::vector<Webhook>> WebhookService::List(std::uint64_t userID) { return webhookRepo->ListByUser(userID); }

Status WebhookService::Delete(std::uint64_t userID, std::uint64_t id) {
  if (auto st = webhookRepo->Delete(id, userID); !st) return Err(apperr::ErrNotFound);
  return {};
}

void WebhookService::Dispatch(std::uint64_t userID, std::uint64_t projectID, std::string_view event,
                              const json::object& data) {
  // Only an existing setting switches deliveries off; one that cannot be read leaves them on.
  if (auto enabled = settingRepo->GetValue("webhook_enabled"); enabled && *enabled != "true") return;
  auto hooks = webhookRepo->ListActive(userID, projectID);
  if (!hooks || hooks->empty()) return;
  // One body per event: every subscription gets the same bytes.
  auto body = std::make_shared<const std::string>(buildBody(event, Now().sec, data));
  for (Webhook& hook : *hooks)
    if (matchEvent(hook.Events, event)) enqueue(Delivery{body, std::move(hook)});
}

bool WebhookService::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  return idle.wait_for(lock, timeout, [&] { return queue.empty() && running == 0; });
}

void WebhookService::enqueue(Delivery d) {
  {
    std::lock_guard lock(mu);
    // Bounded by what runs plus what waits, so idle workers always take a delivery at once.
    if (!stopping && queue.size() + running < workers.size() + options.queueCapacity) {
      queue.push_back(std::move(d));
      wake.notify_one();
      return;
    }
  }
  systemlog::Warn(kModule, "回调发送失败 url=%s err=%v", d.hook.URL,
                  fmt::format("投递队列已满({}个等待)，本次回调已丢弃", options.queueCapacity));
}

void WebhookService::workerLoop() {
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
      deliver(*d.body, d.hook);
    } catch (const std::exception& e) {
      // Nothing escapes a worker: the pool must outlive any one bad delivery.
      try {
        systemlog::Warn(kModule, "回调发送失败 url=%s err=%v", d.hook.URL, std::string(e.what()));
      } catch (...) {
      }
    }
    std::lock_guard lock(mu);
    --running;
    if (queue.empty() && running == 0) idle.notify_all();
  }
}

void WebhookService::deliver(const std::string& body, const Webhook& hook) {
  const auto buildFailed = [&](std::string_view why) {
    systemlog::Warn(kModule, "构建回调请求失败 url=%s err=%v", hook.URL, why);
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
    systemlog::Warn(kModule, "回调发送失败 url=%s err=%v", hook.URL, why);
  } else {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300) systemlog::Warn(kModule, "回调响应异常 url=%s status=%d", hook.URL, status);
  }
  (void)webhookRepo->Touch(hook.ID);
}

}  // namespace corvessa::service
