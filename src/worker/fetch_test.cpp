#include "worker/fetch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "testing/loopback_server.h"
#include "testing/temp_dir.h"

namespace kestrilo::update {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

std::string ManifestJSON(const std::string& version, const std::string& url, const std::string& channel = "stable") {
  return R"({"schemaVersion":1,"channel":")" + channel + R"(","platform":"darwin-arm64","version":")" + version +
         R"(","url":")" + url +
         R"(","sha256":"00ff","size":1234,"packageKind":"zip","artifactType":"zip","publishedAt":"2026-01-15T09:30:00Z"})";
}

void Serve(LoopbackServer& server, const std::string& path, const std::string& body, int status = 200) {
  server.Handle(path, [body, status](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    c.Respond(status, body, {{"Content-Type", "application/json"}});
  });
}

class FetchManifestTest : public ::testing::Test {
 protected:
  Result<manifest::Manifest> Fetch(const std::string& url, const std::vector<std::string>& allowed = {},
                                   Duration timeout = Duration::zero(), int64_t max_bytes = 0,
                                   const Context& ctx = Context::Background()) {
    return FetchManifest(ctx, url, client_, timeout, max_bytes, "stable", "darwin-arm64", allowed);
  }

  LoopbackServer server_;
  std::shared_ptr<HTTPClient> client_ = NewHTTPClient();
};

TEST_F(FetchManifestTest, ReturnsTheValidatedManifest) {
  Serve(server_, "/m.json", ManifestJSON("1.5.0", server_.URL("/app-1.5.0.zip")));
  Result<manifest::Manifest> m = Fetch(server_.URL("/m.json"), {server_.Origin()});
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Version, "1.5.0");
  EXPECT_EQ(m->URL, server_.URL("/app-1.5.0.zip"));
  EXPECT_EQ(m->Size, 1234);
  EXPECT_EQ(m->PublishedAt.Format(), "2026-01-15T09:30:00Z");
}

