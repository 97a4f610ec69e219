// One user's way through the assembled server: register, log in, make a project, upload into it, subscribe
// a webhook — pinning that the routes are wired behind the right guards.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/test_server.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::app;
namespace json = boost::json;

namespace {

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function. With no
// response it returns an empty object, so the caller's next at() throws and fails the test there.
json::object Envelope(const std::optional<testutil::HttpResponse>& r) {
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  return json::parse(r->body).as_object();
}

// Each part opens with "--" plus the boundary, and the last delimiter adds a closing "--". Values
// are inserted unescaped, so pass none that hold quotes, line breaks or the boundary.
std::string Multipart(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& filename, const std::string& content) {
  std::string body;
  for (const auto& [k, v] : fields)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  // The CRLF after the content belongs to the closing delimiter, not to the file, so 14 bytes of
  // content are still 14 bytes once parsed.
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
          "\"\r\nContent-Type: text/plain\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  return body;
}

}  // namespace

TEST(Flow, RegisterLoginProjectUploadWebhook) {
  testutil::TestServer s;

  // Protected routes refuse a caller without credentials, before reading any body.
  auto anonymous = s.Fetch("GET", "/api/v1/projects");
  // Stops here if no response came, since the next line dereferences it.
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(Envelope(anonymous).at("message"), "缺少认证信息");

  auto reg = Envelope(s.Fetch("POST", "/api/v1/auth/register", {{"Content-Type", "application/json"}},
                              R"({"username":"alice","email":"Alice@Example.com","password":"secret123"})"));
  // A code of 0 means success. ASSERT ends the test on anything else, because each later step
  // needs what this one created.
  ASSERT_EQ(reg.at("code"), 0) << json::serialize(reg);
  // Sent in mixed case, returned in lower case.
  EXPECT_EQ(reg.at("data").at("email"), "alice@example.com");

  auto login = Envelope(s.Fetch("POST", "/api/v1/auth/login", {}, R"({"account":"alice","password":"secret123"})"));
  ASSERT_EQ(login.at("code"), 0) << json::serialize(login);
  const std::string bearer = "Bearer " + std::string(login.at("data").at("token").as_string());
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", bearer}};

  auto project = Envelope(s.Fetch("POST", "/api/v1/projects", auth, R"({"name":"docs"})"));
  ASSERT_EQ(project.at("code"), 0) << json::serialize(project);
  // as_int64 throws unless the id is a JSON integer, so an id sent as a string fails here.
  const auto projectID = project.at("data").at("id").as_int64();

  const std::string boundary = "----flowboundary";
  auto upload = s.Fetch("POST", "/api/v1/files/upload",
                        {{"Authorization", bearer}, {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                        Multipart(boundary, {{"project_id", std::to_string(projectID)}, {"path", "reports"}},
                                  "a.txt", "hello corvessa"));
  auto file = Envelope(upload);
  // If the upload got no response, file is empty and at() throws before upload->body is read.
  ASSERT_EQ(file.at("code"), 0) << upload->body;
  EXPECT_EQ(file.at("data").at("filename"), "reports/a.txt");
  // Digest, size and the storage_used check below all depend on the exact text "hello corvessa";
  // change them together.
  EXPECT_EQ(file.at("data").at("md5"), "65454fa8ee62f9836eeae428fe79fa52");
  EXPECT_EQ(file.at("data").at("size"), 14);
  EXPECT_FALSE(file.at("data").as_object().contains("stored_path"));

  auto projects = Envelope(s.Fetch("GET", "/api/v1/projects", auth));
  ASSERT_EQ(projects.at("code"), 0);
  EXPECT_EQ(projects.at("data").at("total"), 1);
  // The project's usage equals the size of its single upload, 14 bytes.
  EXPECT_EQ(projects.at("data").at("list").at(0).at("storage_used"), 14);

  // Subscribed only after the upload, so the test covers storing and listing the hook, not
  // delivery.
  auto hook = Envelope(s.Fetch("POST", "/api/v1/webhooks", auth,
                               R"({"url":"http://127.0.0.1:9/hook","events":"file.upload"})"));
  ASSERT_EQ(hook.at("code"), 0) << json::serialize(hook);
  auto hooks = Envelope(s.Fetch("GET", "/api/v1/webhooks", auth));
  EXPECT_EQ(hooks.at("data").as_array().size(), 1u);
  // Listing hooks must not reveal the secret.
  EXPECT_FALSE(hooks.at("data").at(0).as_object().contains("secret"));

  // The configured administrator exists and can sign in.
  auto admin = Envelope(s.Fetch("POST", "/api/v1/auth/login", {}, R"({"account":"admin","password":"Admin12345"})"));
  EXPECT_EQ(admin.at("code"), 0) << json::serialize(admin);
  EXPECT_EQ(admin.at("data").at("user").at("role").at("code"), "super_admin");
}
