#pragma once
// The assembled server for tests of stored files: users with real tokens, projects and uploads through the
// routes, and a look into the server's database for what no route shows (stored paths, counters, log rows)
// and for ageing rows.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <thread>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "repository/orm.hpp"
#include "support/api_client.hpp"
#include "support/run_together.hpp"
#include "support/test_server.hpp"
#include "support/services_access.hpp"

namespace corvessa::testutil {
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::app;

inline std::uint64_t IDOf(const boost::json::value& record) { return record.at("id").to_number<std::uint64_t>(); }

class FileApi {
 public:
  // The per-user rate limit is raised out of the way of the tests' bursts of requests.
  explicit FileApi(TestServerOptions options = {}) : server(std::move(options)) {
    SetSetting("api_rate_limit", "1000000");
    admin = AdminBearer(server);
  }

  TestServer server;
  Headers admin;

  Database& DB() { return *server.app().db; }

  void SetSetting(const std::string& key, const std::string& value) {
    ASSERT_TRUE(orm::Exec(DB(), "UPDATE system_settings SET value = ? WHERE key = ?", {value, key}));
  }
  std::int64_t Scalar(const std::string& sql, const std::vector<Value>& args = {}) {
    auto v = orm::ScalarInt(DB(), sql, args);
    EXPECT_TRUE(v.has_value()) << sql;
    return v.value_or(-1);
  }

  // The scalar once it reads `want` (work that follows an answer lands a moment after it), or what it
  // last read after a few seconds.
  std::int64_t ScalarSettles(std::int64_t want, const std::string& sql, const std::vector<Value>& args = {}) {
    std::int64_t got = Scalar(sql, args);
    for (int i = 0; i < 250 && got != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = Scalar(sql, args);
    }
    return got;
  }

  // Registers a user and logs in: the bearer header.
  Headers AddUser(const std::string& name) {
    RegisterUser(server, name);
    return BearerOf(server, name);
  }
  std::uint64_t UserID(const std::string& name) {
    return static_cast<std::uint64_t>(Scalar("SELECT id FROM users WHERE username = ?", {name}));
  }

  // A JSON call; a body, when given, is sent as JSON.
  ApiAnswer Call(std::string_view method, const std::string& target, const Headers& bearer,
                 std::string_view body = {}) {
    return body.empty() ? CallApi(server, method, target, bearer) : CallJSON(server, method, target, bearer, body);
  }
  // The answer as it came, for content and headers.
  HttpResponse Raw(std::string_view method, const std::string& target, Headers headers,
                   const Headers& extra = {}) {
    headers.insert(headers.end(), extra.begin(), extra.end());
    auto r = server.Fetch(method, target, headers);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(HttpResponse{});
  }
  // The same request on n connections at once. The connections are opened first, so that the requests
  // leave together and really overlap in the server.
  std::vector<HttpResponse> Together(int n, std::string_view method, const std::string& target,
                                     const Headers& headers) {
    std::vector<std::unique_ptr<HttpConnection>> conns;
    for (int i = 0; i < n; ++i) conns.push_back(std::make_unique<HttpConnection>(server.Port()));
    std::vector<HttpResponse> answers(static_cast<std::size_t>(n));
    RunTogether(n, [&](int i) {
      auto& conn = *conns[static_cast<std::size_t>(i)];
      std::optional<HttpResponse> r;
      if (conn.Connected() && conn.Send(method, target, headers)) r = conn.Read();
      EXPECT_TRUE(r.has_value()) << method << " " << target;
      if (r) answers[static_cast<std::size_t>(i)] = std::move(*r);
    });
    return answers;
  }
  // The message of a JSON answer.
  static std::string MessageOf(const HttpResponse& r) {
    boost::system::error_code ec;
    const auto v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("message")) return "<not an envelope: " + r.body + ">";
    return std::string(v.at("message").as_string());
  }

  std::uint64_t AddProject(const Headers& owner, const std::string& name, std::int64_t limit = 0) {
    boost::json::object body{{"name", name}};
    if (limit > 0) body["storage_limit"] = limit;
    auto r = Call("POST", "/api/v1/projects", owner, boost::json::serialize(body));
    EXPECT_EQ(r.Code(), 0) << r.raw;
    return r.Code() == 0 ? IDOf(r.Data()) : 0;
  }

  // Uploads `content` as `filename` (part type `type`, none when empty) into the folder `path`; the new
  // record.
  boost::json::value Upload(const Headers& owner, std::uint64_t project, const std::string& filename,
                            const std::string& content, const std::string& path = "",
                            const std::string& type = "text/plain", const std::string& visibility = "") {
    const std::string b = "----file-api-boundary";
    std::string body;
    auto field = [&](const std::string& name, const std::string& value) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    field("project_id", std::to_string(project));
    if (!path.empty()) field("path", path);
    if (!visibility.empty()) field("visibility", visibility);
    std::string quoted;
    for (char ch : filename) {
      if (ch == '"' || ch == '\\') quoted += '\\';
      quoted += ch;
    }
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + quoted + "\"\r\n";
    if (!type.empty()) body += "Content-Type: " + type + "\r\n";
    body += "\r\n" + content + "\r\n--" + b + "--\r\n";
    Headers headers = owner;
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + b);
    auto r = CallApi(server, "POST", "/api/v1/files/upload", headers, body);
    EXPECT_EQ(r.Code(), 0) << filename << ": " << r.raw;
    return r.Code() == 0 ? r.Data() : boost::json::value(boost::json::object{{"id", 0}});
  }

  // The absolute path of a file's blob on disk.
  std::string BlobPath(std::uint64_t fileID) {
    auto f = testutil::Stores(*server.app().services).fileRepo->FindByID(fileID);
    EXPECT_TRUE(f.has_value());
    return f ? testutil::Stores(*server.app().services).blobs->Where(f->StoredPath) : std::string();
  }

  std::int64_t ProjectUsed(std::uint64_t project) {
    return Scalar("SELECT storage_used FROM projects WHERE id = ?", {project});
  }
  std::int64_t UserUsed(const std::string& name) {
    return Scalar("SELECT storage_used FROM users WHERE username = ?", {name});
  }
  std::int64_t DownloadCount(std::uint64_t fileID) {
    return Scalar("SELECT download_count FROM files WHERE id = ?", {fileID});
  }
};

}  // namespace corvessa::testutil