TEST_F(FetchManifestTest, Failures) {
  const std::string origin = server_.Origin();
  Serve(server_, "/missing.json", "no such manifest\n", 404);
  Serve(server_, "/broken.json", "oops\n", 500);
  Serve(server_, "/empty.json", "", 204);
  Serve(server_, "/beta.json", ManifestJSON("1.5.0", origin + "/a.zip", "beta"));
  Serve(server_, "/incomplete.json", R"({"channel":"stable"})");
  Serve(server_, "/elsewhere.json", ManifestJSON("1.5.0", "https://Mirror.Example:8443/a.zip"));
  server_.Handle("/endless.json", [](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    // No length, never ends: only the byte limit stops the reading.
    if (!c.SendHead(200, -1)) return;
    const std::string block(64 * 1024, ' ');
    while (c.Send(block)) {
    }
  });

  struct Case {
    std::string url;
    std::vector<std::string> allowed;
    std::string want;
  };
  const std::vector<Case> cases = {
      // The manifest never comes from the local file system.
      {"file:///tmp/m.json", {}, "unsupported URL scheme \"file\""},
      {"ftp://127.0.0.1/m.json", {}, "unsupported URL scheme \"ftp\""},
      {server_.URL("/m.json"), {"https://downloads.example.com"}, "update URL origin is not allowed: " + origin},
      {server_.URL("/missing.json"), {}, "manifest HTTP status 404"},
      {server_.URL("/broken.json"), {}, "manifest HTTP status 500"},
      // An empty body is not a manifest.
      {server_.URL("/empty.json"), {}, manifest::Parse("").error.text()},
      {server_.URL("/beta.json"), {}, "manifest channel \"beta\" does not match \"stable\""},
      {server_.URL("/incomplete.json"), {}, "schemaVersion is required"},
      // The artifact must come from an allowed origin too.
      {server_.URL("/elsewhere.json"), {origin}, "update URL origin is not allowed: https://mirror.example:8443"},
      {server_.URL("/endless.json"), {}, "manifest body exceeds 262144 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<manifest::Manifest> m = Fetch(c.url, c.allowed);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.want);
  }
  // Refused before any request was made.
  EXPECT_EQ(server_.Hits("/m.json"), 0);
  EXPECT_TRUE(server_.WaitForIdle(10s));
}

TEST_F(FetchManifestTest, ByteLimitIsInclusive) {
  const std::string json = ManifestJSON("1.5.0", server_.URL("/a.zip"));
  const std::string exact = json + std::string(262144 - json.size(), ' ');
  Serve(server_, "/exact.json", exact);
  Serve(server_, "/over.json", exact + " ");
  Result<manifest::Manifest> m = Fetch(server_.URL("/exact.json"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Version, "1.5.0");
  m = Fetch(server_.URL("/over.json"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "manifest body exceeds 262144 bytes");
  // A limit of its own.
  m = Fetch(server_.URL("/exact.json"), {}, Duration::zero(), 1000);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "manifest body exceeds 1000 bytes");
}

TEST_F(FetchManifestTest, PoliciesReadTheURLAsWritten) {
  const std::string port = std::to_string(server_.port());
  Serve(server_, "/m.json", ManifestJSON("1.5.0", "http://localhost:" + port + "/a.zip"));
  server_.Handle("/old.json", [this](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    c.Redirect(301, server_.URL("/m.json"));
  });
  // Upper-case scheme and host, allowed by a lower-case entry with a trailing "/".
  Result<manifest::Manifest> m = Fetch("HTTP://LOCALHOST:" + port + "/m.json", {"http://localhost:" + port + "/"});
  ASSERT_TRUE(m) << m.error().text();
  // A redirect the client follows ends in an accepted manifest.
  m = Fetch(server_.URL("/old.json"), {});
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Version, "1.5.0");
  // Without a list, any origin will do for both URLs.
  Serve(server_, "/anywhere.json", ManifestJSON("1.5.0", "http://artifacts.example.net/a.zip"));
  m = Fetch(server_.URL("/anywhere.json"), {});
  ASSERT_TRUE(m) << m.error().text();
}

TEST_F(FetchManifestTest, TimeLimitCoversTheBody) {
  server_.Handle("/stall.json", [](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    if (c.SendHead(200, 500) && c.Send(R"({"schemaVersion":1,)")) c.WaitForClose();
  });
  server_.Handle("/silent.json", [](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.WaitForClose(); });
  for (const char* path : {"/stall.json", "/silent.json"}) {
    SCOPED_TRACE(path);
    Result<manifest::Manifest> m = Fetch(server_.URL(path), {}, 200ms);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "context deadline exceeded");
  }
  // The caller's own cancellation ends it too.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, stop = cancel] {
    server_.WaitForHits("/stall.json", 2, 10s);
    stop();
  });
  Result<manifest::Manifest> m = Fetch(server_.URL("/stall.json"), {}, Duration::zero(), 0, ctx);
  canceller.join();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "context canceled");
  EXPECT_TRUE(server_.WaitForIdle(10s));
}

TEST(FetchManifestHTTPSTest, TrustsOnlyTheConfiguredAuthorities) {
  const testing::TestCertificates& certs = testing::SharedTestCertificates();
  if (!certs.ok()) GTEST_SKIP() << "the openssl command could not make test certificates";
  const testing::TestPKI& trusted = certs.trusted;
  const testing::TestPKI& other = certs.other;
  test::TempDir dir;
  testing::OpenSSLServer good(dir.path(), trusted.server_cert(), trusted.server_key());
  testing::OpenSSLServer bad(dir.path(), other.server_cert(), other.server_key());
  ASSERT_TRUE(good.ok() && bad.ok());
  testing::WriteFile(dir.Sub("m.json"), ManifestJSON("2.0.0", good.URL("/a.zip")));
  auto client = NewHTTPClient({.CAFile = trusted.ca_cert()});

  Result<manifest::Manifest> m = FetchManifest(Context::Background(), good.URL("/m.json"), client, Duration::zero(),
                                               0, "stable", "darwin-arm64", {});
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Version, "2.0.0");
  m = FetchManifest(Context::Background(), bad.URL("/m.json"), client, Duration::zero(), 0, "stable", "darwin-arm64",
                    {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "SSL certificate problem: unable to get local issuer certificate");
}

}  // namespace
}  // namespace kestrilo::update
