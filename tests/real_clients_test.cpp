// Everyday download clients against the assembled server: curl, wget and aria2c save files under their
// names, resume them, look at them without fetching, and split them into parallel pieces that count as one
// download of a share link.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/file_api.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace corvessa;
using testutil::Headers;
using testutil::IDOf;
namespace fs = std::filesystem;

namespace {

// Runs a shell command with its output kept for the failure message; the exit status.
struct Command {
  // Stays -1 when the shell did not end by a normal exit, so a check against 0 fails then as well.
  int status = -1;
  std::string output;
};

// The redirection is glued to the end of the text, so in a chain joined by && it catches only the
// last command's output. Each run overwrites the log, which is why its text is read into the
// result at once.
Command RunShell(const std::string& cmd, const std::string& logFile) {
  Command c;
  const int raw = std::system((cmd + " >" + logFile + " 2>&1").c_str());
  // std::system hands back a wait status, not the exit code: on Linux an exit with 3 arrives as
  // 768. The macros take it apart.
  c.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  c.output = testutil::ReadFile(logFile);
  return c;
}

// Deterministic content, so a test can compare whole files. The quotient shifts the 251-byte cycle
// from one 4096-byte block to the next, which helps a piece written at a wrong offset to show.
// Byte 1 is 7, byte 36 is 1 (252 mod 251), and byte 4096 is 59 where the plain cycle would give
// 58.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) % 251);
  return s;
}

class RealClientsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a missing tool is reported by name
  // and not as a failed download.
  void SetUp() override {
    for (const char* tool : {"curl", "wget", "aria2c"}) {
      ASSERT_EQ(std::system((std::string("command -v ") + tool + " >/dev/null").c_str()), 0)
          << tool << " is missing: scripts/install-deps.sh installs it";
    }
    project = api.AddProject(alice, "p");
    fs::create_directories(out.Path());
  }

  // Must stay declared before `alice`, whose initializer already calls it; members are built in
  // declaration order.
  testutil::FileApi api;
  Headers alice = api.AddUser("alice");
  std::uint64_t project = 0;
  testutil::TempDir out;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(api.server.Port()); }
  // Relies on the first header of the user's list being the authorization one; callers put the
  // header name in front themselves.
  std::string Bearer() const { return alice.front().second; }
  // The answer's url is joined to the server's base, so it has to be a path. A non-void function
  // cannot use ASSERT, hence a refused call is recorded and the code still goes on to read the
  // data.
  std::string LinkURL(std::uint64_t file, std::int64_t maxCount) {
    const auto r = api.Call("POST", "/api/v1/files/" + std::to_string(file) + "/temp-link", alice,
                            boost::json::serialize(boost::json::object{{"max_count", maxCount}}));
    EXPECT_EQ(r.Code(), 0) << r.Message();
    return Base() + std::string(r.Data().at("url").as_string());
  }
  // The token is whatever follows the last slash, so the link must carry nothing after it, such as
  // a query.
  std::int64_t Used(const std::string& url) {
    return api.Scalar("SELECT used_count FROM temp_links WHERE token = ?", {url.substr(url.rfind('/') + 1)});
  }
  // COALESCE turns the NULL that SUM gives without rows into 0. Callers compare the returned
  // figure with `want` once more.
  std::int64_t TrafficSettles(std::uint64_t file, std::int64_t want) {
    return api.ScalarSettles(want, "SELECT COALESCE(SUM(size), 0) FROM traffic_logs WHERE type = 2 AND file_id = ?",
                             {file});
  }
  // Each call starts a new shell, so the cd does not carry over to the next one. The log's leading
  // dot keeps it out of the plain ls listings used in failure messages.
  Command InOut(const std::string& cmd) { return RunShell("cd " + out.Path().string() + " && " + cmd, out / ".log"); }
};

}  // namespace

TEST_F(RealClientsTest, CurlSavesUnderTheFileNameAndLooksWithHead) {
  const std::string content = Pattern(100000);
  const auto file = IDOf(api.Upload(alice, project, "report 2026.txt", content));
  const std::string url = Base() + "/api/v1/files/" + std::to_string(file) + "/download";
  // The single quotes keep the header, which contains blanks, one shell argument.
  const std::string auth = "-H 'Authorization: " + Bearer() + "'";

  auto head = InOut("curl -sSf -I " + auth + " " + url);
  ASSERT_EQ(head.status, 0) << head.output;
  EXPECT_NE(head.output.find("HTTP/1.1 200"), std::string::npos) << head.output;
  EXPECT_NE(head.output.find("Content-Length: 100000"), std::string::npos) << head.output;
  EXPECT_EQ(api.DownloadCount(file), 0);

  // -J takes the name from the response, and -f turns an HTTP error into a non-zero exit, so the
  // status check covers refusals too.
  auto got = InOut("curl -sSf -OJ " + auth + " " + url);
  ASSERT_EQ(got.status, 0) << got.output;
  // Compared inside EXPECT_TRUE so that a mismatch does not print both whole contents.
  EXPECT_TRUE(testutil::ReadFile(out / "report 2026.txt") == content);
  EXPECT_EQ(api.DownloadCount(file), 1);

  // A resume with the entity tag as If-Range continues the same bytes.
  std::ofstream(out / "part.bin", std::ios::binary) << content.substr(0, 40000);
  const std::string etag = "\"" + std::string(api.Call("GET", "/api/v1/files/" + std::to_string(file), alice)
                                                  .Data().at("md5").as_string()) + "\"";
  // With -C - curl takes the offset from the size of part.bin, here 40000, and asks for the rest.
  // The temporary stream that wrote the part is closed at the end of its statement, so the size is
  // final by now.
  auto resumed = InOut("curl -sSf -C - -H 'If-Range: " + etag + "' " + auth + " -o part.bin " + url);
  ASSERT_EQ(resumed.status, 0) << resumed.output;
  EXPECT_TRUE(testutil::ReadFile(out / "part.bin") == content);
  EXPECT_EQ(api.DownloadCount(file), 1);
  // The resume belongs to the download just counted, whose traffic is at most the file's size.
  EXPECT_EQ(TrafficSettles(file, 100000), 100000);
}

