/*
 * Tests webhooks from the plain text helpers up to real HTTP deliveries on the loopback interface.
 * The first tests call the event-list and JSON functions directly; the others build on a fixture
 * whose repositories, service and system-log writer share one migrated database per test.
 * Subscriptions are made through the service or the HTTP handlers when their rules are tested, and
 * written straight to the repository when a delivery needs a particular row. Deliveries run in the
 * background: a test calls Dispatch, waits with WaitIdle, and then compares what the receiver got
 * with the stamps and warnings in the database. Warnings are written in the background too and
 * have a wait of their own.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "api/caller.hpp"
#include "api/request.hpp"
#include "apperr/apperr.hpp"
#include "config/config.hpp"
#include "controller/webhook.hpp"
#include "http/engine.hpp"
#include "middleware/auth.hpp"
#include "model/json.hpp"
#include "repository/orm.hpp"
#include "repository/project.hpp"
#include "repository/system.hpp"
#include "service/services.hpp"
#include "service/system_log.hpp"
#include "service/webhook.hpp"
#include "support/app_parts.hpp"
#include "support/http_client.hpp"
#include "support/request_context.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "support/webhook_receiver.hpp"
#include "utils/canonical_json.hpp"
#include "utils/security.hpp"
#include "utils/time.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::api;
using namespace corvessa::middleware;
using namespace corvessa::controller;
using namespace std::chrono_literals;
namespace json = boost::json;
using testutil::BodyObject;
using testutil::Keys;
using testutil::MakeContext;
using testutil::Serve;

// ---- event lists and body bytes ----

TEST(WebhookEvents, NormalizeKeepsFirstOccurrencesTrimmedAndJoined) {
  // The list is split at commas, each item trimmed, empty items dropped and later repeats removed.
  // In the first row the second file.upload and the two empty tails go, leaving two names in their
  // original order. Comparison is case-sensitive, a space inside an item stays, and unknown names
  // such as "*" are kept.
  const struct {
    std::string in, want;
  } cases[] = {
      {" file.upload , file.delete,file.upload,, ", "file.upload,file.delete"},
      {"file.delete,file.upload", "file.delete,file.upload"},
      {"", ""},
      {" , ,,\t", ""},
      {"File.Upload,file.upload,File.Upload", "File.Upload,file.upload"},
      {"\u3000file.upload\u3000", "file.upload"},
      {"file upload , *", "file upload,*"},
  };
  for (const auto& tc : cases) EXPECT_EQ(normalizeEvents(tc.in), tc.want) << "[" << tc.in << "]";
}

// Trimming happens in the match too, so a stored list that was never normalised still works.
// Nothing but the whole name counts: no wildcard, no prefix and no change of case.
TEST(WebhookEvents, MatchIsExactPerTrimmedItem) {
  const struct {
    std::string events, event;
    bool want;
  } cases[] = {
      {"file.upload,file.delete", "file.delete", true},
      {" file.delete , file.upload ", "file.upload", true},
      {"File.Upload", "file.upload", false},
      {"*", "file.upload", false},
      {"file.uploads", "file.upload", false},
      {"file", "file.upload", false},
      {"file.upload.x,upload", "file.upload", false},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(matchEvent(tc.events, tc.event), tc.want) << tc.events << " / " << tc.event;
}

// Byte order puts capitals before "_" and "_" before small letters, so the inner keys come out as
// B, _, z; "é" starts with a byte above ASCII and goes last. Array elements keep their order, but
// objects inside them are sorted as well.
TEST(WebhookBody, KeysSortedByByteAtEveryLevel) {
  const json::value v = json::parse(R"({"b":1,"a":{"z":true,"B":null,"_":[{"y":1,"x":[2,"s"]}]},"é":"x","A":-5})");
  EXPECT_EQ(SortedCompactJSON(v), R"({"A":-5,"a":{"B":null,"_":[{"x":[2,"s"],"y":1}],"z":true},"b":1,"é":"x"})");
}

TEST(WebhookBody, StringsAreEscapedForEmbedding) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"q\" b\\ n\n t\t r\r", R"("q\" b\\ n\n t\t r\r")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"季度报告.pdf 😀 /", "\"季度报告.pdf 😀 /\""},
      // Bytes that form no character become U+FFFD, one per byte, never raw invalid text.
      {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe6\x8a", R"("\ufffd\ufffd")"},
  };
  // The message prints the input, since several rows differ only in bytes that are hard to tell
  // apart in the expected text.
  for (const auto& tc : cases) EXPECT_EQ(SortedCompactJSON(json::value(tc.in)), tc.want) << tc.in;
}

// Receivers verify a signature over these bytes, so key order, spacing and escaping are part of
// the contract and are compared as text, not as parsed JSON. The objects are given unsorted on
// purpose: size stands before md5 in the input and last in the result.
TEST(WebhookBody, EventBodiesAreExactBytes) {
  const json::object upload{{"file_id", 7},  {"filename", "a<b>.txt"}, {"size", 12},
                            {"md5", "d41d"}, {"project_id", 3}};
  EXPECT_EQ(WebhookService::buildBody(kEventFileUpload, 1700000000, upload),
            R"({"data":{"file_id":7,"filename":"a\u003cb\u003e.txt","md5":"d41d","project_id":3,"size":12},)"
            R"("event":"file.upload","timestamp":1700000000})");
  const json::object erased{{"permanent", true}, {"filename", "x"}, {"file_id", 9}};
  EXPECT_EQ(WebhookService::buildBody(kEventFileDelete, 5, erased),
            R"({"data":{"file_id":9,"filename":"x","permanent":true},"event":"file.delete","timestamp":5})");
}

// ---- subscriptions ----

namespace {

// Each test gets its own directory, database and log writer. No service is made here, because
// tests choose different limits for it, and two services can work side by side on the same
// repositories.
class WebhookFixture : public ::testing::Test {
 protected:
  WebhookFixture()
      : db(testutil::OpenMigrated(dir, true)),
        webhookRepo(std::make_shared<WebhookRepo>(db)),
        settingRepo(std::make_shared<SettingRepo>(db)),
        projectRepo(std::make_shared<ProjectRepo>(db)),
        sysLog(std::make_shared<SystemLogWriter>(db, parts.log)) {
    // Deliveries go to 127.0.0.1 and must never take a detour through a proxy of the machine.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      unsetenv(name);
  }

  // The receiver listens on 127.0.0.1, a local target: allowed unless a test says otherwise.
  static WebhookService::Options LocalAllowed() {
    // Only the switch for local targets departs from the defaults. Tests of the refusal pass plain
    // Options instead, and tests of the limits start from this value and change further fields.
    WebhookService::Options o;
    o.allowLocalTargets = true;
    return o;
  }
  std::unique_ptr<WebhookService> NewService(WebhookService::Options o = LocalAllowed()) {
    return std::make_unique<WebhookService>(webhookRepo, settingRepo, projectRepo, sysLog, o);
  }

  std::uint64_t MakeProject(std::uint64_t owner, const std::string& name) {
    // Create takes the record by name and leaves the new ID in it, which is what the caller gets
    // back to bind subscriptions to.
    Project p;
    p.UserID = owner;
    p.Name = name;
    EXPECT_TRUE(projectRepo->Create(p));
    return p.ID;
  }

  // Stored as given, bypassing the service's rules (status 0 included).
  Webhook Subscribe(std::uint64_t user, std::optional<std::uint64_t> project, const std::string& url,
                    const std::string& events = "file.upload", std::int8_t status = 1,
                    const std::string& secret = "s3cret") {
    Webhook w;
    w.UserID = user;
    w.ProjectID = project;
    w.URL = url;
    w.Secret = secret;
    w.Events = events;
    w.Status = status;
    EXPECT_TRUE(webhookRepo->Create(w));
    if (status == 0) {
      w.Status = 0;  // an insert turns 0 into the column default
      EXPECT_TRUE(webhookRepo->Update(w));
    }
    return w;
  }

  // Reads the row afresh, so a test sees what was saved and not the object a service call
  // returned. A missing row is reported and replaced by an empty Webhook, which keeps the later
  // comparisons from touching an empty optional.
  Webhook Stored(std::uint64_t id) {
    auto w = webhookRepo->FindByID(id);
    EXPECT_TRUE(w.has_value()) << id;
    return w.value_or(Webhook{});
  }

  // No value deletes the row, which is a different state from a row holding an empty string. A
  // value is written with UPDATE, so it takes effect only while the row exists: once deleted, the
  // setting cannot be brought back through this helper.
  void SetEnabled(const std::optional<std::string>& value) {
    auto r = value ? orm::Exec(*db, "UPDATE system_settings SET value = ? WHERE `key` = 'webhook_enabled'", {*value})
                   : orm::Exec(*db, "DELETE FROM system_settings WHERE `key` = 'webhook_enabled'");
    ASSERT_TRUE(r.has_value()) << r.error().What();
  }

  // The messages of the system log's "webhook" entries, all of level warn.
  std::vector<std::string> Warnings() {
    // Log entries are written in the background, so reading without this wait could miss the
    // newest. It waits for the log writer alone, not for deliveries still under way; call the
    // service's WaitIdle first when their outcome matters.
    EXPECT_TRUE(sysLog->WaitIdle(5s));
    auto rows = orm::Find<SystemLog>(*db, orm::Query{"module = ?", {"webhook"}, "id ASC"});
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    for (const auto& r : rows.value_or(std::vector<SystemLog>{})) {
      EXPECT_EQ(r.Level, "warn") << r.Message;
      out.push_back(r.Message);
    }
    return out;
  }

  // Members are built from top to bottom and destroyed in reverse: the directory exists before the
  // database opened in it and goes after it, and the log parts outlive the writer that uses them.
  testutil::TempDir dir;
  testutil::AppParts parts;
  std::shared_ptr<Database> db;
  std::shared_ptr<WebhookRepo> webhookRepo;
  std::shared_ptr<SettingRepo> settingRepo;
  std::shared_ptr<ProjectRepo> projectRepo;
  std::shared_ptr<SystemLogWriter> sysLog;
};

// An empty string passes as well, so callers check the length separately.
bool IsLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

}  // namespace

using WebhookSubscriptions = WebhookFixture;

TEST_F(WebhookSubscriptions, CreateRefusesBadInputAndStoresNothing) {
  auto svc = NewService();
  const std::uint64_t mine = MakeProject(1, "mine");
  const std::uint64_t theirs = MakeProject(2, "theirs");
  // Rows with two or three faults at once fix the order of the checks by the message that wins.
  // The capital HTTP row shows that the scheme is compared case-sensitively. The last row uses an
  // ID above both existing projects: an unknown project is answered like someone else's, so the
  // caller cannot tell them apart.
  const struct {
    std::string url, events;
    std::optional<std::uint64_t> project;
    std::string want;
  } cases[] = {
      {"ftp://h/x", "file.upload", std::nullopt, "回调地址必须以http://或https://开头"},
      {"HTTP://h/x", "file.upload", std::nullopt, "回调地址必须以http://或https://开头"},
      {"h.example/x", "file.upload", std::nullopt, "回调地址必须以http://或https://开头"},
      {"http://h/x", " , ,", std::nullopt, "至少订阅一个事件"},
      // The URL is checked before the events, the events before the project.
      {"ftp://h/x", " , ,", theirs, "回调地址必须以http://或https://开头"},
      {"http://h/x", "", theirs, "至少订阅一个事件"},
      {"http://h/x", "file.upload", theirs, apperr::ErrForbidden.What()},
      {"http://h/x", "file.upload", theirs + mine + 100, apperr::ErrForbidden.What()},
  };
  for (const auto& tc : cases) {
    auto r = svc->Create(1, tc.project, tc.url, "", tc.events, 1);
    ASSERT_FALSE(r.has_value()) << tc.url << " " << tc.events;
    EXPECT_EQ(r.error().What(), tc.want) << tc.url << " " << tc.events;
  }
  // Compares the kind of error and not its text, again with a project ID that does not exist.
  EXPECT_TRUE(svc->Create(1, mine + mine + theirs + 100, "http://h/x", "", "file.upload", 0)
                  .error()
                  .Is(apperr::ErrForbidden));
  // Every attempt above was made by user 1, so an empty list shows that no refused request left a
  // row behind.
  EXPECT_TRUE(webhookRepo->ListByUser(1)->empty());
}

TEST_F(WebhookSubscriptions, CreateNormalisesAndFillsDefaults) {
  auto svc = NewService();
  const std::uint64_t mine = MakeProject(1, "mine");

  // Leaves everything optional at its empty value: no project, no secret and status 0. The list
  // has a repeat and a trailing comma, to show that the normalised form is what gets stored.
  auto plain = svc->Create(1, std::nullopt, "https://h/x", "", " file.upload , file.delete,file.upload,", 0);
  ASSERT_TRUE(plain.has_value()) << plain.error().What();
  const Webhook stored = Stored(plain->ID);
  EXPECT_EQ(stored.UserID, 1u);
  EXPECT_EQ(stored.ProjectID, std::nullopt);
  EXPECT_EQ(stored.Events, "file.upload,file.delete");
  EXPECT_EQ(stored.Status, 1);
  // The length is checked beside the alphabet because IsLowerHex alone would accept an empty
  // secret.
  EXPECT_EQ(stored.Secret.size(), 32u);
  EXPECT_TRUE(IsLowerHex(stored.Secret)) << stored.Secret;
  EXPECT_FALSE(stored.LastTriggeredAt.has_value());
  // The generated secret is never shown.
  const std::string shown = json::serialize(ToJSON(*plain));
  EXPECT_EQ(shown.find(stored.Secret), std::string::npos) << shown;
  EXPECT_FALSE(ToJSON(*plain).as_object().contains("secret"));

  // A second subscription rules out a generated secret that is the same for everyone.
  auto other = svc->Create(1, std::nullopt, "https://h/y", "", "file.upload", 0);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(Stored(other->ID).Secret, stored.Secret);

  // Given secrets are stored unchanged. Of the statuses only 0 is replaced, by 1; 2 and -1 are
  // stored as they come.
  const struct {
    std::optional<std::uint64_t> project;
    std::string secret;
    std::int8_t status;
    std::optional<std::uint64_t> wantProject;
    std::string wantSecret;
    std::int8_t wantStatus;
  } cases[] = {
      {mine, "given", 1, mine, "given", 1},
      {0, "zero", 0, 0, "zero", 1},  // 0 stays 0 (all projects), not null
      {std::nullopt, "two", 2, std::nullopt, "two", 2},
      {std::nullopt, "neg", -1, std::nullopt, "neg", -1},
  };
  for (const auto& tc : cases) {
    auto r = svc->Create(1, tc.project, "http://h/z", tc.secret, "file.delete", tc.status);
    ASSERT_TRUE(r.has_value()) << r.error().What();
    const Webhook w = Stored(r->ID);
    EXPECT_EQ(w.ProjectID, tc.wantProject) << tc.secret;
    EXPECT_EQ(w.Secret, tc.wantSecret);
    EXPECT_EQ(w.Status, tc.wantStatus) << tc.secret;
  }
}

TEST_F(WebhookSubscriptions, UpdateChangesOnlyWhatItMayAndOnlyForTheOwner) {
  auto svc = NewService();
  const std::uint64_t project = MakeProject(1, "p");
  const Webhook w = Subscribe(1, project, "http://h/old", "file.upload", 1, "keep-me");

  // Someone else's subscription and an ID that does not exist give the same error, so the answer
  // does not reveal which IDs are taken.
  for (const auto& [user, id] : {std::pair{std::uint64_t{2}, w.ID}, std::pair{std::uint64_t{1}, w.ID + 100}}) {
    auto r = svc->Update(user, id, "http://h/new", "", 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(apperr::ErrNotFound));
  }

  // Status 5 keeps the status; the events are normalised.
  auto r = svc->Update(1, w.ID, "", " file.delete ,file.delete,", 5);
  // This update had an empty URL, which means "keep"; a status other than 0 and 1, here 5, is
  // ignored without an error while the events in the same call are still saved.
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(Stored(w.ID).Events, "file.delete");
  EXPECT_EQ(Stored(w.ID).Status, 1);
  EXPECT_EQ(Stored(w.ID).URL, "http://h/old");

  // Bad values change nothing.
  EXPECT_EQ(svc->Update(1, w.ID, "ftp://h", "", 1).error().What(), "回调地址必须以http://或https://开头");
  // An empty events string keeps the list, but one holding only separators is an attempt to set an
  // empty list and is refused.
  EXPECT_EQ(svc->Update(1, w.ID, "", " , ", 1).error().What(), "至少订阅一个事件");
  EXPECT_EQ(Stored(w.ID).Events, "file.delete");

  // Only a new URL: the absent status reads as 0 and switches the subscription off.
  r = svc->Update(1, w.ID, "https://h/new", "", 0);
  ASSERT_TRUE(r.has_value());
  // The returned record must show the change too, as it is what the handler answers with.
  EXPECT_EQ(r->URL, "https://h/new");
  const Webhook after = Stored(w.ID);
  EXPECT_EQ(after.URL, "https://h/new");
  EXPECT_EQ(after.Status, 0);
  EXPECT_EQ(after.Events, "file.delete");
  // The project binding and the secret cannot be changed.
  EXPECT_EQ(after.ProjectID, project);
  EXPECT_EQ(after.Secret, "keep-me");

  // With URL and events both empty only the status is applied, which switches the subscription on
  // again.
  EXPECT_TRUE(svc->Update(1, w.ID, "", "", 1).has_value());
  EXPECT_EQ(Stored(w.ID).Status, 1);
}

TEST_F(WebhookSubscriptions, DeleteRemovesOnlyTheCallersOwn) {
  auto svc = NewService();
  const Webhook w = Subscribe(1, std::nullopt, "http://h/x");
  // Deleting a foreign or unknown ID reports success and removes nothing, so the row has to be
  // looked up afterwards to see what happened.
  EXPECT_TRUE(svc->Delete(2, w.ID).has_value());
  EXPECT_TRUE(svc->Delete(1, w.ID + 100).has_value());
  EXPECT_TRUE(webhookRepo->FindByID(w.ID).has_value());
  EXPECT_TRUE(svc->Delete(1, w.ID).has_value());
  EXPECT_TRUE(webhookRepo->FindByID(w.ID).error().IsNotFound());
}

// ---- handlers ----

namespace {

// Puts the controller behind an engine with the real paths, so that routing, binding, service and
// operation log are tested together. The controller is given a pointer to services, which is
// therefore declared before it and destroyed after it; the engine, whose handlers capture this
// fixture, goes first.
class WebhookHandlersTest : public WebhookFixture {
 protected:
  WebhookHandlersTest()
      : services(cfg, db, parts.log, parts.tokens),
        webhooks(std::shared_ptr<WebhookService>(NewService())),
        ctl(std::make_shared<WebhookController>(&services, webhooks)) {
    // Runs ahead of each handler and supplies the caller, so tests can act as a chosen user and
    // role without logging in.
    const http::Handler fakeAuth = testutil::FakeAuth();
    engine.Handle("POST", "/api/v1/webhooks", {fakeAuth, [this](http::Context& c) { ctl->Create(c); }});
    engine.Handle("GET", "/api/v1/webhooks", {fakeAuth, [this](http::Context& c) { ctl->List(c); }});
    engine.Handle("PUT", "/api/v1/webhooks/:id", {fakeAuth, [this](http::Context& c) { ctl->Update(c); }});
    engine.Handle("DELETE", "/api/v1/webhooks/:id", {fakeAuth, [this](http::Context& c) { ctl->Delete(c); }});
  }

  using Answer = testutil::Answer;
  Answer Call(const std::string& method, const std::string& target, std::uint64_t user,
              std::optional<std::string> body = std::nullopt, const std::string& role = "user") {
    return testutil::CallAs(engine, method, target, user, std::move(body), role);
  }

  // The empty condition selects every entry, so tests can check the exact number and not just that
  // an expected one is present.
  std::vector<OperationLog> OpLogs() {
    auto rows = orm::Find<OperationLog>(*db, orm::Query{"", {}, "id ASC"});
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<OperationLog>{});
  }

  Config cfg;
  Services services;
  std::shared_ptr<WebhookService> webhooks;
  std::shared_ptr<WebhookController> ctl;
  http::Engine engine;
};

}  // namespace

using WebhookHandlers = WebhookHandlersTest;

TEST_F(WebhookHandlers, CreateListUpdateDeleteAnswerAndLog) {
  auto created = Call("POST", "/api/v1/webhooks", 1,
                      R"({"url":"https://a.test/h","events":"file.upload, file.delete","project_id":null})");
  ASSERT_EQ(created.status, 200) << json::serialize(created.body);
  EXPECT_EQ(created.body.at("code"), 0);
  const json::object& data = created.body.at("data").as_object();
  // Compares the keys in the order they are written, so a reordered field fails as well as an
  // added one. The secret is not among them.
  EXPECT_EQ(Keys(data), (std::vector<std::string>{"id", "user_id", "project_id", "url", "events", "status",
                                                  "last_triggered_at", "created_at"}));
  EXPECT_EQ(data.at("user_id"), 1);
  EXPECT_TRUE(data.at("project_id").is_null());
  EXPECT_EQ(data.at("events"), "file.upload,file.delete");
  EXPECT_EQ(data.at("status"), 1);
  const std::uint64_t first = data.at("id").to_number<std::uint64_t>();

  auto second = Call("POST", "/api/v1/webhooks", 1, R"({"url":"http://b.test/h","events":"file.delete","status":2})");
  ASSERT_EQ(second.status, 200);
  const std::uint64_t secondID = second.body.at("data").at("id").to_number<std::uint64_t>();
  EXPECT_EQ(second.body.at("data").at("status"), 2);

  // The caller's own, newest first, not paged; another user sees an empty array.
  auto list = Call("GET", "/api/v1/webhooks", 1);
  ASSERT_EQ(list.status, 200);
  const json::array& items = list.body.at("data").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("id").to_number<std::uint64_t>(), secondID);
  EXPECT_EQ(items[1].at("id").to_number<std::uint64_t>(), first);
  for (const auto& item : items) EXPECT_FALSE(item.as_object().contains("secret"));
  auto others = Call("GET", "/api/v1/webhooks", 2);
  ASSERT_EQ(others.status, 200);
  EXPECT_TRUE(others.body.at("data").is_array());
  EXPECT_TRUE(others.body.at("data").as_array().empty());

  // The body has no status, which binds as 0 and switches the subscription off, just as in the
  // service.
  auto updated = Call("PUT", "/api/v1/webhooks/" + std::to_string(first), 1, R"({"url":"https://c.test/h"})");
  ASSERT_EQ(updated.status, 200) << json::serialize(updated.body);
  EXPECT_EQ(updated.body.at("data").at("url"), "https://c.test/h");
  EXPECT_EQ(updated.body.at("data").at("status"), 0);

  auto deleted = Call("DELETE", "/api/v1/webhooks/" + std::to_string(first), 1);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body.at("message"), "webhook已删除");
  EXPECT_FALSE(deleted.body.contains("data"));
  // An ID that was never used gets the same answer as a real deletion, and it leaves an
  // operation-log entry too.
  auto unknown = Call("DELETE", "/api/v1/webhooks/999999", 1);
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body.at("message"), "webhook已删除");

  // Seven requests were sent, but the two GETs are not logged, which leaves five entries. The name
  // is the URL after the operation, so the update shows the new one; a deletion has only the ID.
  const struct {
    std::string action;
    std::uint64_t id;
    std::string name;
  } want[] = {
      {"create", first, "https://a.test/h"},  {"create", secondID, "http://b.test/h"},
      {"update", first, "https://c.test/h"},  {"delete", first, ""},
      {"delete", 999999, ""},
  };
  const auto logs = OpLogs();
  ASSERT_EQ(logs.size(), std::size(want));
  for (std::size_t i = 0; i < logs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(logs[i].Action, want[i].action);
    EXPECT_EQ(logs[i].ResourceType, "webhook");
    EXPECT_EQ(logs[i].ResourceID, want[i].id);
    EXPECT_EQ(logs[i].ResourceName, want[i].name);
    EXPECT_EQ(logs[i].UserID, std::optional<std::uint64_t>(1));
    EXPECT_EQ(logs[i].Username, "user1");
    EXPECT_EQ(logs[i].Status, 1);
    EXPECT_EQ(logs[i].ErrorMessage, "");
  }
}

TEST_F(WebhookHandlers, FailuresAnswer400AndLeaveNoLogEntry) {
  const std::uint64_t theirs = MakeProject(2, "theirs");
  const Webhook foreign = Subscribe(2, std::nullopt, "http://h/x");
  // Covers refusals from binding, from the ID in the path and from the service. Status 300 does
  // not fit the eight-bit field, and -1 is no valid unsigned ID. The rows with admin and
  // super_admin show that a higher role does not lift the ownership rules. The broken JSON for a
  // foreign ID gets the JSON error, so the body is read before the subscription is looked up.
  const struct {
    std::string method, target;
    std::optional<std::string> body;
    std::string want;  // the message, or its beginning when it ends with "…"
    std::string role = "user";
  } cases[] = {
      {"POST", "/api/v1/webhooks", R"({"events":"file.upload"})", "参数错误: 字段 url 为必填项"},
      {"POST", "/api/v1/webhooks", R"({"url":"http://h/x"})", "参数错误: 字段 events 为必填项"},
      {"POST", "/api/v1/webhooks", "[1]", "参数错误: 请求体必须是JSON对象"},
      {"POST", "/api/v1/webhooks", R"({"url":"http://h/x","events":"a","status":300})", "参数错误: 字段 status …"},
      {"POST", "/api/v1/webhooks", R"({"url":"http://h/x","events":"a","project_id":-1})",
       "参数错误: 字段 project_id …"},
      {"POST", "/api/v1/webhooks", R"({"url":"ftp://h/x","events":"file.upload"})",
       "回调地址必须以http://或https://开头"},
      {"POST", "/api/v1/webhooks", R"({"url":"http://h/x","events":" , "})", "至少订阅一个事件"},
      {"POST", "/api/v1/webhooks", R"({"url":"http://h/x","events":"file.upload","project_id":)" +
                                       std::to_string(theirs) + "}",
       apperr::ErrForbidden.What(), "super_admin"},
      {"PUT", "/api/v1/webhooks/abc", R"({"url":"http://h/y"})", "无效的资源ID"},
      {"PUT", "/api/v1/webhooks/" + std::to_string(foreign.ID), R"({"url":"http://h/y"})",
       apperr::ErrNotFound.What(), "admin"},
      {"PUT", "/api/v1/webhooks/" + std::to_string(foreign.ID), "{", "参数错误: JSON格式错误…"},
      {"DELETE", "/api/v1/webhooks/0", std::nullopt, "无效的资源ID"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target + " " + tc.body.value_or(""));
    auto a = Call(tc.method, tc.target, 1, tc.body, tc.role);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body.at("code"), 1);
    const std::string msg(a.body.at("message").as_string());
    // The marker is several bytes long in UTF-8, so its size is taken from the string; cutting a
    // single character would leave part of it in the expected prefix.
    if (tc.want.ends_with("…"))
      EXPECT_TRUE(msg.starts_with(tc.want.substr(0, tc.want.size() - std::string("…").size()))) << msg;
    else
      EXPECT_EQ(msg, tc.want);
  }
  // Refusals by the service are left out of the operation log as well, not only those by the
  // binding.
  EXPECT_TRUE(OpLogs().empty());
  EXPECT_EQ(Stored(foreign.ID).URL, "http://h/x");
  EXPECT_TRUE(webhookRepo->ListByUser(1)->empty());
}

// ---- delivery ----

namespace {

class WebhookDeliveryTest : public WebhookFixture {
 protected:
  // Tells whether a delivery was attempted for this subscription. A missing stamp is a normal
  // answer of false; a stamp more than 60 seconds off fails the test but still counts as touched.
  bool Touched(std::uint64_t id) {
    const Webhook w = Stored(id);
    if (!w.LastTriggeredAt) return false;
    // Stamped by the database clock just now (UTC text, read back as such).
    EXPECT_LE(std::llabs(w.LastTriggeredAt->sec - Now().sec), 60) << FormatStored(*w.LastTriggeredAt);
    return true;
  }

  // The file name mixes characters that must be escaped with others that must stay as they are, so
  // the deliveries also exercise the escaping.
  const json::object uploadData{{"file_id", 41},
                                {"filename", "季度<报告>&\u2028.pdf"},
                                {"size", 1024},
                                {"md5", "9e107d9d372bb6826bd81d3542a419d6"},
                                {"project_id", 7}};
  testutil::WebhookReceiver receiver;
};

}  // namespace

using WebhookDispatch = WebhookDeliveryTest;

TEST_F(WebhookDispatch, SignedBodyReachesEachSubscriptionWithTheSameBytes) {
  auto svc = NewService();
  const Webhook a = Subscribe(1, std::nullopt, receiver.URL("/hook/a"), "file.upload", 1, "alpha");
  const Webhook b = Subscribe(1, std::nullopt, receiver.URL("/hook/b"), "file.delete,file.upload", 1, "beta");
  // Together with the reading after WaitIdle this brackets the dispatch, since the timestamp in
  // the body cannot be known in advance.
  const std::int64_t before = Now().sec;
  svc->Dispatch(1, 7, kEventFileUpload, uploadData);
  ASSERT_TRUE(svc->WaitIdle(10s));
  const std::int64_t after = Now().sec;

  const auto got = receiver.Received();
  // The two deliveries may arrive in either order, so each request is matched to its secret by
  // path and not by position.
  ASSERT_EQ(got.size(), 2u);
  const std::map<std::string, std::string> secrets{{"/hook/a", "alpha"}, {"/hook/b", "beta"}};
  for (const auto& r : got) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.contentType, "application/json");
    // This field is a fixed word and not the event's name, which travels in the body.
    EXPECT_EQ(r.event, "corvessa");
    ASSERT_TRUE(secrets.contains(r.path));
    // The signature is recomputed over the body as received, with the secret of that one
    // subscription. It is 64 hex digits because SHA-256 yields 32 bytes.
    EXPECT_EQ(r.signature, HMACSHA256(secrets.at(r.path), r.body));
    EXPECT_EQ(r.signature.size(), 64u);
    EXPECT_TRUE(IsLowerHex(r.signature));
  }
  EXPECT_EQ(got[0].body, got[1].body);
  // The exact bytes: dispatch time in whole seconds, everything else as built.
  const std::int64_t ts = json::parse(got[0].body).at("timestamp").as_int64();
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  // Rebuilding the body with the received timestamp lets the remaining bytes be compared exactly.
  EXPECT_EQ(got[0].body, WebhookService::buildBody(kEventFileUpload, ts, uploadData));
  EXPECT_NE(got[0].body.find(R"(\u003c报告\u003e\u0026\u2028.pdf)"), std::string::npos) << got[0].body;

  EXPECT_TRUE(Touched(a.ID));
  EXPECT_TRUE(Touched(b.ID));
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(WebhookDispatch, OnlyTheOwnersActiveMatchingSubscriptionsForTheProjectReceive) {
  auto svc = NewService();
  const std::uint64_t project = 7, otherProject = 8;
  // The dispatch below is for user 1 and project 7. A null project and project 0 both mean all
  // projects, while 8 shuts the subscription out. The status must be exactly 1, so 2 is as
  // inactive as 0. Four rows qualify.
  const struct {
    std::uint64_t user;
    std::optional<std::uint64_t> project;
    std::string events;
    std::int8_t status;
    std::string name;
    bool receives;
  } subs[] = {
      {1, std::nullopt, "file.upload", 1, "all-null", true},
      {1, 0, "file.upload", 1, "all-zero", true},
      {1, project, "file.upload", 1, "same-project", true},
      {1, otherProject, "file.upload", 1, "other-project", false},
      {1, std::nullopt, "File.Upload", 1, "capitals", false},
      {1, std::nullopt, "*", 1, "wildcard", false},
      {1, std::nullopt, "file.delete", 1, "delete-only", false},
      {1, std::nullopt, " file.delete , file.upload ", 1, "both", true},
      {1, std::nullopt, "file.upload", 0, "inactive", false},
      {1, std::nullopt, "file.upload", 2, "status-two", false},
      {2, std::nullopt, "file.upload", 1, "other-user", false},
  };
  std::set<std::string> want;
  std::vector<Webhook> stored;
  for (const auto& s : subs) {
    // Each subscription has a path of its own, so a received path tells which one was served.
    stored.push_back(Subscribe(s.user, s.project, receiver.URL("/hook/" + s.name), s.events, s.status));
    if (s.receives) want.insert("/hook/" + s.name);
  }
  svc->Dispatch(1, project, kEventFileUpload, uploadData);
  ASSERT_TRUE(svc->WaitIdle(10s));

  std::set<std::string> got;
  for (const auto& r : receiver.Received()) got.insert(r.path);
  EXPECT_EQ(got, want);
  // The set hides repeats; the count shows that nobody was served twice.
  EXPECT_EQ(receiver.Received().size(), want.size());
  // A subscription that was passed over must not be stamped either.
  for (std::size_t i = 0; i < std::size(subs); ++i)
    EXPECT_EQ(Touched(stored[i].ID), subs[i].receives) << subs[i].name;
}

TEST_F(WebhookDispatch, TheSwitchSendsOnlyForTrueOrAMissingSetting) {
  auto svc = NewService();
  Subscribe(1, std::nullopt, receiver.URL("/hook/switch"));
  // The value must be exactly "true": other spellings, "1" and an empty value switch sending off.
  // The deleted row has to come last, because SetEnabled cannot put it back with its UPDATE. One
  // service runs through all the rows, so the setting must take effect on the next dispatch
  // without a restart.
  const struct {
    std::optional<std::string> value;
    bool sends;
  } cases[] = {
      {"false", false}, {"TRUE", false}, {"1", false}, {"", false}, {"true", true}, {std::nullopt, true},
  };
  // The receiver keeps every request, so the count runs on through the cases: 0, 0, 0, 0, 1, 2.
  std::size_t expected = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value.value_or("<deleted>"));
    SetEnabled(tc.value);
    svc->Dispatch(1, 7, kEventFileUpload, uploadData);
    ASSERT_TRUE(svc->WaitIdle(10s));
    if (tc.sends) ++expected;
    EXPECT_EQ(receiver.Received().size(), expected);
  }
}

TEST_F(WebhookDispatch, OutcomesAreLoggedAndAttemptsStamped) {
  auto svc = NewService();
  // Nothing listens on this port, so the connection itself fails and there is no HTTP status to
  // report.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(testutil::UnusedPort()) + "/hook/x";
  // A status outside the 2xx range is a warning, and 204 is as good as 200. The stamp records an
  // attempt and not a success: 404, 500 and a refused connection are stamped, while a URL from
  // which no request can be built is not.
  const struct {
    std::string url;
    std::string warn;  // the expected entry, or its beginning when it ends with "err="; empty = none
    bool touched;
  } cases[] = {
      {receiver.URL("/status/404"), "回调响应异常 url=" + receiver.URL("/status/404") + " status=404", true},
      {receiver.URL("/status/500"), "回调响应异常 url=" + receiver.URL("/status/500") + " status=500", true},
      {receiver.URL("/status/204"), "", true},
      {receiver.URL("/redirect/moved"), "回调响应异常 url=" + receiver.URL("/redirect/moved") + " status=302", true},
      {unreachable, "回调发送失败 url=" + unreachable + " err=", true},
      {"http://bad host/x", "构建回调请求失败 url=http://bad host/x err=", false},
      {"http://", "构建回调请求失败 url=http:// err=", false},
  };
  // One user per case, so that each dispatch reaches exactly one subscription.
  std::vector<Webhook> stored;
  for (std::size_t i = 0; i < std::size(cases); ++i) stored.push_back(Subscribe(100 + i, std::nullopt, cases[i].url));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].url);
    // Warnings accumulate over the cases, so each one is judged by how many were added, and its
    // own entry is the last.
    const std::size_t before = Warnings().size();
    svc->Dispatch(100 + i, 7, kEventFileUpload, uploadData);
    ASSERT_TRUE(svc->WaitIdle(10s));
    const auto warnings = Warnings();
    if (cases[i].warn.empty()) {
      EXPECT_EQ(warnings.size(), before);
    } else {
      ASSERT_EQ(warnings.size(), before + 1);
      const std::string& msg = warnings.back();
      // The reason after "err=" is not fixed here; it only has to be there.
      if (cases[i].warn.ends_with("err=")) {
        EXPECT_TRUE(msg.starts_with(cases[i].warn)) << msg;
        EXPECT_GT(msg.size(), cases[i].warn.size()) << "the reason is given";
      } else {
        EXPECT_EQ(msg, cases[i].warn);
      }
    }
    EXPECT_EQ(Touched(stored[i].ID), cases[i].touched);
  }
  // The redirect was not followed: its target was never asked.
  std::vector<std::string> paths;
  // Each dispatch was waited for before the next, so the order is certain. The refused connection
  // and the two malformed URLs leave no request here.
  for (const auto& r : receiver.Received()) paths.push_back(r.method + " " + r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"POST /status/404", "POST /status/500", "POST /status/204",
                                             "POST /redirect/moved"}));
}

TEST_F(WebhookDispatch, LocalTargetsAreRefusedUnlessAllowed) {
  // Checked on the address each attempt connects to: names that resolve to a local address, and local
  // addresses in their other spellings, are refused like the plain ones, before any byte is sent.
  auto svc = NewService(WebhookService::Options{});
  // An unused port would fail anyway, so a failure alone proves nothing; the loop looks for the
  // refusal's own wording and the address it names.
  const std::string port = std::to_string(testutil::UnusedPort());
  const struct {
    std::string url;
    std::string address;  // as the refusal names it
  } cases[] = {
      {receiver.URL("/hook/loopback"), "127.0.0.1"},
      {"http://localhost:" + port + "/x", ""},  // ::1 or 127.0.0.1, whichever the resolver gives first
      {"http://127.1.2.3:" + port + "/x", "127.1.2.3"},
      {"http://[::1]:" + port + "/x", "::1"},
      {"http://[::ffff:127.0.0.1]:" + port + "/x", "::ffff:127.0.0.1"},
      {"http://0.0.0.0:" + port + "/x", "0.0.0.0"},
      {"http://[::]:" + port + "/x", "::"},
      {"http://10.1.2.3:" + port + "/x", "10.1.2.3"},
      {"http://172.16.0.9:" + port + "/x", "172.16.0.9"},
      {"http://172.31.255.1:" + port + "/x", "172.31.255.1"},
      {"http://192.168.1.1:" + port + "/x", "192.168.1.1"},
      {"http://169.254.169.254/latest/meta-data", "169.254.169.254"},
      {"http://[fe80::1]:" + port + "/x", "fe80::1"},
      {"http://[fd12:3456::1]:" + port + "/x", "fd12:3456::1"},
  };
  // Users from 200 up have one subscription each, so every dispatch makes exactly one attempt and
  // adds one warning.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].url);
    const Webhook w = Subscribe(200 + i, std::nullopt, cases[i].url);
    const std::size_t before = Warnings().size();
    svc->Dispatch(200 + i, 7, kEventFileUpload, uploadData);
    ASSERT_TRUE(svc->WaitIdle(10s));
    const auto warnings = Warnings();
    ASSERT_EQ(warnings.size(), before + 1);
    const std::string prefix = "回调发送失败 url=" + cases[i].url + " err=目标地址 ";
    EXPECT_TRUE(warnings.back().starts_with(prefix + cases[i].address)) << warnings.back();
    EXPECT_NE(warnings.back().find("已拒绝"), std::string::npos) << warnings.back();
    // A refused target is stamped like any other attempt, unlike a URL from which no request can
    // be built.
    EXPECT_TRUE(Touched(w.ID));
  }
  // The first case pointed at this running receiver, so an empty list shows that the refusal came
  // before any request.
  EXPECT_TRUE(receiver.Received().empty());

  // Neighbours of the private ranges are not local (they are refused only by being unreachable here).
  WebhookService::Options quick;
  // These addresses may never answer, and the short limit ends each attempt quickly. Local targets
  // stay refused, as by default, because that check is what is being probed.
  quick.timeout = 300ms;
  auto probe = NewService(quick);
  const std::string neighbours[] = {"http://172.32.0.1:1/x", "http://11.0.0.1:1/x", "http://192.169.0.1:1/x"};
  for (std::size_t i = 0; i < std::size(neighbours); ++i) {
    const std::string& url = neighbours[i];
    SCOPED_TRACE(url);
    const std::uint64_t user = 300 + i;
    Subscribe(user, std::nullopt, url);
    const std::size_t before = Warnings().size();
    probe->Dispatch(user, 7, kEventFileUpload, uploadData);
    ASSERT_TRUE(probe->WaitIdle(10s));
    const auto warnings = Warnings();
    ASSERT_EQ(warnings.size(), before + 1);
    EXPECT_EQ(warnings.back().find("已拒绝"), std::string::npos) << warnings.back();
  }
}

TEST_F(WebhookDispatch, ASlowReceiverHitsTheTimeLimit) {
  WebhookService::Options o = LocalAllowed();
  o.timeout = 300ms;
  auto svc = NewService(o);
  const Webhook w = Subscribe(1, std::nullopt, receiver.URL("/block/slow"));
  const auto start = std::chrono::steady_clock::now();
  svc->Dispatch(1, 7, kEventFileUpload, uploadData);
  ASSERT_TRUE(svc->WaitIdle(10s));
  // The bound is far above the 300 ms limit to allow for a busy machine, yet below the ten seconds
  // WaitIdle would accept.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the attempt was cut at its limit";
  // The request arrived although it was never answered, and exactly one shows that a timed-out
  // delivery is not sent again.
  EXPECT_EQ(receiver.Received().size(), 1u);
  const auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  const std::string prefix = "回调发送失败 url=" + w.URL + " err=";
  EXPECT_TRUE(warnings[0].starts_with(prefix)) << warnings[0];
  EXPECT_GT(warnings[0].size(), prefix.size());
  EXPECT_TRUE(Touched(w.ID));
}

TEST_F(WebhookDispatch, AFullQueueDropsTheSurplusWithAWarnEntry) {
  WebhookService::Options o = LocalAllowed();
  // One delivery in the worker's hands and one in the queue make room for two of the three
  // subscriptions.
  o.workers = 1;
  o.queueCapacity = 1;
  auto svc = NewService(o);
  std::vector<Webhook> subs;
  for (const char* name : {"one", "two", "three"})
    subs.push_back(Subscribe(1, std::nullopt, receiver.URL(std::string("/block/") + name)));

  // The first delivery is held by the receiver, the second waits, the third finds no room.
  svc->Dispatch(1, 7, kEventFileUpload, uploadData);
  // Read before the receiver lets go, which shows that the drop is reported while the first
  // delivery is still held. WaitIdle would not do here, since that delivery cannot finish before
  // Release.
  const auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  ASSERT_TRUE(receiver.WaitForCount(1));
  receiver.Release();
  ASSERT_TRUE(svc->WaitIdle(10s));
  EXPECT_EQ(receiver.Received().size(), 2u);

  // The dropped subscription is found by its missing stamp instead of by its name, so the test
  // does not depend on the order in which the service takes them. The pointers stay valid because
  // subs no longer changes.
  std::vector<const Webhook*> dropped;
  for (const auto& w : subs)
    if (!Touched(w.ID)) dropped.push_back(&w);
  ASSERT_EQ(dropped.size(), 1u);
  const std::string prefix = "回调发送失败 url=" + dropped[0]->URL + " err=";
  EXPECT_TRUE(warnings[0].starts_with(prefix)) << warnings[0];
  EXPECT_NE(warnings[0].find("队列已满"), std::string::npos) << warnings[0];
  EXPECT_EQ(Warnings().size(), 1u) << "the two that were taken succeeded";
}

TEST_F(WebhookDispatch, UpperCaseHTTPProxyCarriesPlainHTTP) {
  // A one-shot proxy: takes one request, remembers its head, answers 200 without a body.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at 0 so that the kernel picks a free one; getsockname then reads it back for
  // the proxy setting.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // Written by the proxy thread and read by the test only after join, so it needs no lock.
  std::string head;
  std::thread proxy([&] {
    // Takes a single connection. If none ever comes, the shutdown of the listener below ends this
    // call with an error, so that join does not wait forever.
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    // An empty line ends the request head, which may arrive in several pieces. Part of the body
    // can be appended too, which does no harm because only the beginning is compared.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection the sender has already closed into an error return instead
    // of a signal that would end the test program.
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(fd);
  });

  // The fixture has removed all proxy variables, so this upper-case one is the only one in force
  // when the service is made.
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).c_str(), 1);
  auto svc = NewService();
  // Names under .invalid are reserved and do not resolve, so the delivery can succeed only if the
  // name is handed to the proxy unresolved.
  const Webhook w = Subscribe(1, std::nullopt, "http://webhook.invalid/notify");
  svc->Dispatch(1, 7, kEventFileUpload, uploadData);
  // The result is kept and asserted only after the cleanup. An ASSERT here would return with the
  // variable still set for later tests and the thread not joined, and destroying a joinable
  // std::thread ends the program.
  const bool idle = svc->WaitIdle(10s);
  unsetenv("HTTP_PROXY");
  shutdown(listener, SHUT_RDWR);
  proxy.join();
  close(listener);

  ASSERT_TRUE(idle);
  // A request through an HTTP proxy carries the full URL in its first line, where a direct one
  // would carry only the path.
  EXPECT_TRUE(head.starts_with("POST http://webhook.invalid/notify HTTP/1.1\r\n")) << head;
  EXPECT_TRUE(Warnings().empty());
  EXPECT_TRUE(Touched(w.ID));
}
