#include "worker/system_network.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/loopback_server.h"
#include "testing/process.h"
#include "testing/squid.h"
#include "testing/temp_dir.h"
#include "update/worker_protocol.h"
#include "worker/download.h"
#include "worker/fetch.h"
#include "worker/http_client.h"
#include "worker/url_policy.h"

namespace kestrilo::worker {
namespace {

using namespace std::chrono_literals;
using update::testing::LoopbackServer;
using update::testing::ReadWholeFile;
using update::testing::SquidProxy;

// The variables that name proxies or authorities, cleared for the test and
// restored after it; the test sets the ones it needs. No other thread reads
// the environment while these tests run.
class ScopedEnvironment {
 public:
  ScopedEnvironment() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"}) {
      const char* v = getenv(name);
      saved_.emplace_back(name, v == nullptr ? std::nullopt : std::optional<std::string>(v));
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void Set(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }
  void Unset(const std::string& name) { unsetenv(name.c_str()); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(CurlProxyFromListTest, TakesTheFirstEntryLibcurlCanUse) {
  struct Case {
    std::vector<std::string> list;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"direct://"}, ""},
      {{"http://alice:s3cret@proxy.example:3128", "direct://"}, "http://alice:s3cret@proxy.example:3128"},
      {{"HTTPS://proxy.example:443"}, "HTTPS://proxy.example:443"},
      {{"socks://proxy.example:1080"}, "socks5://proxy.example:1080"},
      {{"socks4://proxy.example:1080"}, "socks4://proxy.example:1080"},
      {{"ftp://proxy.example:21", "not a url", "http://proxy.example:8080"}, "http://proxy.example:8080"},
      {{"wpad://"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.list));
    EXPECT_EQ(CurlProxyFromList(c.list), c.want);
  }
}

TEST(TrustFromEnvironmentTest, ReadsTheVariablesAsOpenSSLProgramsDo) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string file, path;
  };
  const std::vector<Case> cases = {
      {{}, "", ""},
      {{{"SSL_CERT_FILE", "/corp/roots.pem"}}, "/corp/roots.pem", ""},
      {{{"SSL_CERT_DIR", "/corp/certs:/more/certs"}}, "", "/corp/certs:/more/certs"},
      {{{"CURL_CA_BUNDLE", "/curl/bundle.pem"}}, "/curl/bundle.pem", ""},
      {{{"SSL_CERT_FILE", "/corp/roots.pem"}, {"CURL_CA_BUNDLE", "/curl/bundle.pem"}}, "/corp/roots.pem", ""},
      {{{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    ScopedEnvironment env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    TrustLocations got = TrustFromEnvironment();
    EXPECT_EQ(got.CAFile, c.file);
    EXPECT_EQ(got.CAPath, c.path);
  }
}

std::string ManifestJSON(const std::string& url, size_t size) {
  return R"({"schemaVersion":1,"channel":"stable","platform":"darwin-arm64","version":"2.0.0","url":")" + url +
         R"(","sha256":"00ff","size":)" + std::to_string(size) +
         R"(,"packageKind":"zip","artifactType":"zip","publishedAt":"2026-01-15T09:30:00Z"})";
}

update::CheckRequest Check(const std::string& url) {
  return {.ManifestURL = url, .Channel = "stable", .Platform = "darwin-arm64"};
}

const std::string kArtifact = "the release archive's bytes";

// The release server on 127.0.0.1 and a squid between it and the client,
// which the proxy settings of the environment name: libproxy reads them as
// it would read a desktop's settings.
class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Handle("/m.json", [this](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
      c.Respond(200, ManifestJSON(server_.URL("/app.zip"), kArtifact.size()));
    });
    for (const std::string path : {"/app.zip", "/direct/app.zip"}) {
      server_.Handle(path, [](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.Respond(200, kArtifact); });
    }
  }

  Result<std::string> Download(const std::string& url) {
    return DownloadArtifact(Context::Background(), {.URL = parseURL(url),
                                                    .DestDir = dir_.Sub("downloads"),
                                                    .ExpectedSize = static_cast<int64_t>(kArtifact.size()),
                                                    .StallTimeout = 10s,
                                                    .Client = client_});
  }

  // The paths the release server was asked for, in order, each marked with
  // whether it came through squid (which names itself in a Via field).
  std::vector<std::string> Served() {
    std::vector<std::string> out;
    for (const LoopbackServer::Request& r : server_.Requests()) {
      bool via = false;
      for (const auto& [k, v] : r.headers) via = via || (k == "Via" && v.find("squid") != std::string::npos);
      out.push_back((via ? "via squid " : "direct ") + r.target);
    }
    return out;
  }

  ScopedEnvironment env_;
  test::TempDir dir_{"kestrilo-proxy"};
  LoopbackServer server_;
  std::shared_ptr<HTTPClient> client_ = NewHTTPClient();
};

