// The connection handling of the server over real sockets, with routes made for the purpose.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "http/server.hpp"
#include "support/http_client.hpp"

using namespace corvessa;
using namespace corvessa::http;
using namespace std::chrono_literals;
using testutil::HttpConnection;

namespace {

// Produces `size` bytes of a repeating pattern without ever holding them.
class PatternProducer : public BodyProducer {
 public:
  explicit PatternProducer(std::uint64_t size) : left_(size) {}
  Result<std::size_t> Read(char* buf, std::size_t cap) override {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left_));
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('a' + (pos_++ % 26));
    left_ -= n;
    return n;
  }

 private:
  std::uint64_t left_;
  std::uint64_t pos_ = 0;
};

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.Handle("GET", "/hello", {[](Context& c) { c.Data(200, "text/plain", "hi"); }});
    engine_.Handle("HEAD", "/hello", {[](Context& c) { c.Data(200, "text/plain", "hi"); }});
    engine_.Handle("POST", "/echo", {[](Context& c) {
      auto body = c.ReadBody(1024 * 1024);
      if (!body) {
        c.Data(body.error().Is(ErrBodyTooLarge) ? 413 : 400, "text/plain", body.error().What());
        return;
      }
      c.Data(200, "text/plain", *body);
    }});
    engine_.Handle("POST", "/count", {[](Context& c) {
      // Reads piece by piece, as an upload does.
      char buf[4096];
      std::uint64_t total = 0;
      for (;;) {
        auto n = c.ReadBodySome(buf, sizeof buf);
        if (!n) {
          c.Data(400, "text/plain", n.error().What());
          return;
        }
        if (*n == 0) break;
        total += *n;
      }
      c.Data(200, "text/plain", std::to_string(total));
    }});
    engine_.Handle("POST", "/verify", {[](Context& c) {
      // Reads in upload-sized pieces and checks every byte against the pattern, reporting the first
      // offset that differs.
      const std::size_t piece = std::stoul(c.Query("piece").value_or("1048576"));
      const std::size_t pieces = std::stoul(c.Query("pieces").value_or("0"));  // 0: to the end
      std::vector<char> buf(piece);
      std::uint64_t total = 0;
      for (std::size_t i = 0; pieces == 0 || i < pieces; ++i) {
        auto n = c.ReadBodySome(buf.data(), buf.size());
        if (!n) {
          c.Data(400, "text/plain", n.error().What());
          return;
        }
        if (*n == 0) break;
        for (std::size_t k = 0; k < *n; ++k, ++total) {
          if (buf[k] != static_cast<char>('a' + total % 26)) {
            c.Data(200, "text/plain", "differs at " + std::to_string(total));
            return;
          }
        }
      }
      c.Data(200, "text/plain", std::to_string(total));
    }});
    engine_.Handle("POST", "/ignore", {[](Context& c) { c.Data(200, "text/plain", "ignored"); }});
    engine_.Handle("GET", "/stream", {[](Context& c) {
      const std::uint64_t size = std::stoull(c.Query("size").value_or("0"));
      c.SetHeader("Content-Type", "application/octet-stream");
      c.Stream(200, size, std::make_unique<PatternProducer>(size));
    }});
    engine_.Handle("GET", "/short", {[](Context& c) {
      // Announces more than its source holds: the source runs dry early.
      const std::uint64_t size = std::stoull(c.Query("size").value_or("0"));
      c.Stream(200, size + 10, std::make_unique<PatternProducer>(size));
    }});
    engine_.Handle("GET", "/block", {[this](Context& c) {
      while (!release_) std::this_thread::sleep_for(5ms);
      c.Data(200, "text/plain", "released");
    }});
    engine_.Handle("GET", "/where", {[](Context& c) {
      c.Data(200, "text/plain", std::string(c.Header("Host")) + " " + c.Target() + " " + c.Path());
    }});
    engine_.Handle("GET", "/throw", {[](Context&) { throw std::runtime_error("boom"); }});
    engine_.Handle("GET", "/header", {[](Context& c) {
      // Copies a query value into the answer's headers, as handlers copy texts of their callers.
      const std::string how = c.Query("how").value_or("set"), v = c.Query("v").value_or("");
      if (how == "add") c.AddHeader("X-Echo", v);
      if (how == "name") c.AddHeader("X-" + v, "1");
      if (how == "set" || how == "stream") c.SetHeader("X-Echo", v);
      if (how == "stream") return c.Stream(200, 1 << 20, std::make_unique<PatternProducer>(1 << 20));
      c.Data(200, how == "type" ? v : "text/plain", "echoed");
    }});

    ServerOptions opts;
    opts.headTimeout = 2s;
    opts.idleTimeout = 3s;
    opts.bodyTimeout = 2s;
    server_ = std::make_unique<Server>(engine_, opts);
    ASSERT_TRUE(server_->Listen(0));
    port_ = server_->Port();
    thread_ = std::thread([this] { (void)server_->Run(); });
  }
  void TearDown() override {
    release_ = true;
    server_->Stop();
    thread_.join();
  }

  Engine engine_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> release_{false};
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

}  // namespace