TEST_F(RealClientsTest, WgetResumesASingleUseLinkAndSpidersWithoutUsingIt) {
  const std::string content = Pattern(300000);
  const auto file = IDOf(api.Upload(alice, project, "数据 v1.bin", content));
  const std::string url = LinkURL(file, 1);

  auto spider = InOut("wget -q --spider '" + url + "'");
  EXPECT_EQ(spider.status, 0) << spider.output;
  EXPECT_EQ(Used(url), 0);

  // A transfer cut after its first bytes, then resumed: one use of the link.
  auto first = InOut("curl -sSf -r 0-99999 -o '数据 v1.bin' '" + url + "'");
  ASSERT_EQ(first.status, 0) << first.output;
  // -c continues a local file of the same name, so the name given to curl must equal the one the
  // server sends. The first piece left 100000 bytes and the link allows one use; the remaining
  // 200000 must therefore come through without needing a second.
  auto rest = InOut("wget -q -c --content-disposition '" + url + "'");
  ASSERT_EQ(rest.status, 0) << rest.output;
  EXPECT_TRUE(testutil::ReadFile(out / "数据 v1.bin") == content);
  EXPECT_EQ(Used(url), 1);
  EXPECT_EQ(api.DownloadCount(file), 1);
  EXPECT_EQ(TrafficSettles(file, 300000), 300000);

  // Used up: a new download from the first byte is refused.
  auto again = InOut("wget -q -O again.bin '" + url + "'");
  EXPECT_NE(again.status, 0);
}

TEST_F(RealClientsTest, Aria2InEightPiecesIsOneUseOneDownloadAndTheFileSize) {
  const std::string content = Pattern(12 * 1024 * 1024);
  const auto file = IDOf(api.Upload(alice, project, "v1:b=c@d é.bin", content));
  const std::string url = LinkURL(file, 1);

  // -k1M is what allows the split: at aria2c's default minimum of 20M, a 12 MiB file would come
  // over a single connection and the test would prove nothing about pieces.
  auto got = InOut("aria2c -q -x8 -s8 -k1M --file-allocation=none --allow-overwrite=true '" + url + "'");
  ASSERT_EQ(got.status, 0) << got.output;
  EXPECT_TRUE(testutil::ReadFile(out / "v1:b=c@d é.bin") == content) << InOut("ls -1").output;
  EXPECT_EQ(Used(url), 1);
  EXPECT_EQ(api.DownloadCount(file), 1);
  EXPECT_EQ(TrafficSettles(file, static_cast<std::int64_t>(content.size())), static_cast<std::int64_t>(content.size()));
}

// Awkward names come back whole: aria2c reads filename*, curl -OJ only the ASCII filename="...", where
// characters outside printable ASCII, quotes, backslashes and percent signs become "_".
TEST_F(RealClientsTest, CurlAndAria2KeepAwkwardNames) {
  struct Case {
    std::string name;
    std::string curlName;
  };
  // One underscore stands for one character, not one byte: the two characters before " 2026.txt"
  // take six bytes in UTF-8 yet give "__", and the four-byte emoji gives "_".
  const std::vector<Case> cases = {
      {"my report.txt", "my report.txt"}, {"报告 2026.txt", "__ 2026.txt"},   {"😀 smile.txt", "_ smile.txt"},
      {"a;b.txt", "a;b.txt"},             {"it's.txt", "it's.txt"},          {"say \"hi\".txt", "say _hi_.txt"},
      {"note:1.txt", "note:1.txt"},            {"k=v@host.txt", "k=v@host.txt"}, {"100%.txt", "100_.txt"},
  };
  const std::string auth = "'Authorization: " + Bearer() + "'";
  int n = 0;
  for (const auto& c : cases) {
    const std::string content = "content of " + c.name;
    const auto file = IDOf(api.Upload(alice, project, c.name, content));
    const std::string url = Base() + "/api/v1/files/" + std::to_string(file) + "/download";
    // Every case gets a directory per client (n0c and n0a, then n1c and n1a), so a file saved
    // earlier can neither block a download nor satisfy a later check.
    const std::string dir = "n" + std::to_string(n++);
    fs::create_directories(out / (dir + "c"));
    fs::create_directories(out / (dir + "a"));

    // Only the numeric id reaches the command line. The awkward names travel through the upload
    // and the file reads, so the quote in "it's.txt" cannot upset the shell.
    auto curl = InOut("cd " + dir + "c && curl -sSf -OJ -H " + auth + " " + url);
    ASSERT_EQ(curl.status, 0) << c.name << ": " << curl.output;
    EXPECT_TRUE(testutil::ReadFile(fs::path(out / (dir + "c")) / c.curlName) == content)
        << c.name << " saved by curl as: " << InOut("ls -1 " + dir + "c").output;

    auto aria = InOut("cd " + dir + "a && aria2c -q --header=" + auth + " " + url);
    ASSERT_EQ(aria.status, 0) << c.name << ": " << aria.output;
    EXPECT_TRUE(testutil::ReadFile(fs::path(out / (dir + "a")) / c.name) == content)
        << c.name << " saved by aria2c as: " << InOut("ls -1 " + dir + "a").output;
  }
}