TEST_F(SystemProxyTest, TheCheckAndTheDownloadGoThroughAnAuthenticatingProxy) {
  auto squid = std::make_unique<SquidProxy>(SquidProxy::Options{.User = "alice", .Password = "s3cret"});
  if (!squid->installed()) GTEST_SKIP() << "squid cannot run here: " << squid->why();
  ASSERT_TRUE(squid->ok()) << squid->why();
  env_.Set("http_proxy", squid->URL("alice:s3cret"));

  Result<manifest::Manifest> m = FetchManifest(Context::Background(), Check(server_.URL("/m.json")), client_);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Version, "2.0.0");
  Result<std::string> got = Download(m->URL);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ReadWholeFile(*got), kArtifact);
  EXPECT_TRUE(squid->WaitForLog("GET " + server_.URL("/m.json") + " alice")) << squid->AccessLog();
  EXPECT_TRUE(squid->WaitForLog("GET " + server_.URL("/app.zip") + " alice")) << squid->AccessLog();
  EXPECT_EQ(Served(), (std::vector<std::string>{"via squid /m.json", "via squid /app.zip"}));

  // An https release server is reached through a CONNECT tunnel.
  const update::testing::TestCertificates& certs = update::testing::SharedTestCertificates();
  if (!certs.ok()) GTEST_SKIP() << "the openssl command could not make test certificates";
  const std::string www = dir_.Sub("www");
  ASSERT_EQ(mkdir(www.c_str(), 0755), 0);
  update::testing::OpenSSLServer tls(www, certs.trusted.server_cert(), certs.trusted.server_key());
  ASSERT_TRUE(tls.ok());
  update::testing::WriteFile(www + "/m.json", ManifestJSON(tls.URL("/app.zip"), kArtifact.size()));
  env_.Set("https_proxy", squid->URL("alice:s3cret"));
  m = FetchManifest(Context::Background(), Check(tls.URL("/m.json")),
                    NewHTTPClient({.CAFile = certs.trusted.ca_cert()}));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->URL, tls.URL("/app.zip"));
  const std::string authority = tls.URL("").substr(std::string("https://").size());
  EXPECT_TRUE(squid->WaitForLog("CONNECT " + authority + " alice")) << squid->AccessLog();
}

TEST_F(SystemProxyTest, AProxyThatRefusesTheCredentialsIsNamedInTheError) {
  auto squid = std::make_unique<SquidProxy>(SquidProxy::Options{.User = "alice", .Password = "s3cret"});
  if (!squid->installed()) GTEST_SKIP() << "squid cannot run here: " << squid->why();
  ASSERT_TRUE(squid->ok()) << squid->why();
  const update::testing::TestCertificates& certs = update::testing::SharedTestCertificates();
  if (!certs.ok()) GTEST_SKIP() << "the openssl command could not make test certificates";
  update::testing::OpenSSLServer tls(dir_.path(), certs.trusted.server_cert(), certs.trusted.server_key());
  ASSERT_TRUE(tls.ok());
  auto tls_client = NewHTTPClient({.CAFile = certs.trusted.ca_cert()});

  struct Case {
    std::string userinfo;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"alice:wrong", server_.URL("/m.json")},
      {"", server_.URL("/m.json")},
      {"alice:wrong", tls.URL("/m.json")},
      {"", tls.URL("/m.json")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userinfo + " " + c.url);
    env_.Set("http_proxy", squid->URL(c.userinfo));
    env_.Set("https_proxy", squid->URL(c.userinfo));
    Result<manifest::Manifest> m =
        FetchManifest(Context::Background(), Check(c.url), c.url.starts_with("https") ? tls_client : client_);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "proxy authentication failed: HTTP status 407");
    EXPECT_EQ(m.error().code(), ErrorCode::kNetwork);
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(squid->WaitForLog("TCP_DENIED/407 ")) << squid->AccessLog();
}

