#include "worker/download.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_names.h"
#include "base/files.h"
#include "base/sync.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"
#include "update/resume_record.h"
#include "worker/download_internal.h"

namespace kestrilo::worker {
namespace {

using namespace std::chrono_literals;
using update::testing::Exists;
using update::testing::LoopbackServer;
using update::testing::ReadWholeFile;
using update::testing::ServedFile;

// The fields of a request other than the transport's own and the User-Agent
// that every request carries.
std::vector<std::pair<std::string, std::string>> CallerHeaders(const LoopbackServer::Request& r) {
  // For a plain GET this comes out empty; a continued download leaves Range and If-Range, in the
  // order sent. An Accept-Encoding would also remain here and break the comparisons with an empty
  // list.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : r.headers) {
    if (k != "Host" && k != "Accept" && k != "User-Agent") out.emplace_back(k, v);
  }
  return out;
}

// The name must match in exact case and the first match wins. A field that is absent gives
// nullopt, which stays distinct from one sent with an empty value.
std::optional<std::string> HeaderOf(const LoopbackServer::Request& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// A repeatable body in which misplaced blocks show. The term i * 31 alone repeats every 256 bytes,
// so a shift by a whole block would go unseen; i / 4099 changes it slowly along the file. Byte 0
// is 0, and byte 8192 is 1 where i * 31 alone would give 0 again.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 4099) & 0xff);
  return s;
}

// The names in a directory as a set, so comparisons do not depend on the listing order. Because
// the iterator gets an error_code, a directory that does not exist gives an empty set instead of
// an exception.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// The byte limit of a request that names none.
const int64_t kDefaultLimit = DownloadRequest{}.MaxBytes;

class DownloadTest : public ::testing::Test {
 protected:
  // What one call returned together with its progress reports, in the order they came.
  struct Outcome {
    Result<std::string> path;
    std::vector<std::pair<int64_t, int64_t>> progress;
  };

  Outcome Download(const std::string& url, int64_t expected, int64_t max_bytes = kDefaultLimit, Duration stall = 2s,
                   bool allow_file = false, const std::vector<std::string>& allowed = {},
                   const Context& ctx = Context::Background()) {
    Outcome out{std::string(), {}};
    out.path = DownloadArtifact(ctx, {.URL = parseURL(url),
                                      .DestDir = dest_,
                                      .ExpectedSize = expected,
                                      .SHA256 = sha256_,
                                      .MaxBytes = max_bytes,
                                      .StallTimeout = stall,
                                      .Client = client_,
                                      .AllowFile = allow_file,
                                      .AllowedOrigins = allowed,
                                      .Progress =
                                          [&](int64_t written, int64_t total) {
                                            out.progress.emplace_back(written, total);
                                            if (on_progress_) on_progress_(written);
                                          },
                                      .UserAgent = user_agent_,
                                      .FloorBytes = floor_bytes_,
                                      .FloorWindow = floor_window_});
    return out;
  }