TEST_F(ServerFixture, KeepAliveCarriesSeveralRequests) {
  HttpConnection conn(port_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn.Send("GET", "/hello"));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hi");
    EXPECT_EQ(r->Header("Content-Length"), "2");
    EXPECT_TRUE(r->Header("Date"));
  }
  ASSERT_TRUE(conn.Send("POST", "/echo", {}, "payload"));
  EXPECT_EQ(conn.Read()->body, "payload");
  ASSERT_TRUE(conn.Send("GET", "/hello", {{"Connection", "close"}}));
  EXPECT_EQ(conn.Read()->Header("Connection"), "close");
  EXPECT_TRUE(conn.ClosedByPeer());
}

TEST_F(ServerFixture, HttpOneZeroAndHead) {
  HttpConnection old(port_);
  ASSERT_TRUE(old.SendRaw("GET /hello HTTP/1.0\r\n\r\n"));
  auto r = old.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi");
  // The server's own version, whatever the client's.
  EXPECT_EQ(r->version, "HTTP/1.1");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(old.ClosedByPeer());

  HttpConnection kept(port_);
  ASSERT_TRUE(kept.SendRaw("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto first = kept.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "hi");
  EXPECT_EQ(first->Header("Connection"), "keep-alive");
  ASSERT_TRUE(kept.SendRaw("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(kept.Read()->body, "hi");

  HttpConnection head(port_);
  ASSERT_TRUE(head.Send("HEAD", "/hello"));
  auto h = head.Read(true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Header("Content-Length"), "2");
  // Nothing follows the head: the next answer on the connection starts right away.
  ASSERT_TRUE(head.Send("GET", "/hello"));
  EXPECT_EQ(head.Read()->body, "hi");
}

TEST_F(ServerFixture, BodiesInEveryShape) {
  // Chunked transfer coding.
  HttpConnection chunked(port_);
  ASSERT_TRUE(chunked.SendRaw(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  EXPECT_EQ(chunked.Read()->body, "hello world");

  // Expect: 100-continue gets its interim answer once the handler reads.
  HttpConnection expect(port_);
  ASSERT_TRUE(expect.SendRaw("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = expect.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(expect.SendRaw("abc"));
  EXPECT_EQ(expect.Read()->body, "3");

  // A large body read piece by piece.
  HttpConnection big(port_);
  const std::string data = Pattern(5 * 1024 * 1024 + 7);
  ASSERT_TRUE(big.Send("POST", "/count", {}, data));
  EXPECT_EQ(big.Read()->body, std::to_string(data.size()));

  // Over the handler's cap: 413 and the connection ends; the client still gets to read the answer.
  HttpConnection tooLarge(port_);
  tooLarge.Send("POST", "/echo", {}, Pattern(8 * 1024 * 1024 + 1));
  auto r = tooLarge.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(tooLarge.ClosedByPeer());
}

TEST_F(ServerFixture, LargePiecesArriveWholeAndInOrder) {
  // Large reads are served while the next piece is already being received; every byte must still
  // arrive once and in order, whatever the piece size and the way the body is framed.
  const std::string data = Pattern(6 * 1024 * 1024 + 12345);
  for (const std::string piece : {"1048576", "262144", "300001"}) {
    SCOPED_TRACE(piece);
    HttpConnection conn(port_);
    ASSERT_TRUE(conn.Send("POST", "/verify?piece=" + piece, {}, data));
    EXPECT_EQ(conn.Read()->body, std::to_string(data.size()));
    // The connection carries the next request.
    ASSERT_TRUE(conn.Send("POST", "/verify?piece=" + piece, {}, data.substr(0, 1000)));
    EXPECT_EQ(conn.Read()->body, "1000");
  }
  // Both requests are put together before connecting: the server ends a connection that stays silent for
  // a few seconds, and building megabytes takes that long in a sanitizer build on a busy machine.
  // A request sent right behind a large body, in the same write, is read as the next request.
  const std::string twoRequests = "POST /verify HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(data.size()) +
                                  "\r\n\r\n" + data + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string raw = "POST /verify HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < data.size(); at += 700000) {
    const std::string part = data.substr(at, 700000);
    raw += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
  }
  raw += "0\r\n\r\n";

  HttpConnection pipelined(port_);
  ASSERT_TRUE(pipelined.SendRaw(twoRequests));
  EXPECT_EQ(pipelined.Read()->body, std::to_string(data.size()));
  EXPECT_EQ(pipelined.Read()->body, "hi");

  HttpConnection chunked(port_);
  ASSERT_TRUE(chunked.SendRaw(raw));
  EXPECT_EQ(chunked.Read()->body, std::to_string(data.size()));
}

TEST_F(ServerFixture, AHandlerStoppingAfterALargePieceStillAnswers) {
  // The handler takes one piece and answers while the next is being read: small leftovers are skipped
  // and the connection goes on; large ones end it after the answer.
  HttpConnection small(port_);
  ASSERT_TRUE(small.Send("POST", "/verify?pieces=1", {}, Pattern(1024 * 1024 + 5000)));
  EXPECT_EQ(small.Read()->body, "1048576");
  ASSERT_TRUE(small.Send("GET", "/hello"));
  EXPECT_EQ(small.Read()->body, "hi");

  HttpConnection large(port_);
  large.Send("POST", "/verify?pieces=1", {}, Pattern(8 * 1024 * 1024));
  auto r = large.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "1048576");
  EXPECT_TRUE(large.ClosedByPeer());
}

TEST_F(ServerFixture, AnUnreadBodyIsSkippedWhenSmallAndEndsTheConnectionWhenLarge) {
  HttpConnection small(port_);
  ASSERT_TRUE(small.Send("POST", "/ignore", {}, Pattern(10000)));
  EXPECT_EQ(small.Read()->body, "ignored");
  ASSERT_TRUE(small.Send("GET", "/hello"));
  EXPECT_EQ(small.Read()->body, "hi");

  HttpConnection large(port_);
  large.Send("POST", "/ignore", {}, Pattern(3 * 1024 * 1024));
  auto r = large.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ignored");
  EXPECT_TRUE(large.ClosedByPeer());
}

TEST_F(ServerFixture, ABodyIsGivenUpOnlyWhenItStopsComing) {
  // Both bodies take longer in all than the body timeout; only the one that stops coming is given up.
  const std::string head = "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab";
  HttpConnection stalled(port_);
  ASSERT_TRUE(stalled.SendRaw(head));
  HttpConnection trickling(port_);
  ASSERT_TRUE(trickling.SendRaw(head));
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(trickling.SendRaw("c"));
  }
  ASSERT_TRUE(trickling.SendRaw("dd"));
  auto r = trickling.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "10");
  EXPECT_TRUE(stalled.ClosedByPeer(10s));
}

TEST_F(ServerFixture, StreamedAnswers) {
  HttpConnection conn(port_);
  const std::size_t size = 3 * 1024 * 1024 + 5;
  ASSERT_TRUE(conn.Send("GET", "/stream?size=" + std::to_string(size)));
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Length"), std::to_string(size));
  EXPECT_EQ(r->body, Pattern(size));
  ASSERT_TRUE(conn.Send("GET", "/stream?size=0"));
  EXPECT_EQ(conn.Read()->body, "");
  // Small answers are read whole before they leave; HEAD still sends the length alone.
  for (const std::size_t small : {1u, 4096u, 65536u, 65537u}) {
    ASSERT_TRUE(conn.Send("GET", "/stream?size=" + std::to_string(small)));
    auto s = conn.Read();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->body, Pattern(small));
  }
}

TEST_F(ServerFixture, AStreamedSourceEndingEarlyEndsTheConnection) {
  // The client must never take a shorter body for the whole: no complete answer arrives.
  for (const std::size_t size : {100u, 2u * 1024 * 1024}) {
    SCOPED_TRACE(size);
    HttpConnection conn(port_);
    ASSERT_TRUE(conn.Send("GET", "/short?size=" + std::to_string(size)));
    EXPECT_FALSE(conn.Read(false, std::chrono::seconds(5)));
  }
}

TEST_F(ServerFixture, LimitsAndMalformedRequests) {
  HttpConnection huge(port_);
  ASSERT_TRUE(huge.Send("GET", "/hello", {{"X-Big", std::string(70 * 1024, 'x')}}));
  auto r = huge.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_TRUE(huge.ClosedByPeer());

  HttpConnection garbage(port_);
  ASSERT_TRUE(garbage.SendRaw("THIS IS NOT HTTP\r\n\r\n"));
  auto g = garbage.Read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 400);

  HttpConnection badTarget(port_);
  ASSERT_TRUE(badTarget.SendRaw("GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(badTarget.Read()->status, 400);

  // A head that never ends is given up after the head timeout.
  HttpConnection slow(port_);
  ASSERT_TRUE(slow.SendRaw("GET /hello HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(slow.ClosedByPeer(6s));
}

// The request line and Host rules of HTTP/1.1: absolute URLs as proxies send them, exactly one valid Host,
// 414 for a target too long to take, and OPTIONS about the server itself.
TEST_F(ServerFixture, RequestLineAndHostRules) {
  const std::string longPath = "/where?q=" + std::string(20 * 1024, 'a');
  struct Case {
    std::string request;
    int status;
    std::string body;  // checked when set
  } cases[] = {
      {"GET http://example.org:81/where?a=%20b HTTP/1.1\r\nHost: other\r\n\r\n", 200,
       "example.org:81 /where?a=%20b /where"},
      {"GET HTTPS://example.org HTTP/1.1\r\nHost: example.org\r\n\r\n", 404, ""},
      {"GET /where HTTP/1.0\r\n\r\n", 200, " /where /where"},
      {"GET /where HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200, "[::1]:8080 /where /where"},
      {"GET /where HTTP/1.1\r\n\r\n", 400, ""},
      {"GET /where HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400, ""},
      {"GET /where HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", 400, ""},
      {"GET /where HTTP/1.1\r\nHost: a b\r\n\r\n", 400, ""},
      {"GET /where HTTP/1.1\r\nHost: user@a\r\n\r\n", 400, ""},
      {"GET ftp://example.org/where HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"GET http://user@example.org/where HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n", 400, ""},
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"GET " + longPath + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, ""},
      {"GET /where?q=" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, ""},
      {"GET /where HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    HttpConnection conn(port_);
    ASSERT_TRUE(conn.SendRaw(c.request));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "HTTP/1.1");
    EXPECT_EQ(r->status, c.status);
    if (!c.body.empty()) EXPECT_EQ(r->body, c.body);
  }

  // OPTIONS * is answered and keeps the connection.
  HttpConnection conn(port_);
  ASSERT_TRUE(conn.SendRaw("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto options = conn.Read();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->Header("Allow"), "GET, HEAD, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(options->Header("Content-Length"), "0");
  ASSERT_TRUE(conn.Send("GET", "/hello"));
  EXPECT_EQ(conn.Read()->body, "hi");
}

TEST_F(ServerFixture, BlockedHandlersAndIdleClientsStallNobody) {
  // Handlers waiting on something slow, and many idle or half-sent connections.
  std::vector<std::unique_ptr<HttpConnection>> blocked;
  for (int i = 0; i < 4; ++i) {
    blocked.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(blocked.back()->Send("GET", "/block"));
  }
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(port_));
    if (i % 2) {
      ASSERT_TRUE(idle.back()->SendRaw("GET /hel"));
    }
  }
  for (int i = 0; i < 20; ++i) {
    auto r = testutil::Fetch(port_, "GET", "/hello");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hi");
  }
  release_ = true;
  for (auto& b : blocked) EXPECT_EQ(b->Read()->body, "released");
}

TEST_F(ServerFixture, AThrowingHandlerDoesNotTakeTheServerDown) {
  // Without the recovery middleware the server itself still answers and goes on.
  auto r = testutil::Fetch(port_, "GET", "/throw");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(testutil::Fetch(port_, "GET", "/hello")->body, "hi");
}

TEST(Server, APortInUseIsReported) {
  Engine engine;
  Server first(engine);
  ASSERT_TRUE(first.Listen(0));
  Server second(engine);
  auto st = second.Listen(first.Port());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().What().find("listen tcp :" + std::to_string(first.Port())), std::string::npos)
      << st.error().What();
}

TEST_F(ServerFixture, NoHeaderLeavesWithALineBreakOrNul) {
  const struct {
    const char* name;
    std::string target;
    int status;
  } cases[] = {
      {"a clean value", "/header?v=plain%20text", 200},
      {"CR LF in a value", "/header?v=x%0D%0ASet-Cookie:%20a=b", 500},
      {"a bare LF", "/header?v=x%0ASet-Cookie:%20a=b", 500},
      {"a bare CR", "/header?v=x%0DSet-Cookie:%20a=b", 500},
      {"a NUL", "/header?v=x%00y", 500},
      {"an added header", "/header?how=add&v=x%0D%0ASet-Cookie:%20a=b", 500},
      {"the content type", "/header?how=type&v=text/html%0D%0ASet-Cookie:%20a=b", 500},
      {"a header name", "/header?how=name&v=A%0D%0ASet-Cookie:%20a=b", 500},
      {"a streamed answer", "/header?how=stream&v=x%0D%0ASet-Cookie:%20a=b", 500},
  };
  HttpConnection conn(port_);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(conn.Send("GET", tc.target));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_FALSE(r->Header("Set-Cookie").has_value());
    if (tc.status == 200) {
      EXPECT_EQ(r->Header("X-Echo"), "plain text");
    } else {
      // Nothing of the refused answer leaves: neither its headers nor its body.
      EXPECT_FALSE(r->Header("X-Echo").has_value());
      EXPECT_EQ(r->body, "");
    }
    // The connection stays in step: the next answer on it is whole.
    ASSERT_TRUE(conn.Send("GET", "/hello"));
    auto next = conn.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "hi");
  }
}
