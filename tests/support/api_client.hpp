#pragma once
// JSON calls against a TestServer as a client makes them: the envelope parsed, bearer headers from real
// registrations and logins (or from tokens signed with the server's own key).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "support/test_server.hpp"
#include "utils/security.hpp"

namespace corvessa::testutil {
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::app;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The configured administrator of every TestServer, and the password RegisterUser gives its users.
inline constexpr const char* kAdminName = "admin";
inline constexpr const char* kAdminPassword = "Admin12345";
inline constexpr const char* kUserPassword = "Passw0rd1";

struct ApiAnswer {
  int status = 0;
  boost::json::object body;  // the envelope; empty when the answer was not a JSON object
  std::string raw;           // the body as received, for failure messages
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (letter case ignored); nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const {
    return HttpResponse{0, {}, headers, {}}.Header(name);
  }

  std::string Message() const {
    const auto* m = body.if_contains("message");
    return m && m->is_string() ? std::string(m->as_string()) : "<no message>";
  }
  std::int64_t Code() const {
    const auto* c = body.if_contains("code");
    return c && c->is_int64() ? c->as_int64() : -1;
  }
  const boost::json::value& Data() const {
    static const boost::json::value none;
    const auto* d = body.if_contains("data");
    return d ? *d : none;
  }
};

inline ApiAnswer CallApi(TestServer& s, std::string_view method, std::string_view target, const Headers& headers = {},
                         std::string_view body = {}) {
  ApiAnswer a;
  auto r = s.Fetch(method, target, headers, body);
  if (!r) {
    ADD_FAILURE() << "no answer to " << method << " " << target;
    return a;
  }
  a.status = r->status;
  boost::system::error_code ec;
  auto v = boost::json::parse(r->body, ec);
  if (!ec && v.is_object()) a.body = v.as_object();
  a.raw = std::move(r->body);
  a.headers = std::move(r->headers);
  return a;
}

// A request with a JSON body, sent as it stands (so malformed or oddly typed bodies can be sent too).
inline ApiAnswer CallJSON(TestServer& s, std::string_view method, std::string_view target, Headers headers,
                          std::string_view body) {
  headers.emplace_back("Content-Type", "application/json");
  return CallApi(s, method, target, headers, body);
}

inline ApiAnswer Login(TestServer& s, const std::string& account, const std::string& password = kUserPassword) {
  const boost::json::object body{{"account", account}, {"password", password}};
  return CallJSON(s, "POST", "/api/v1/auth/login", {}, boost::json::serialize(body));
}

// Logs in and gives the bearer header (fails the test when the login does not succeed).
inline Headers BearerOf(TestServer& s, const std::string& account, const std::string& password = kUserPassword) {
  auto a = Login(s, account, password);
  EXPECT_EQ(a.status, 200) << account << ": " << a.raw;
  if (a.status != 200) return {};
  return {{"Authorization", "Bearer " + std::string(a.Data().at("token").as_string())}};
}

inline Headers AdminBearer(TestServer& s) { return BearerOf(s, kAdminName, kAdminPassword); }

// Registers an ordinary user (e-mail name@example.com, password kUserPassword) and gives its id.
inline std::uint64_t RegisterUser(TestServer& s, const std::string& name) {
  const boost::json::object body{{"username", name}, {"email", name + "@example.com"}, {"password", kUserPassword}};
  auto a = CallJSON(s, "POST", "/api/v1/auth/register", {}, boost::json::serialize(body));
  EXPECT_EQ(a.status, 200) << name << ": " << a.raw;
  return a.status == 200 ? a.Data().at("id").to_number<std::uint64_t>() : 0;
}

// Creates a project of the owner and gives its id (0, failing the test, when refused).
inline std::uint64_t CreateProject(TestServer& s, const Headers& owner, const std::string& name) {
  const boost::json::object body{{"name", name}};
  auto a = CallJSON(s, "POST", "/api/v1/projects", owner, boost::json::serialize(body));
  EXPECT_EQ(a.status, 200) << name << ": " << a.raw;
  return a.status == 200 ? a.Data().at("id").to_number<std::uint64_t>() : 0;
}

// Uploads one file into the project through the multipart upload route.
inline ApiAnswer UploadFile(TestServer& s, const Headers& owner, std::uint64_t projectID, const std::string& filename,
                            const std::string& content) {
  const std::string boundary = "----api-client-boundary";
  const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"project_id\"\r\n\r\n" +
                           std::to_string(projectID) + "\r\n--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                           "\"\r\nContent-Type: text/plain\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  Headers headers = owner;
  headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  return CallApi(s, "POST", "/api/v1/files/upload", headers, body);
}

// A bearer header for a user without logging in: the token is signed with the key the server runs with.
inline Headers TokenFor(TestServer& s, std::uint64_t userID, const std::string& username, const std::string& roleCode) {
  auto token = s.Tokens().GenerateToken(userID, username, roleCode);
  EXPECT_TRUE(token.has_value());
  return {{"Authorization", "Bearer " + token.value_or("")}};
}

}  // namespace corvessa::testutil