  test::TempDir tmp_;
  const std::string dest_ = tmp_.Sub("downloads");
  LoopbackServer server_;
  std::shared_ptr<HTTPClient> client_ = NewHTTPClient();
  std::string sha256_;                                  // the release's digest that Download passes on
  std::string user_agent_;                              // and its User-Agent
  int64_t floor_bytes_ = DownloadRequest{}.FloorBytes;  // and its speed floor
  Duration floor_window_ = DownloadRequest{}.FloorWindow;
  // Called on the downloading thread after each report; may be empty.
  std::function<void(int64_t written)> on_progress_;
};

TEST_F(DownloadTest, ArgumentAndPolicyFailuresTouchNothing) {
  // A request that names no limits has the artifact ceiling and the stall
  // limit of an install.
  EXPECT_EQ(DownloadRequest{}.MaxBytes, 536870912);
  EXPECT_EQ(DownloadRequest{}.StallTimeout, 30s);
  EXPECT_EQ(DownloadRequest{}.FloorBytes, 65536);
  EXPECT_EQ(DownloadRequest{}.FloorWindow, 30s);
  const std::string url = server_.URL("/app.zip");
  struct Case {
    std::string name;
    std::string dest;
    std::string url;
    int64_t expected;
    int64_t maxBytes;
    bool allowFile;
    std::vector<std::string> allowed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no destination", "", url, 10, kDefaultLimit, false, {}, "download destination is required"},
      {"zero size", dest_, url, 0, kDefaultLimit, false, {}, "expected size must be positive"},
      {"negative size", dest_, url, -1, kDefaultLimit, false, {}, "expected size must be positive"},
      {"limit below size", dest_, url, 11, 10, false, {}, "artifact exceeds max size"},
      {"default limit below size", dest_, url, 536870913, kDefaultLimit, false, {}, "artifact exceeds max size"},
      {"zero limit", dest_, url, 1, 0, false, {}, "artifact exceeds max size"},
      {"negative limit", dest_, url, 1, -1, false, {}, "artifact exceeds max size"},
      {"ftp", dest_, "ftp://127.0.0.1/app.zip", 10, kDefaultLimit, true, {}, "unsupported URL scheme \"ftp\""},
      {"file not allowed",
       dest_,
       "file:///etc/hostname",
       10,
       kDefaultLimit,
       false,
       {},
       "unsupported URL scheme \"file\""},
      {"origin",
       dest_,
       url,
       10,
       kDefaultLimit,
       false,
       {"https://downloads.example.com"},
       "update URL origin is not allowed: " + server_.Origin()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    Result<std::string> got =
        DownloadArtifact(Context::Background(), {.URL = parseURL(c.url),
                                                 .DestDir = c.dest,
                                                 .ExpectedSize = c.expected,
                                                 .MaxBytes = c.maxBytes,
                                                 .StallTimeout = 1s,
                                                 .Client = client_,
                                                 .AllowFile = c.allowFile,
                                                 .AllowedOrigins = c.allowed,
                                                 .Progress = [&](int64_t, int64_t) { called = true; }});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_FALSE(called);
  }
  EXPECT_FALSE(Exists(dest_));
  EXPECT_EQ(server_.Requests().size(), 0u);
}

TEST_F(DownloadTest, StoresExactlyTheExpectedBytes) {
  const std::string body = Pattern(3 * 1024 * 1024 + 3);
  server_.Handle("/releases/app-1.2.3.zip",
                 [body](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.Respond(200, body); });
  const int64_t n = static_cast<int64_t>(body.size());
  Outcome out = Download(server_.URL("/releases/app-1.2.3.zip?token=a/b"), n);
  ASSERT_TRUE(out.path) << out.path.error().text();
  EXPECT_EQ(*out.path, dest_ + "/app-1.2.3.zip");
  EXPECT_TRUE(ReadWholeFile(*out.path) == body);
  struct stat st;
  ASSERT_EQ(stat(out.path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Entries(dest_), std::set<std::string>{"app-1.2.3.zip"});

  ASSERT_GE(out.progress.size(), 2u);
  EXPECT_EQ(out.progress.front(), std::make_pair(int64_t{0}, n));
  EXPECT_EQ(out.progress.back(), std::make_pair(n, n));
  for (size_t i = 1; i < out.progress.size(); ++i) {
    EXPECT_GT(out.progress[i].first, out.progress[i - 1].first);
    EXPECT_EQ(out.progress[i].second, n);
  }

  // Again, without a progress callback and with the size ceiling at exactly
  // the artifact's size: the old file is replaced.
  Result<std::string> again =
      DownloadArtifact(Context::Background(), {.URL = parseURL(server_.URL("/releases/app-1.2.3.zip")),
                                               .DestDir = dest_,
                                               .ExpectedSize = n,
                                               .MaxBytes = n,
                                               .AllowedOrigins = {server_.Origin()}});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(ReadWholeFile(*again) == body);
}

TEST_F(DownloadTest, BadServersLeaveNoFiles) {
  constexpr int64_t n = 100000;
  const std::string body = Pattern(static_cast<size_t>(n));
  auto closeDelimited = [](std::string data) {
    return [data](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
      if (c.SendHead(200, -1)) c.Send(data);
    };
  };
  server_.Handle("/short.zip", closeDelimited(body.substr(5)));
  server_.Handle("/long.zip", closeDelimited(body + "extra"));
  server_.Handle("/one-over.zip", closeDelimited(body + "x"));
  server_.Handle("/declared-short.zip", [body](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    c.Respond(200, body.substr(0, static_cast<size_t>(n) - 1));
  });
  server_.Handle("/truncated.zip", [body](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    if (c.SendHead(200, n)) c.Send(std::string_view(body).substr(5));
  });
  server_.Handle("/endless.zip", [](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    if (!c.SendHead(200, -1)) return;
    const std::string block(64 * 1024, 'x');
    while (c.Send(block)) {
    }
  });
  server_.Handle("/missing.zip",
                 [](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.Respond(404, "not here\n"); });
  server_.Handle("/error.zip",
                 [](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.Respond(503, "busy\n"); });
  server_.Handle("/loop.zip", [this](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    c.Redirect(302, server_.URL("/loop.zip"));
  });
  server_.Handle("/elsewhere.zip", [](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    c.Redirect(301, "file:///etc/hostname");
  });

  struct Case {
    std::string path;
    int64_t maxBytes;
    std::string want;
    ErrorCode code;
  };
  constexpr ErrorCode kVerification = ErrorCode::kVerification;
  constexpr ErrorCode kRefused = ErrorCode::kRefused;
  constexpr ErrorCode kServer = ErrorCode::kServer;
  const std::vector<Case> cases = {
      {"/short.zip", kDefaultLimit, "artifact size mismatch: got 99995 want 100000", kVerification},
      {"/long.zip", kDefaultLimit, "artifact size mismatch: got 100005 want 100000", kVerification},
      {"/declared-short.zip", kDefaultLimit, "artifact size mismatch: got 99999 want 100000", kVerification},
      {"/truncated.zip", kDefaultLimit, "transfer closed with 5 bytes remaining to read", ErrorCode::kNetwork},
      {"/long.zip", n + 4, "artifact exceeds max size", kRefused},
      // One byte over a ceiling that the expected size reaches exactly.
      {"/one-over.zip", n, "artifact exceeds max size", kRefused},
      {"/endless.zip", n + 4, "artifact exceeds max size", kRefused},
      {"/missing.zip", kDefaultLimit, "artifact HTTP status 404", kServer},
      {"/error.zip", kDefaultLimit, "artifact HTTP status 503", kServer},
      {"/loop.zip", kDefaultLimit, "maximum (10) redirects followed", kServer},
      {"/elsewhere.zip", kDefaultLimit, "protocol \"file\" not supported or disabled in libcurl", kRefused},
  };
  ASSERT_FALSE(files::MakeDirs(dest_, 0755));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.maxBytes));
    // An old artifact of the same name goes in any case.
    update::testing::WriteFile(dest_ + c.path, "old");
    Outcome out = Download(server_.URL(c.path), n, c.maxBytes);
    ASSERT_FALSE(out.path);
    EXPECT_EQ(out.path.error().text(), c.want);
    EXPECT_EQ(out.path.error().code(), c.code);
    // No report goes past the release's size, however much the server sends.
    for (const auto& [written, total] : out.progress) EXPECT_LE(written, total);
    std::set<std::string> left = Entries(dest_);
    EXPECT_TRUE(left.empty()) << *left.begin();
  }
  EXPECT_TRUE(server_.WaitForIdle(10s));
}