// A PAC file on the release server names the proxy for some URLs and DIRECT
// for others; libproxy runs it for each URL.
TEST_F(SystemProxyTest, APACFileChoosesTheProxyForEachURL) {
  auto squid = std::make_unique<SquidProxy>(SquidProxy::Options{});
  if (!squid->installed()) GTEST_SKIP() << "squid cannot run here: " << squid->why();
  ASSERT_TRUE(squid->ok()) << squid->why();
  const std::string pac =
      "function FindProxyForURL(url, host) {\n"
      "  if (url.indexOf(\"/direct/\") >= 0) return \"DIRECT\";\n"
      "  return \"PROXY 127.0.0.1:" +
      std::to_string(squid->port()) + "; DIRECT\";\n}\n";
  server_.Handle("/proxy.pac", [pac](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    c.Respond(200, pac, {{"Content-Type", "application/x-ns-proxy-autoconfig"}});
  });
  env_.Set("http_proxy", "pac+" + server_.URL("/proxy.pac"));

  Result<manifest::Manifest> m = FetchManifest(Context::Background(), Check(server_.URL("/m.json")), client_);
  ASSERT_TRUE(m) << m.error().text();
  Result<std::string> got = Download(server_.URL("/direct/app.zip"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ReadWholeFile(*got), kArtifact);
  EXPECT_TRUE(squid->WaitForLog("GET " + server_.URL("/m.json"))) << squid->AccessLog();
  EXPECT_EQ(squid->AccessLog().find("app.zip"), std::string::npos) << squid->AccessLog();
  // libproxy fetched the PAC file itself, directly.
  EXPECT_EQ(Served(), (std::vector<std::string>{"direct /proxy.pac", "via squid /m.json", "direct /direct/app.zip"}));

  // Each URL of a redirect chain takes its own proxy, and the chain stays
  // within ten redirects whatever proxies it crosses.
  server_.Handle("/hop", [this](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    c.Redirect(302, server_.URL("/direct/app.zip"));
  });
  server_.Handle("/direct/hop",
                 [](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.Redirect(301, "/m.json"); });
  for (int i = 0; i <= 11; ++i) {
    for (const std::string kind : {"/r/", "/direct/r/"}) {
      server_.Handle(kind + std::to_string(i), [kind, i](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
        if (i == 0) {
          c.Respond(200, "arrived");
        } else {
          c.Redirect(302, (kind == "/r/" ? "/direct/r/" : "/r/") + std::to_string(i - 1));
        }
      });
    }
  }
  size_t before = Served().size();
  got = Download(server_.URL("/hop"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ReadWholeFile(*got), kArtifact);
  m = FetchManifest(Context::Background(), Check(server_.URL("/direct/hop")), client_);
  ASSERT_TRUE(m) << m.error().text();
  std::vector<std::string> served = Served();
  EXPECT_EQ(std::vector<std::string>(served.begin() + static_cast<ptrdiff_t>(before), served.end()),
            (std::vector<std::string>{"via squid /hop", "direct /direct/app.zip", "direct /direct/hop",
                                      "via squid /m.json"}));

  before = served.size();
  auto resp = client_->Get(Context::Background(), server_.URL("/r/10"));
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ((*resp)->StatusCode(), 200);
  resp->reset();
  served = Served();
  ASSERT_EQ(served.size(), before + 11);
  for (size_t i = before; i < served.size(); ++i) {
    SCOPED_TRACE(served[i]);
    EXPECT_EQ(served[i].starts_with("via squid /r/"), (i - before) % 2 == 0);
  }
  resp = client_->Get(Context::Background(), server_.URL("/r/11"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "maximum (10) redirects followed");
  EXPECT_EQ(Served().size(), before + 11 + 11);
}

// The platform's store knows nothing of the test authority; SSL_CERT_FILE or
// SSL_CERT_DIR in the environment make it trusted, as they do for OpenSSL's
// own programs.
TEST(SystemTrustTest, SSLCertFileAndDirNameAPrivateAuthority) {
  const update::testing::TestCertificates& certs = update::testing::SharedTestCertificates();
  if (!certs.ok()) GTEST_SKIP() << "the openssl command could not make test certificates";
  test::TempDir dir;
  update::testing::WriteFile(dir.Sub("hello.txt"), "hello over tls\n");
  update::testing::OpenSSLServer server(dir.path(), certs.trusted.server_cert(), certs.trusted.server_key());
  ASSERT_TRUE(server.ok());
  // A hashed directory, as `openssl rehash` (c_rehash) makes it.
  const std::string certs_dir = dir.Sub("certs");
  ASSERT_EQ(mkdir(certs_dir.c_str(), 0755), 0);
  update::testing::WriteFile(certs_dir + "/private-ca.pem", ReadWholeFile(certs.trusted.ca_cert()));
  ASSERT_TRUE(update::testing::RunCommand({"openssl", "rehash", certs_dir}));

  const std::string refused = "SSL certificate problem: unable to get local issuer certificate";
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string want_error;  // empty: trusted
  };
  const std::vector<Case> cases = {
      {{}, refused},
      {{{"SSL_CERT_FILE", certs.trusted.ca_cert()}}, ""},
      {{{"SSL_CERT_FILE", certs.other.ca_cert()}}, refused},
      {{{"SSL_CERT_DIR", "/nonexistent:" + certs_dir}}, ""},
      {{{"CURL_CA_BUNDLE", certs.trusted.ca_cert()}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    ScopedEnvironment env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    auto resp = DefaultHTTPClient()->Get(Context::Background(), server.URL("/hello.txt"));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().text(), c.want_error);
      EXPECT_EQ(resp.error().code(), ErrorCode::kTLS);
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ((*resp)->StatusCode(), 200);
  }
}

// The worker takes them from the environment it was started with, which is
// the launcher's.
TEST(SystemTrustTest, TheWorkerProcessTrustsTheAuthoritySSLCertFileNames) {
  const update::testing::TestCertificates& certs = update::testing::SharedTestCertificates();
  if (!certs.ok()) GTEST_SKIP() << "the openssl command could not make test certificates";
  test::TempDir dir;
  update::testing::OpenSSLServer server(dir.path(), certs.trusted.server_cert(), certs.trusted.server_key());
  ASSERT_TRUE(server.ok());
  update::testing::WriteFile(dir.Sub("m.json"), ManifestJSON(server.URL("/app.zip"), kArtifact.size()));
  update::WorkerRequest request{.Protocol = update::kWorkerProtocolVersion, .Op = update::kWorkerOpCheck};
  request.Check = Check(server.URL("/m.json"));
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted);
    std::vector<std::string> env = test::InheritedEnv();
    if (trusted) env.push_back("SSL_CERT_FILE=" + certs.trusted.ca_cert());
    // The request comes through a FIFO that the worker holds open itself:
    // its input must not end while it works, or it takes the launcher for
    // gone.
    test::Finished run = test::Run(
        "/bin/sh",
        {"-c",
         "mkfifo \"$1/in\" && exec 3<>\"$1/in\" && rm \"$1/in\" && printf '%s' \"$0\" >&3 && exec \"$2\" <&3 3<&-",
         update::EncodeWorkerRequest(request), dir.path(), test::BesideLauncher("kestrilo-update-worker")},
        env);
    const bool refused =
        run.out.find("SSL certificate problem: unable to get local issuer certificate") != std::string::npos;
    EXPECT_EQ(refused, !trusted) << run.out << run.err;
    EXPECT_EQ(run.out.find(server.URL("/app.zip")) != std::string::npos, trusted) << run.out << run.err;
  }
}

}  // namespace
}  // namespace kestrilo::worker
