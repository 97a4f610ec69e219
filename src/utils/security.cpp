#include "utils/security.hpp"

#include <crypt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "utils/text.hpp"

namespace corvessa::inline utils {
namespace {

// ---- keyed digests ----

const EVP_MD* DigestOf(Digest d) {
  switch (d) {
    case Digest::SHA384: return EVP_sha384();
    case Digest::SHA512: return EVP_sha512();
    case Digest::SHA256: break;
  }
  return EVP_sha256();
}

// ---- passwords ----

constexpr std::size_t kMaxBcryptPasswordBytes = 72;
constexpr int kBcryptCost = 10;
constexpr std::size_t kBcryptHashLength = 60;

// Requests inside Bcrypt at once, running or waiting for a slot: half the server's 16 workers, so that
// however many password checks arrive, the other half keeps answering everything else.
constexpr int kMaxBcryptInFlight = 8;

// The threads that compute hashes, one per core, at the lowest CPU priority: a burst of logins waits its
// turn and takes what the rest of the server leaves, instead of starving the network threads and every
// other request of CPU. Made once and kept until the process ends.
class Hashers {
 public:
  static Hashers& Get() {
    static Hashers* hashers = new Hashers(
        std::clamp<int>(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxBcryptInFlight));
    return *hashers;
  }

  // Runs the hash on a hashing thread and waits for its result.
  std::optional<std::string> Run(std::function<std::optional<std::string>()> hash) {
    std::packaged_task<std::optional<std::string>()> task(std::move(hash));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  explicit Hashers(int threads) {
    for (int i = 0; i < threads; ++i) std::thread([this] { Serve(); }).detach();
  }

  void Serve() {
    // Only this thread: a nice value on Linux belongs to the thread that sets it.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    for (;;) {
      std::packaged_task<std::optional<std::string>()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<std::optional<std::string>()>> queue_;
};

std::atomic<int> bcryptInFlight{0};
std::atomic<std::uint64_t> bcryptRuns{0};

// bcrypt of password under setting (a salt setting or a whole hash); nullopt when libxcrypt refuses it,
// ErrPasswordHashBusy when too many requests are already hashing or waiting to.
Result<std::optional<std::string>> Bcrypt(std::string_view password, const char* setting) {
  struct Leave {
    ~Leave() { bcryptInFlight.fetch_sub(1); }
  } leave;
  if (bcryptInFlight.fetch_add(1) >= kMaxBcryptInFlight) return Err(ErrPasswordHashBusy);
  bcryptRuns.fetch_add(1);
  const std::string phrase(password);
  return Hashers::Get().Run([&]() -> std::optional<std::string> {
    // crypt_data is large; its zeroed state is what crypt_rn expects on first use.
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
    if (out == nullptr || out[0] == '*') return std::nullopt;
    return std::string(out);
  });
}

// "$2a$", "$2b$", "$2x$" or "$2y$" followed by the rest of a 60-character hash. Checked first so that
// crypt never falls back to one of its other, weaker methods for a hash that is not bcrypt at all.
bool LooksLikeBcrypt(std::string_view hash) {
  return hash.size() == kBcryptHashLength && hash.starts_with("$2") &&
         std::string_view("abxy").find(hash[2]) != std::string_view::npos && hash[3] == '$';
}

}  // namespace

const Error ErrPasswordHashBusy{ErrorKind::Throttled, "请求过于频繁，请稍后再试", &ErrPasswordHashBusy};

// Cost 10 like every stored hash; salt and digest are made-up text in the bcrypt alphabet (the salt ends
// in a character whose unused bits are zero, as libxcrypt expects).
const std::string_view kDummyPasswordHash = "$2a$10$NoUserOwnsThisSaltHereNoPasswordEverHashesToThisValue";

std::uint64_t PasswordHashRuns() { return bcryptRuns.load(); }

// ---- random material ----

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Without entropy nothing secret can be made; carrying on would hand out guessable keys.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    std::abort();
  return out;
}

std::string RandomHex(std::size_t n) { return ToHex(RandomBytes(n)); }

std::string RandomKey(std::size_t n) { return RandomHex((n + 1) / 2).substr(0, n); }

// ---- digests and comparisons ----

std::string HMACBytes(Digest d, std::string_view key, std::string_view message) {
  static const unsigned char kEmpty = 0;  // OpenSSL wants a pointer even for zero bytes
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const void* k = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  const auto* m = message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  // Only an allocation failure inside OpenSSL gets here; a made-up digest would be worse than stopping.
  if (HMAC(DigestOf(d), k, static_cast<int>(key.size()), m, message.size(), out, &len) == nullptr) std::abort();
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string HMACSHA256(std::string_view key, std::string_view message) {
  return ToHex(HMACBytes(Digest::SHA256, key, message));
}

std::string SHA256Bytes(std::string_view data) {
  SHA256Stream hash;
  hash.Update(data);
  return hash.Finish();
}

std::string Base64Encode(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

SHA256Stream::SHA256Stream() : ctx_(EVP_MD_CTX_new()) {
  // As for HMACBytes: only an allocation failure inside OpenSSL stops this.
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

SHA256Stream::~SHA256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void SHA256Stream::Update(std::string_view piece) {
  if (!piece.empty() && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), piece.data(), piece.size()) != 1)
    std::abort();
}

std::string SHA256Stream::Finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1 || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The length is not the secret; the content is compared without an early exit.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

// ---- passwords ----

bool IsValidPassword(std::string_view password) {
  if (password.size() < 8) return false;
  // Bytes of multi-byte characters are all >= 0x80, so a byte walk sees exactly the ASCII characters.
  bool letter = false, digit = false;
  for (char ch : password) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')) letter = true;
    if (ch >= '0' && ch <= '9') digit = true;
  }
  return letter && digit;
}

Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kMaxBcryptPasswordBytes) return Err("bcrypt: password length exceeds 72 bytes");
  // crypt reads a C string: whatever follows a NUL byte would silently not count.
  if (password.find('\0') != std::string_view::npos) return Err("bcrypt: password contains a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr)
    return Err("bcrypt: cannot generate a salt");
  auto hash = Bcrypt(password, setting);
  if (!hash) return Err(hash.error());
  if (!*hash) return Err("bcrypt: hashing failed");
  return std::move(**hash);
}

Result<bool> VerifyPassword(std::string_view hash, std::string_view password) {
  if (!LooksLikeBcrypt(hash) || password.find('\0') != std::string_view::npos) return false;
  const auto computed = Bcrypt(password, std::string(hash).c_str());
  if (!computed) return Err(computed.error());
  return *computed && ConstantTimeEquals(**computed, hash);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  return VerifyPassword(hash, password).value_or(false);
}

}  // namespace corvessa::inline utils