TEST_F(DownloadTest, StallWatchdog) {
  const Duration stall = 400ms;
  const std::string body = Pattern(4000);
  server_.Handle("/silent.zip", [](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.WaitForClose(); });
  server_.Handle("/stalls.zip", [body](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    if (c.SendHead(200, 4000) && c.Send(std::string_view(body).substr(0, 1000))) c.WaitForClose();
  });
  // Slow but steady: far longer in total than the stall limit, never silent
  // for as long as it. The headers too take most of the limit to come.
  server_.Handle("/trickle.zip", [body](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    if (!c.Pause(100ms) || !c.SendHead(200, 4000)) return;
    for (size_t i = 0; i < 4000; i += 250) {
      if (!c.Pause(40ms) || !c.Send(std::string_view(body).substr(i, 250))) return;
    }
  });

  for (const char* path : {"/silent.zip", "/stalls.zip"}) {
    SCOPED_TRACE(path);
    Outcome out = Download(server_.URL(path), 4000, kDefaultLimit, stall);
    ASSERT_FALSE(out.path);
    EXPECT_EQ(out.path.error().text(), "context canceled");
    EXPECT_EQ(out.path.error().code(), ErrorCode::kNetwork);
    EXPECT_TRUE(Entries(dest_).empty());
  }

  Outcome out = Download(server_.URL("/trickle.zip"), 4000, kDefaultLimit, stall);
  ASSERT_TRUE(out.path) << out.path.error().text();
  EXPECT_TRUE(ReadWholeFile(*out.path) == body);
  EXPECT_EQ(out.progress.back(), std::make_pair(int64_t{4000}, int64_t{4000}));

  // The caller's cancellation, from another thread, mid-body.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, stop = cancel] {
    server_.WaitForHits("/stalls.zip", 2, 10s);
    stop();
  });
  out = Download(server_.URL("/stalls.zip"), 4000, kDefaultLimit, 1h, false, {}, ctx);
  canceller.join();
  ASSERT_FALSE(out.path);
  EXPECT_EQ(out.path.error().text(), "context canceled");
  EXPECT_EQ(Entries(dest_), std::set<std::string>{"trickle.zip"});
  EXPECT_TRUE(server_.WaitForIdle(10s));
}

// A server that is never silent for the stall limit but sends next to
// nothing would hold the download for ever: a window of the speed floor that
// brings too little ends it with the floor's words, and keeps what arrived
// for the next attempt, which asks for the rest. A body that keeps above the
// floor, however slow, is taken whole.
TEST_F(DownloadTest, ASpeedFloorEndsATrickleAndKeepsItForTheNextAttempt) {
  constexpr int64_t n = 1000000;
  const std::string body = Pattern(static_cast<size_t>(n));
  sha256_ = std::string(64, 'a');
  floor_bytes_ = 4096;
  floor_window_ = 1s;
  // The head, `burst` bytes at once, then `step` bytes after every `every`:
  // at the pace of the slow cases the whole body would take hours.
  auto trickle = [&body](size_t burst, size_t step, Duration every) {
    return [&body, burst, step, every](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
      if (!c.SendHead(200, n, {{"ETag", "\"v1\""}}) || !c.Send(std::string_view(body).substr(0, burst))) return;
      for (size_t at = burst; at < body.size(); at += step) {
        if (!c.Pause(every) || !c.Send(std::string_view(body).substr(at, step))) return;
      }
    };
  };
  struct Case {
    std::string name;
    LoopbackServer::Handler server;
    std::string want;  // the error, as a pattern
  };
  const std::vector<Case> cases = {
      {"300 bytes a second", trickle(0, 30, 100ms), "download too slow: [0-9]+ bytes in the last 1 s, fewer than 4096"},
      // As a server that sends a byte every 20 s under a stall limit of 30 s.
      {"a byte now and then, never silent for the stall limit", trickle(1000, 1, 3s),
       "download too slow: 1000 bytes in the last 1 s, fewer than 4096"},
  };
  ServedFile file({.body = body, .etag = "\"v1\""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dest_);
    server_.Handle("/app.zip", c.server);
    Outcome out = Download(server_.URL("/app.zip"), n, kDefaultLimit, 10s);
    ASSERT_FALSE(out.path);
    EXPECT_THAT(out.path.error().text(), ::testing::MatchesRegex(c.want));
    EXPECT_EQ(out.path.error().code(), ErrorCode::kNetwork);
    EXPECT_EQ(Entries(dest_), (std::set<std::string>{"app.zip.partial", "app.zip.resume"}));
    Result<update::ResumablePartial> kept = update::ReadResumablePartial(dest_ + "/app.zip");
    ASSERT_TRUE(kept) << kept.error().text();
    ASSERT_GT(kept->Have, 0);
    EXPECT_TRUE(ReadWholeFile(dest_ + "/app.zip.partial") == body.substr(0, static_cast<size_t>(kept->Have)));

    server_.Handle("/app.zip", file.Handler());
    file.ResetCount();
    const size_t before = server_.Requests().size();
    out = Download(server_.URL("/app.zip"), n, kDefaultLimit, 10s);
    ASSERT_TRUE(out.path) << out.path.error().text();
    EXPECT_TRUE(ReadWholeFile(*out.path) == body);
    std::vector<LoopbackServer::Request> reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(HeaderOf(reqs.back(), "Range"), "bytes=" + std::to_string(kept->Have) + "-");
    EXPECT_EQ(file.BodyBytesSent(), n - kept->Have);
    EXPECT_EQ(Entries(dest_), std::set<std::string>{"app.zip"});
  }

  // Slow, about 40 KB a second for 2.5 s, but above the floor in every
  // window.
  std::filesystem::remove_all(dest_);
  const std::string slow = Pattern(100000);
  server_.Handle("/slow.zip", [&slow](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    if (!c.SendHead(200, static_cast<int64_t>(slow.size()), {{"ETag", "\"v1\""}})) return;
    for (size_t at = 0; at < slow.size(); at += 2000) {
      if (!c.Pause(50ms) || !c.Send(std::string_view(slow).substr(at, 2000))) return;
    }
  });
  Outcome out = Download(server_.URL("/slow.zip"), 100000, kDefaultLimit, 10s);
  ASSERT_TRUE(out.path) << out.path.error().text();
  EXPECT_TRUE(ReadWholeFile(*out.path) == slow);
  EXPECT_EQ(Entries(dest_), std::set<std::string>{"slow.zip"});
  EXPECT_TRUE(server_.WaitForIdle(10s));
}

