#include "s3/door.hpp"

#include <chrono>
#include <optional>

#include "api/caller.hpp"
#include "apperr/apperr.hpp"
#include "s3/call.hpp"
#include "service/admin.hpp"
#include "utils/security.hpp"

namespace corvessa::s3 {
namespace {

// Who signed the request, with the key's owner loaded; the refusal otherwise.
S3Result<User> Authenticate(Call& call, std::string_view region) {
  http::Context& c = call.c;
  const std::string_view target = c.Target();
  const auto q = target.find('?');
  const SignedRequest req{c.Method(), target.substr(0, q),
                          q == std::string_view::npos ? std::string_view() : target.substr(q + 1), &c.Req().headers};
  auto parsed = ParseAuthorization(req);
  if (!parsed) return std::unexpected(parsed.error());
  if (!*parsed) return std::unexpected(errors::AccessDenied());
  call.auth = std::move(**parsed);
  if (auto st = CheckScope(call.auth, std::chrono::system_clock::now(), region); !st)
    return std::unexpected(st.error());

  // The signature's own refusal, in S3's words, when it is what failed.
  std::optional<S3Error> badSignature;
  auto holder = call.svc.Auth->AuthenticateAccessKey(call.auth.accessKey, [&](const APIKey& key) -> Status {
    auto signing = Verify(req, call.auth, key.SecretKey);
    if (!signing) {
      badSignature = signing.error();
      return Err(signing.error().message);
    }
    call.signingKey = *signing;
    return {};
  });
  if (holder) return std::move(holder->owner);
  if (badSignature) return std::unexpected(*badSignature);
  if (holder.error().Is(apperr::ErrSignInvalid)) return std::unexpected(errors::InvalidAccessKeyId());
  if (holder.error().kind == ErrorKind::Business) return std::unexpected(errors::AccessDenied());
  return std::unexpected(errors::InternalError());
}

std::string QueryValue(const http::Context& c, std::string_view name) { return c.Query(name).value_or(""); }

using errors::NotImplemented;

// The operation a request names by its method, its bucket and key, and its query.
void Dispatch(Call& call) {
  http::Context& c = call.c;
  const std::string& m = c.Method();
  const bool get = m == "GET" || m == "HEAD";
  if (call.bucket.empty()) {
    if (get) return ListBuckets(call);
    return SendError(call, NotImplemented());
  }
  // Sub-resources this door does not keep (ACLs, policies, tagging, ...) are refused plainly rather than
  // mistaken for the plain operation.
  for (const char* unsupported : {"acl", "policy", "tagging", "cors", "lifecycle", "versioning", "website",
                                  "encryption", "replication", "object-lock", "retention", "legal-hold",
                                  "notification", "logging", "accelerate", "requestPayment", "analytics",
                                  "metrics", "inventory", "intelligent-tiering", "ownershipControls",
                                  "publicAccessBlock", "torrent", "restore", "select", "attributes"}) {
    if (c.Query(unsupported)) return SendError(call, NotImplemented());
  }
  const bool uploadID = c.Query("uploadId").has_value();
  if (!call.hasKey) {
    if (m == "PUT") return CreateBucket(call);
    if (m == "DELETE") return DeleteBucket(call);
    if (m == "HEAD") return HeadBucket(call);
    if (m == "POST" && c.Query("delete")) return DeleteObjects(call);
    if (m == "GET") {
      if (c.Query("location")) return GetBucketLocation(call);
      if (c.Query("uploads")) return ListMultipartUploads(call);
      if (c.Query("versions")) return ListObjectVersions(call);
      if (QueryValue(c, "list-type") == "2") return ListObjects(call, 2);
      return ListObjects(call, 1);
    }
    return SendError(call, NotImplemented());
  }
  if (m == "PUT") {
    if (uploadID || c.Query("partNumber")) return UploadPart(call);
    if (!c.Header("x-amz-copy-source").empty()) return CopyObject(call);
    return PutObject(call);
  }
  if (get) {
    if (uploadID && m == "GET") return ListParts(call);
    return GetObject(call);
  }
  if (m == "DELETE") return uploadID ? AbortMultipartUpload(call) : DeleteObject(call);
  if (m == "POST") {
    if (c.Query("uploads")) return CreateMultipartUpload(call);
    if (uploadID) return CompleteMultipartUpload(call);
  }
  SendError(call, NotImplemented());
}

}  // namespace

struct Door::Impl {
  service::Services& svc;
  std::string region;
  Gates gates;
};

Door::Door(service::Services& svc, std::string region, Gates gates)
    : impl_(std::make_unique<Impl>(Impl{svc, std::move(region), std::move(gates)})) {}

Door::~Door() = default;

void Door::Serve(http::Context& c) {
  Call call{c, impl_->svc};
  // The id the access log knows the request by, when the chain in front of the door gave it one.
  call.requestID = std::string(c.ResponseHeader("X-Request-Id"));
  if (call.requestID.empty()) call.requestID = RandomHex(8);
  call.region = impl_->region;
  c.SetHeader("x-amz-request-id", call.requestID);

  // "/bucket/key": everything after the bucket's slash is the key, empty segments and a trailing slash
  // included.
  std::string_view rest = c.Path();
  if (rest.starts_with('/')) rest.remove_prefix(1);
  const auto slash = rest.find('/');
  call.bucket = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) call.key = std::string(rest.substr(slash + 1));
  call.hasKey = !call.key.empty();

  auto user = Authenticate(call, impl_->region);
  if (!user) return SendError(call, user.error());
  call.caller = *user;
  api::SetCaller(c, std::move(*user));
  if (!api::IsAdmin(c)) {
    if (!impl_->svc.Admin->IsSiteEnabled()) {
      const std::string text = impl_->svc.Admin->SiteStatus().MaintenanceMsg;
      return SendError(call, {"ServiceUnavailable", 503, text.empty() ? "系统维护中，请稍后再访问" : text});
    }
    if (impl_->gates.allow && !impl_->gates.allow(call.UserID()))
      return SendError(call, {"SlowDown", 503, "Please reduce your request rate."});
  }
  Dispatch(call);
}

}  // namespace corvessa::s3