// A full disk is the disk's failure whatever the file is called: names with
// "tls", "ssl" or "Certificates" in them are no TLS failure. The write is the
// one the download makes, onto a device that answers every write with ENOSPC.
TEST(DownloadDiskTest, AFullDiskIsTheDisksWhateverTheFileIsCalled) {
  const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full here";
  for (const char* name : {"/u/downloads/kestrilo-1.2.0-tls-fix.zip.partial", "/u/versions/2.0.0/ssl/app.asar",
                           "/u/versions/2.0.0/Certificates/root.pem", "/u/downloads/app.zip.partial"}) {
    SCOPED_TRACE(name);
    Error err = files::WriteAll(fd, "some bytes", name);
    EXPECT_EQ(err.text(), std::string("write ") + name + ": no space left on device");
    EXPECT_EQ(err.code(), ErrorCode::kDisk);
  }
  close(fd);
}

TEST_F(DownloadTest, LeftoversAreReplaced) {
  server_.Handle("/app.zip", [](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.Respond(200, "new!"); });
  ASSERT_FALSE(files::MakeDirs(dest_, 0755));
  update::testing::WriteFile(dest_ + "/app.zip.partial", "half of an earlier run");
  update::testing::WriteFile(dest_ + "/app.zip", "an old artifact");
  Outcome out = Download(server_.URL("/app.zip"), 4);
  ASSERT_TRUE(out.path) << out.path.error().text();
  EXPECT_EQ(ReadWholeFile(dest_ + "/app.zip"), "new!");
  EXPECT_EQ(Entries(dest_), std::set<std::string>{"app.zip"});

  // A directory in the artifact's place cannot be removed as a file.
  ASSERT_EQ(std::filesystem::remove(dest_ + "/app.zip"), true);
  ASSERT_FALSE(files::MakeDirs(dest_ + "/app.zip/inner", 0755));
  out = Download(server_.URL("/app.zip"), 4);
  ASSERT_FALSE(out.path);
  EXPECT_EQ(out.path.error().text().rfind("remove " + dest_ + "/app.zip: ", 0), 0u) << out.path.error().text();
  EXPECT_EQ(server_.Hits("/app.zip"), 1);
}

TEST_F(DownloadTest, FileURLsWhenAllowed) {
  const std::string fixture = tmp_.Sub("fixture.zip");
  const std::string body = Pattern(700000);
  update::testing::WriteFile(fixture, body);
  Outcome out = Download("file://" + fixture, 700000, kDefaultLimit, update::kDownloadStallDefault, true);
  ASSERT_TRUE(out.path) << out.path.error().text();
  EXPECT_EQ(*out.path, dest_ + "/fixture.zip");
  EXPECT_TRUE(ReadWholeFile(*out.path) == body);
  EXPECT_EQ(out.progress.front(), std::make_pair(int64_t{0}, int64_t{700000}));
  EXPECT_EQ(out.progress.back(), std::make_pair(int64_t{700000}, int64_t{700000}));

  out = Download("file://" + tmp_.Sub("absent.zip"), 10, kDefaultLimit, update::kDownloadStallDefault, true);
  ASSERT_FALSE(out.path);
  EXPECT_EQ(out.path.error().text(), "open " + tmp_.Sub("absent.zip") + ": no such file or directory");
  EXPECT_EQ(Entries(dest_), std::set<std::string>{"fixture.zip"});
}

TEST(DownloadHTTPSTest, RefusedCertificateLeavesNoFiles) {
  const update::testing::TestCertificates& certs = update::testing::SharedTestCertificates();
  if (!certs.ok()) GTEST_SKIP() << "the openssl command could not make test certificates";
  const update::testing::TestPKI& trusted = certs.trusted;
  const update::testing::TestPKI& other = certs.other;
  test::TempDir dir;
  update::testing::WriteFile(dir.Sub("app.zip"), "zip bytes");
  update::testing::OpenSSLServer good(dir.path(), trusted.server_cert(), trusted.server_key());
  update::testing::OpenSSLServer bad(dir.path(), other.server_cert(), other.server_key());
  ASSERT_TRUE(good.ok() && bad.ok());
  auto client = NewHTTPClient({.CAFile = trusted.ca_cert()});
  const std::string dest = dir.Sub("downloads");

  Result<std::string> got = DownloadArtifact(Context::Background(), {.URL = parseURL(good.URL("/app.zip")),
                                                                     .DestDir = dest,
                                                                     .ExpectedSize = 9,
                                                                     .StallTimeout = 5s,
                                                                     .Client = client});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ReadWholeFile(*got), "zip bytes");

  got = DownloadArtifact(
      Context::Background(),
      {.URL = parseURL(bad.URL("/app.zip")), .DestDir = dest, .ExpectedSize = 9, .StallTimeout = 5s, .Client = client});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "SSL certificate problem: unable to get local issuer certificate");
  EXPECT_TRUE(Entries(dest).empty());
}

// Every request names the launcher and asks for the file as stored: an
// Accept-Encoding would let a server send it compressed, and the size, the
// digest and the ranges count the stored bytes.
TEST_F(DownloadTest, RequestsNameTheLauncherAndAskForNoEncoding) {
  constexpr int64_t n = 300000;
  const std::string body = Pattern(static_cast<size_t>(n));
  // The cut after 100000 of 300000 bytes, the strong ETag and the digest set below are together
  // what makes the first attempt keep its partial and record.
  ServedFile file({.body = body, .etag = "\"v1\"", .cut_at = 100000});
  server_.Handle("/app.zip", file.Handler());
  sha256_ = std::string(64, 'a');
  ASSERT_FALSE(Download(server_.URL("/app.zip"), n).path);
  // Replaces the settings as a whole, so cut_at is gone and the second attempt can finish.
  file.Set({.body = body, .etag = "\"v1\""});
  user_agent_ = "kestrilo-launcher/1.2.3 (darwin-arm64)";
  Outcome out = Download(server_.URL("/app.zip"), n);
  ASSERT_TRUE(out.path) << out.path.error().text();
  ASSERT_TRUE(server_.WaitForIdle(10s));
  std::vector<LoopbackServer::Request> reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Without one of the caller's, the launcher and its version.
  EXPECT_EQ(HeaderOf(reqs[0], "User-Agent"), LauncherUserAgent(""));
  // Shows that the second request really was a continuation, so the header checks cover both the
  // plain and the ranged form.
  EXPECT_EQ(HeaderOf(reqs[1], "Range"), "bytes=100000-");
  EXPECT_EQ(HeaderOf(reqs[1], "User-Agent"), user_agent_);
  for (const LoopbackServer::Request& r : reqs) EXPECT_EQ(HeaderOf(r, "Accept-Encoding"), std::nullopt);
}

// A download cut at 60% (or stalled there) keeps its partial file with a
// record when the server named a strong validator; what the next attempt
// asks and gets then depends on the server.
TEST_F(DownloadTest, ContinuesAnInterruptedDownload) {
  constexpr int64_t n = 1000000, cut = 600000;
  const std::string body = Pattern(static_cast<size_t>(n));
  std::string changed = body;
  changed[10] ^= 0x7f;
  const std::string sha = std::string(64, 'a'), other_sha = std::string(64, 'b');
  const std::string date = "Tue, 03 Mar 2026 10:00:00 GMT";
  const std::string later = "Wed, 04 Mar 2026 10:00:00 GMT";
  const std::pair<std::string, std::string> range = {"Range", "bytes=600000-"};
  ServedFile file;
  server_.Handle("/app.zip", file.Handler());
  server_.Handle("/v2/app.zip", file.Handler());
  using Headers = std::vector<std::pair<std::string, std::string>>;

  struct Case {
    std::string name;
    ServedFile::Settings first;   // the server while the first attempt is cut
    ServedFile::Settings second;  // and when the next one comes
    std::string second_sha = "";  // the next attempt's release digest; empty: the same
    std::string second_path = "/app.zip";
    int64_t max_bytes = kDefaultLimit;
    // What the next attempt sends first, how many requests it makes, how many
    // body bytes it is sent, and how it ends.
    Headers asked = {};
    int requests = 1;
    int64_t sent = n;
    std::string want_error = "";
    std::string want_body = "";  // empty: `body`
  };
  const ServedFile::Settings cut_v1{.body = body, .etag = "\"v1\"", .cut_at = cut};
  const ServedFile::Settings v1{.body = body, .etag = "\"v1\""};
  const std::vector<Case> cases = {
      {.name = "206 continues",
       .first = cut_v1,
       .second = v1,
       .asked = {range, {"If-Range", "\"v1\""}},
       .sent = n - cut},
      {.name = "a stall is continued too",
       .first = {.body = body, .etag = "\"v1\"", .cut_at = cut, .stall_at_cut = true},
       .second = v1,
       .asked = {range, {"If-Range", "\"v1\""}},
       .sent = n - cut},
      {.name = "a Last-Modified date serves when there is no strong ETag",
       .first = {.body = body, .etag = "W/\"weak\"", .last_modified = date, .cut_at = cut},
       .second = {.body = body, .etag = "W/\"weak\"", .last_modified = date},
       .asked = {range, {"If-Range", date}},
       .sent = n - cut},
      {.name = "200 to a Range request starts over",
       .first = cut_v1,
       .second = {.body = body, .etag = "\"v1\"", .ranges = false},
       .asked = {range, {"If-Range", "\"v1\""}}},
      {.name = "a changed file fails If-Range and comes whole",
       .first = cut_v1,
       .second = {.body = changed, .etag = "\"v2\""},
       .asked = {range, {"If-Range", "\"v1\""}},
       .want_body = changed},
      // A server that ignores If-Range and answers from the changed file:
      // its 206 names another validator than the record, and appending it
      // would splice two versions of the file.
      {.name = "a 206 of another ETag is refused and the file comes whole",
       .first = cut_v1,
       .second = {.body = changed, .etag = "\"v2\"", .if_range = false},
       .asked = {range, {"If-Range", "\"v1\""}},
       .requests = 2,
       .sent = -1,
       .want_body = changed},
      {.name = "a 206 of another Last-Modified is refused and the file comes whole",
       .first = {.body = body, .etag = "W/\"weak\"", .last_modified = date, .cut_at = cut},
       .second = {.body = changed, .etag = "W/\"weak\"", .last_modified = later, .if_range = false},
       .asked = {range, {"If-Range", date}},
       .requests = 2,
       .sent = -1,
       .want_body = changed},
      {.name = "another Content-Range starts over",
       .first = cut_v1,
       .second = {.body = body, .etag = "\"v1\"", .content_range = "bytes 600001-999999/1000000"},
       .asked = {range, {"If-Range", "\"v1\""}},
       .requests = 2,
       .sent = -1},
      {.name = "an unknown complete length starts over",
       .first = cut_v1,
       .second = {.body = body, .etag = "\"v1\"", .content_range = "bytes 600000-999999/*"},
       .asked = {range, {"If-Range", "\"v1\""}},
       .requests = 2,
       .sent = -1},
      {.name = "416 starts over",
       .first = cut_v1,
       .second = {.body = body, .etag = "\"v1\"", .range_status = 416},
       .asked = {range, {"If-Range", "\"v1\""}},
       .requests = 2,
       .sent = -1},
      {.name = "a record of another release is dropped", .first = cut_v1, .second = v1, .second_sha = other_sha},
      {.name = "a record of another URL is dropped", .first = cut_v1, .second = v1, .second_path = "/v2/app.zip"},
      {.name = "without a validator nothing is kept", .first = {.body = body, .cut_at = cut}, .second = v1},
      {.name = "a weak ETag keeps nothing", .first = {.body = body, .etag = "W/\"v1\"", .cut_at = cut}, .second = v1},
      {.name = "the ceiling counts the whole file",
       .first = cut_v1,
       .second = {.body = body, .etag = "\"v1\"", .trailing = "x"},
       .max_bytes = n,
       .asked = {range, {"If-Range", "\"v1\""}},
       .sent = n - cut,
       .want_error = "artifact exceeds max size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dest_);
    sha256_ = sha;
    file.Set(c.first);
    const size_t before = server_.Requests().size();
    Outcome out = Download(server_.URL("/app.zip"), n, c.max_bytes, 500ms);
    ASSERT_FALSE(out.path);
    EXPECT_EQ(out.path.error().text(),
              c.first.stall_at_cut ? "context canceled" : "transfer closed with 400000 bytes remaining to read");
    EXPECT_EQ(CallerHeaders(server_.Requests().at(before)), Headers{}) << "a first attempt asks as it always did";
    const bool kept = c.first.etag.starts_with('"') || !c.first.last_modified.empty();
    if (kept) {
      EXPECT_EQ(Entries(dest_), (std::set<std::string>{"app.zip.partial", "app.zip.resume"}));
      EXPECT_TRUE(ReadWholeFile(dest_ + "/app.zip.partial") == body.substr(0, cut));
      struct stat st;
      ASSERT_EQ(stat((dest_ + "/app.zip.resume").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_TRUE(Entries(dest_).empty());
    }

    file.Set(c.second);
    file.ResetCount();
    if (!c.second_sha.empty()) sha256_ = c.second_sha;
    const size_t first_of_second = server_.Requests().size();
    out = Download(server_.URL(c.second_path), n, c.max_bytes);
    ASSERT_TRUE(server_.WaitForIdle(10s));
    std::vector<LoopbackServer::Request> reqs = server_.Requests();
    ASSERT_EQ(reqs.size() - first_of_second, static_cast<size_t>(c.requests));
    EXPECT_EQ(CallerHeaders(reqs[first_of_second]), c.asked);
    // A request that starts over asks as a first attempt does.
    if (c.requests == 2) {
      EXPECT_EQ(CallerHeaders(reqs.back()), Headers{});
    }
    if (c.sent >= 0) {
      EXPECT_EQ(file.BodyBytesSent(), c.sent);
    }
    if (!c.want_error.empty()) {
      ASSERT_FALSE(out.path);
      EXPECT_EQ(out.path.error().text(), c.want_error);
      EXPECT_TRUE(Entries(dest_).empty());
      continue;
    }
    ASSERT_TRUE(out.path) << out.path.error().text();
    EXPECT_TRUE(ReadWholeFile(*out.path) == (c.want_body.empty() ? body : c.want_body));
    EXPECT_EQ(Entries(dest_), std::set<std::string>{"app.zip"});
    // A continued download reports what the file held first.
    const int64_t first_report = c.sent == n - cut ? cut : 0;
    ASSERT_FALSE(out.progress.empty());
    EXPECT_EQ(out.progress.front(), std::make_pair(first_report, n));
    EXPECT_EQ(out.progress.back(), std::make_pair(n, n));
  }
}

// While a download that may be continued runs, its partial is flushed every
// 8 MiB, or every 2 s on a slow line, and the record on disk then names the
// flushed length, so that a power cut costs at most that much; a report finds
// the bytes it counts flushed when it crosses a flush point. A cut keeps the
// pair with everything flushed, and the next attempt asks for the rest.
TEST_F(DownloadTest, FlushesWhileItWrites) {
  constexpr int64_t kFlushBytes = 8 * 1024 * 1024;
  struct Case {
    std::string name;
    int64_t size;
    int64_t cut;
    int64_t pause_at;  // the server falls silent here for longer than the flush interval; -1: never
  };
  const std::vector<Case> cases = {
      {"every 8 MiB", kFlushBytes + 3 * 1024 * 1024, kFlushBytes + 1024 * 1024 + 17, -1},
      {"every 2 s on a slow line", 100000, 60000, 30000},
  };
  sha256_ = std::string(64, 'a');
  ServedFile file;
  server_.Handle("/app.zip", file.Handler());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dest_);
    const std::string body = Pattern(static_cast<size_t>(c.size));
    file.Set({.body = body, .etag = "\"v1\"", .cut_at = c.cut, .pause_at = c.pause_at, .pause = 2100ms});
    // What the record on disk names at each report.
    std::vector<std::pair<int64_t, int64_t>> seen;
    on_progress_ = [&](int64_t written) {
      Result<update::ResumablePartial> pair = update::ReadResumablePartial(dest_ + "/app.zip");
      seen.emplace_back(written, pair ? pair->Have : 0);
    };
    Outcome out = Download(server_.URL("/app.zip"), c.size, kDefaultLimit, 10s);
    on_progress_ = nullptr;
    ASSERT_FALSE(out.path);
    EXPECT_EQ(out.path.error().text(),
              "transfer closed with " + std::to_string(c.size - c.cut) + " bytes remaining to read");
    ASSERT_FALSE(seen.empty());
    bool crossed = false;
    for (const auto& [written, flushed] : seen) {
      EXPECT_LE(flushed, written);
      EXPECT_LT(written - flushed, kFlushBytes) << "at " << written;
      const bool past = c.pause_at >= 0 ? written > c.pause_at : written >= kFlushBytes;
      if (past && !crossed) {
        crossed = true;
        EXPECT_EQ(flushed, written) << "the first report past the flush point";
      }
    }
    EXPECT_TRUE(crossed);
    Result<update::ResumablePartial> kept = update::ReadResumablePartial(dest_ + "/app.zip");
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(kept->Have, c.cut);
    EXPECT_TRUE(ReadWholeFile(dest_ + "/app.zip.partial") == body.substr(0, static_cast<size_t>(c.cut)));

    file.Set({.body = body, .etag = "\"v1\""});
    file.ResetCount();
    out = Download(server_.URL("/app.zip"), c.size);
    ASSERT_TRUE(out.path) << out.path.error().text();
    EXPECT_TRUE(ReadWholeFile(*out.path) == body);
    EXPECT_EQ(file.BodyBytesSent(), c.size - c.cut);
    EXPECT_EQ(out.progress.front().first, c.cut);
    EXPECT_EQ(Entries(dest_), std::set<std::string>{"app.zip"});
  }
  EXPECT_TRUE(server_.WaitForIdle(10s));
}

// The pair on disk is outside data: anything but a record of this release
// beside a partial it describes is dropped, and the download asks for the
// whole file as a first attempt would.
TEST_F(DownloadTest, DropsPairsItCannotTrust) {
  constexpr int64_t n = 100000, flushed = 60000;
  const std::string body = Pattern(static_cast<size_t>(n));
  sha256_ = std::string(64, 'a');
  ServedFile file({.body = body, .etag = "\"v1\""});
  server_.Handle("/app.zip", file.Handler());
  const std::string url = server_.URL("/app.zip");
  const std::string good =
      update::EncodeResumeRecord({.URL = url, .Size = n, .SHA256 = sha256_, .ETag = "\"v1\"", .FlushedBytes = flushed});
  const std::string prefix = body.substr(0, flushed);
  struct Case {
    std::string name;
    std::string record;
    std::string partial;
    bool link_record = false;        // the record is a link to a good one
    bool link_partial = false;       // the partial is a link to a good one
    int64_t resumed_from = 0;        // where the request's range starts; 0: it asks for the whole file
    bool hard_link_partial = false;  // the partial is a second name of a file elsewhere
  };
  std::string with_nul = good;
  with_nul.insert(with_nul.find("app.zip"), std::string(1, '\0'));
  std::string huge = good;
  huge.replace(huge.find("100000"), 6, "100000000000000000000000");
  const std::vector<Case> cases = {
      {"good", good, prefix, false, false, flushed},
      // What a power cut leaves of writes after the last flush: a hole of
      // zeros, or other bytes. The file is cut to what the record names.
      {"an unflushed tail of zeros", good, prefix + std::string(20000, '\0'), false, false, flushed},
      {"an unflushed tail to the end", good, prefix + std::string(n - flushed, 'z'), false, false, flushed},
      {"garbage", "not a record", prefix},
      {"NUL byte", with_nul, prefix},
      {"huge size", huge, prefix},
      {"too large", good + std::string(70000, ' '), prefix},
      {"two validators",
       update::EncodeResumeRecord(
           {.URL = url, .Size = n, .SHA256 = sha256_, .ETag = "\"v1\"", .LastModified = "x", .FlushedBytes = flushed}),
       prefix},
      // Kept before the flushed length was: none of its bytes is known to
      // have survived.
      {"a record without a flushed length",
       update::EncodeResumeRecord({.URL = url, .Size = n, .SHA256 = sha256_, .ETag = "\"v1\""}), prefix},
      {"a torn record: zeros", std::string(good.size(), '\0'), prefix},
      {"a torn record: cut short", good.substr(0, good.size() - 2), prefix},
      {"a torn record: empty", "", prefix},
      {"partial shorter than its flushed length", good, prefix.substr(0, flushed - 1)},
      {"partial larger than the release", good, body + "x"},
      {"empty partial", good, ""},
      {"record is a link", good, prefix, true},
      {"partial is a link", good, prefix, false, true},
      {"partial has a second hard link", good, prefix, false, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dest_);
    ASSERT_FALSE(files::MakeDirs(dest_, 0755));
    const std::string outside = tmp_.Sub("outside");
    std::filesystem::remove(outside);
    update::testing::WriteFile(outside, c.link_record ? c.record : c.partial);
    if (c.link_record) {
      std::filesystem::create_symlink(outside, dest_ + "/app.zip.resume");
    } else {
      update::testing::WriteFile(dest_ + "/app.zip.resume", c.record);
    }
    if (c.link_partial) {
      std::filesystem::create_symlink(outside, dest_ + "/app.zip.partial");
    } else if (c.hard_link_partial) {
      std::filesystem::create_hard_link(outside, dest_ + "/app.zip.partial");
    } else {
      update::testing::WriteFile(dest_ + "/app.zip.partial", c.partial);
    }
    const size_t before = server_.Requests().size();
    Outcome out = Download(url, n);
    ASSERT_TRUE(out.path) << out.path.error().text();
    EXPECT_TRUE(ReadWholeFile(*out.path) == body);
    EXPECT_EQ(Entries(dest_), std::set<std::string>{"app.zip"});
    std::vector<LoopbackServer::Request> reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    if (c.resumed_from > 0) {
      EXPECT_EQ(HeaderOf(reqs.back(), "Range"), "bytes=" + std::to_string(c.resumed_from) + "-");
    } else {
      EXPECT_TRUE(CallerHeaders(reqs.back()).empty());
    }
    EXPECT_EQ(out.progress.front().first, c.resumed_from);
    EXPECT_EQ(ReadWholeFile(outside), c.link_record ? c.record : c.partial) << "written through a link";
    // Nor renamed into place: the file elsewhere has its one name again.
    struct stat st;
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
  }

  // A partial that already holds every byte, all flushed, needs no request
  // at all.
  update::testing::WriteFile(
      dest_ + "/app.zip.resume",
      update::EncodeResumeRecord({.URL = url, .Size = n, .SHA256 = sha256_, .ETag = "\"v1\"", .FlushedBytes = n}));
  update::testing::WriteFile(dest_ + "/app.zip.partial", body);
  const size_t before = server_.Requests().size();
  Outcome out = Download(url, n);
  ASSERT_TRUE(out.path) << out.path.error().text();
  EXPECT_EQ(server_.Requests().size(), before);
  EXPECT_EQ(out.progress, (std::vector<std::pair<int64_t, int64_t>>{{n, n}}));
  EXPECT_EQ(Entries(dest_), std::set<std::string>{"app.zip"});

  // A release without a digest, or a local fixture, keeps nothing: a cut
  // download leaves no files, and a pair found is dropped.
  sha256_.clear();
  file.Set({.body = body, .etag = "\"v1\"", .cut_at = 60000});
  out = Download(url, n);
  ASSERT_FALSE(out.path);
  EXPECT_TRUE(Entries(dest_).empty());

  sha256_ = std::string(64, 'a');
  const std::string fixture = tmp_.Sub("fixture.zip");
  update::testing::WriteFile(fixture, body);
  update::testing::WriteFile(dest_ + "/fixture.zip.partial", std::string(60000, '\0'));
  update::testing::WriteFile(
      dest_ + "/fixture.zip.resume",
      update::EncodeResumeRecord({.URL = "file://" + fixture, .Size = n, .SHA256 = sha256_, .ETag = "\"v1\""}));
  out = Download("file://" + fixture, n, kDefaultLimit, 1s, true);
  ASSERT_TRUE(out.path) << out.path.error().text();
  EXPECT_TRUE(ReadWholeFile(*out.path) == body);
  EXPECT_EQ(Entries(dest_), std::set<std::string>{"fixture.zip"});
}

// The counter and the signal are declared before the watchdog and so outlive it. Its destructor
// joins the thread that runs the cancel action, so the references captured by the lambda stay
// valid. The counter is atomic because that thread increments it.
TEST(ProgressWatchdogTest, FiresOnceWithoutProgressAndStaysStopped) {
  std::atomic<int> cancels{0};
  Signal fired;
  progressWatchdog dog(50ms, [&] {
    ++cancels;
    fired.Raise();
  });
  // The wait allows far more than the 50 ms limit, so a slow machine does not fail the test.
  ASSERT_TRUE(fired.WaitFor(10s));
  EXPECT_TRUE(dog.Fired());
  // Progress after firing arms nothing.
  dog.Progress();
  dog.Stop();
  EXPECT_EQ(cancels.load(), 1);
}

// Each window of the floor must bring the floor, or the rest of the body
// when less is left; a window with no byte at all, no longer than the stall
// limit, ends as a stall.
TEST(ProgressWatchdogTest, AWindowBelowTheFloorFiresWithItsWords) {
  struct Case {
    std::string name;
    Duration stall;
    int64_t body;      // the body's bytes still to come
    int64_t received;  // what arrives at once
    std::string want;  // TooSlow's text; empty: it fired as a stall
  };
  const std::vector<Case> cases = {
      {"too little in the first window", 1h, 100000, 1000,
       "download too slow: 1000 bytes in the last 200 ms, fewer than 4096"},
      {"the floor itself passes, the next window with nothing does not", 1h, 100000, 4096,
       "download too slow: 0 bytes in the last 200 ms, fewer than 4096"},
      // The whole rest in the first window passes it; past the body's end
      // the whole floor is due again.
      {"a rest shorter than the floor", 1h, 3000, 3000,
       "download too slow: 0 bytes in the last 200 ms, fewer than 4096"},
      {"less than a rest shorter than the floor", 1h, 3000, 2999,
       "download too slow: 2999 bytes in the last 200 ms, fewer than 3000"},
      {"no byte in a window as long as the stall limit", 200ms, 100000, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Signal fired;
    progressWatchdog dog(c.stall, [&] { fired.Raise(); });
    dog.StartFloor({.Bytes = 4096, .Window = 200ms}, c.body);
    if (c.received > 0) dog.Progress(c.received);
    ASSERT_TRUE(fired.WaitFor(10s));
    EXPECT_TRUE(dog.Fired());
    EXPECT_EQ(dog.TooSlow().text(), c.want);
  }
}

TEST(ProgressWatchdogTest, StopAndProgressKeepItFromFiring) {
  // A stopped watchdog stays quiet long past its limit. A run in which this
  // thread was paused past the limit before it could stop the watchdog
  // shows nothing, and is tried again.
  bool shown = false;
  for (int attempt = 0; attempt < 20 && !shown; ++attempt) {
    std::atomic<int> cancels{0};
    progressWatchdog dog(30ms, [&] { ++cancels; });
    dog.Stop();
    // Asked after Stop, when the answer can no longer change: either the timer won the race and
    // the attempt is thrown away, or it will not fire any more.
    if (dog.Fired()) continue;
    shown = true;
    // More than three times the 30 ms limit, so a timer that had survived Stop would have expired
    // by now.
    std::this_thread::sleep_for(100ms);
    // Progress after Stop must not arm the timer again.
    dog.Progress();
    EXPECT_FALSE(dog.Fired());
    EXPECT_EQ(cancels.load(), 0);
  }
  EXPECT_TRUE(shown) << "the watchdog always fired before Stop: this thread never ran for 30 ms in one go";
  {
    Signal fired;
    progressWatchdog dog(1h, [&] { fired.Raise(); });
    // Each call replaces the deadline and raises the generation, so this puts many re-arms in
    // quick succession against the waiting thread. None of them may be taken for an expiry.
    for (int i = 0; i < 1000; ++i) dog.Progress();
    EXPECT_FALSE(dog.Fired());
    // Destroyed while armed: joins its thread without firing.
  }
}

}  // namespace
}  // namespace kestrilo::worker
