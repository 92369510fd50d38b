/*
 * Runs the libcurl-based client end to end, over real sockets, against local servers whose answers
 * the tests script. The plain HTTP tests register handlers by path on the fixture's loopback
 * server, call Get, drain the body through ReadAll where it matters, and in some cases read the
 * server's log of requests to see what was really sent. The HTTPS tests serve files from a
 * temporary directory through openssl s_server to clients that trust a test authority. Get returns
 * at the final response's headers, so a failure in the body shows in Read and is checked apart
 * from one in Get. Several tests compare error texts exactly, so rewording a message breaks them.
 */
#include "worker/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <thread>

#include "testing/loopback_server.h"
#include "testing/temp_dir.h"

namespace kestrilo::worker {
namespace {

using namespace std::chrono_literals;
using update::testing::LoopbackServer;

// Builds n letters in which a lost, repeated or swapped piece shows. The step of 7 runs through
// all 26 letters, and i / 251 shifts the sequence by one more letter every 251 bytes, so it does
// not simply repeat every 26. Byte 0 is 'a', byte 1 is 'h', and byte 251 is 'q' (1758 % 26 = 16)
// where the plain step would give 'p'.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Reads the whole body with reads of `chunk` bytes.
Result<std::string> ReadAll(HTTPResponse& resp, size_t chunk) {
  // `chunk` must not be 0: a read into an empty buffer returns 0, which the loop would take for
  // the end of the body.
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    Result<size_t> n = resp.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // A non-fatal check, since gtest's fatal assertions need a function that returns void.
    EXPECT_LE(*n, chunk);
    out.append(buf.data(), *n);
  }
}

// gtest builds a new fixture for each test, so the handlers and the request log start empty. The
// client is declared after the server and is therefore destroyed before it.
class HTTPClientTest : public ::testing::Test {
 protected:
  LoopbackServer server_;
  std::shared_ptr<HTTPClient> client_ = NewHTTPClient();
};

TEST_F(HTTPClientTest, StreamsTheBodyInPiecesOfTheCallersSize) {
  // The 17 extra bytes make the length (3145745) no multiple of the larger chunk sizes below, so
  // the last read has to come back short: at most 745 bytes for chunks of 1000, at most 17 for 64
  // KiB and 1 MiB.
  const std::string body = Pattern(3 * 1024 * 1024 + 17);
  server_.Handle("/big", [body](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.Respond(200, body); });
  // Close-delimited, and small enough to arrive in one piece with the headers.
  server_.Handle("/small", [](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello, world");
  });
  for (size_t chunk : {size_t{1}, size_t{1000}, size_t{64 * 1024}, size_t{1 << 20}}) {
    SCOPED_TRACE(chunk);
    auto resp = client_->Get(Context::Background(), server_.URL("/big"));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ((*resp)->StatusCode(), 200);
    // Leaving the iteration here destroys the response with its body unread, so dropping a
    // transfer midway is exercised too.
    if (chunk == 1) continue;  // byte-wise over 3 MiB is pointless; the small body covers it
    Result<std::string> got = ReadAll(**resp, chunk);
    ASSERT_TRUE(got) << got.error().text();
    // EXPECT_TRUE on the comparison keeps a mismatch from printing two strings of 3 MiB.
    EXPECT_TRUE(*got == body);
  }
  auto resp = client_->Get(Context::Background(), server_.URL("/small"));
  ASSERT_TRUE(resp) << resp.error().text();
  Result<std::string> got = ReadAll(**resp, 1);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "hello, world");
  // The end of the body stays the end.
  char c;
  // An error would turn into 99, so only a successful read of 0 bytes passes.
  EXPECT_EQ((*resp)->Read(std::span<char>(&c, 1)).value_or(99), 0u);
}

TEST_F(HTTPClientTest, SendsNoHeaderOfItsOwn) {
  server_.Handle("/m", [](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.Respond(200, "{}"); });
  auto resp = client_->Get(Context::Background(), server_.URL("/m?x=1"));
  ASSERT_TRUE(resp) << resp.error().text();
  std::vector<LoopbackServer::Request> reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/m?x=1");
  std::set<std::string> names;
  for (const auto& [k, v] : reqs[0].headers) names.insert(k);
  // The exact set matters: a User-Agent or Accept-Encoding added by the client would fail here,
  // while the order of the fields is free.
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Accept"}));
}

// The caller's fields go with every request of a redirect chain; the final
// response's fields are read back, not those of a redirect or a trailer.
TEST_F(HTTPClientTest, RequestAndResponseHeaders) {
  // The redirect carries an ETag of its own, so a client that collected fields across the whole
  // chain would see the name twice or return the wrong value.
  server_.Handle("/old", [this](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    c.Respond(302, "", {{"Location", server_.URL("/new")}, {"ETag", "\"from-the-redirect\""}});
  });
  server_.Handle("/new", [](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    // Written out by hand to control the raw header lines: a lower-case name, blanks around a
    // value, one field given twice in different letter case, and an ETag repeated in the trailer
    // after the last chunk.
    c.Send(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Late\r\netag:   \"v1\"  \r\n"
        "Last-Modified: Tue, 03 Mar 2026 10:00:00 GMT\r\nX-Twice: a\r\nx-twice: b\r\nConnection: close\r\n\r\n"
        "5\r\nhello\r\n0\r\nX-Late: trailer\r\nETag: \"from-the-trailer\"\r\n\r\n");
  });
  const std::vector<HTTPHeader> headers = {{"Range", "bytes=600-"}, {"If-Range", "\"v1\""}};
  auto resp = client_->Get(Context::Background(), server_.URL("/old"), headers);
  ASSERT_TRUE(resp) << resp.error().text();
  // The body is read to its end before any field is asked for, so the trailer has arrived by then
  // and the lookups below show that it is left out.
  EXPECT_EQ(ReadAll(**resp, 100).value_or("?"), "hello");
  EXPECT_EQ((*resp)->Header("ETag"), "\"v1\"");
  EXPECT_EQ((*resp)->Header("last-modified"), "Tue, 03 Mar 2026 10:00:00 GMT");
  // Two fields whose names differ only in case count as one field given twice, which yields
  // nothing rather than either value.
  EXPECT_EQ((*resp)->Header("X-Twice"), std::nullopt);
  EXPECT_EQ((*resp)->Header("X-Late"), std::nullopt);
  EXPECT_EQ((*resp)->Header("Location"), std::nullopt);
  std::vector<LoopbackServer::Request> reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const LoopbackServer::Request& r : reqs) {
    SCOPED_TRACE(r.path);
    // A vector instead of a set, so order and repetition count: both requests must carry the
    // caller's two fields once each, in the order given.
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& [k, v] : r.headers) {
      if (k != "Host" && k != "Accept") sent.emplace_back(k, v);
    }
    EXPECT_EQ(sent,
              (std::vector<std::pair<std::string, std::string>>{{"Range", "bytes=600-"}, {"If-Range", "\"v1\""}}));
  }

  // Nothing that could split a request or that libcurl would read as "drop
  // this header" is sent.
  const std::vector<HTTPHeader> refused = {{"If-Range", "\"v1\"\r\nX-Injected: 1"},
                                           {"Bad Name", "x"},
                                           {"", "x"},
                                           {"Range", ""},
                                           {"X", std::string("a\0b", 3)}};
  // An empty value is refused with the same message as a bad name or a control character. The last
  // case gives its length explicitly because the string would otherwise end at the NUL and become
  // a valid "a".
  for (const HTTPHeader& h : refused) {
    SCOPED_TRACE(h.Name);
    auto got = client_->Get(Context::Background(), server_.URL("/new"), {h});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "invalid request header \"" + h.Name + "\"");
  }
  // Still the two requests of the redirect chain above: the refusals came before anything was
  // sent.
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(HTTPClientTest, Redirects) {
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  for (int i = 0; i <= 11; ++i) {
    // `i` is captured by value because the handler runs long after the loop has moved on. Starting
    // at /hop/10 takes exactly ten redirects to reach /hop/0; /hop/11 needs an eleventh and hits
    // the limit.
    server_.Handle("/hop/" + std::to_string(i), [this, i](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
      if (i == 0) {
        c.Respond(200, "arrived");
      } else {
        // Some redirects carry a body of their own, which must not leak into the final one.
        std::string next = server_.URL("/hop/" + std::to_string(i - 1));
        // Odd hops answer 302 and even ones 301 with a body, so a chain passes through both kinds.
        if (i % 2) {
          c.Redirect(302, next);
        } else {
          c.Respond(301, "moved to " + next, {{"Location", next}});
        }
      }
    });
  }
  server_.Handle("/loop", [this](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    c.Redirect(302, server_.URL("/loop"));
  });
  server_.Handle("/to-ftp", [](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    c.Redirect(301, "ftp://127.0.0.1:1/a.zip");
  });
  server_.Handle("/to-file", [](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    c.Redirect(301, "file:///etc/passwd");
  });
  server_.Handle("/no-location", [](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.SendHead(301, 0); });

  {
    // Ten redirects are followed.
    auto resp = client_->Get(Context::Background(), server_.URL("/hop/10"));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ((*resp)->StatusCode(), 200);
    EXPECT_EQ(ReadAll(**resp, 100).value_or(""), "arrived");
  }
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> failures = {
      {"/hop/11", "maximum (10) redirects followed"},
      {"/loop", "maximum (10) redirects followed"},
      {"/to-ftp", "protocol \"ftp\" not supported or disabled in libcurl"},
      {"/to-file", "protocol \"file\" not supported or disabled in libcurl"},
  };
  // /loop ends through the same count as the overlong chain, hence the same text. The ftp and file
  // targets are refused for their scheme, so nothing needs to answer there.
  for (const Case& c : failures) {
    SCOPED_TRACE(c.path);
    auto resp = client_->Get(Context::Background(), server_.URL(c.path));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().text(), c.want);
  }
  // A redirect status without a target is the final answer.
  auto resp = client_->Get(Context::Background(), server_.URL("/no-location"));
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ((*resp)->StatusCode(), 301);
}

TEST_F(HTTPClientTest, CancellationFromAnotherThreadEndsTheRequestAndTheRead) {
  // The handler sends nothing and stays until the client closes, so a request to it can end only
  // from the client's side.
  server_.Handle("/silent", [](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.WaitForClose(); });
  server_.Handle("/half", [](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    if (c.SendHead(200, 1000) && c.Send("first part")) c.WaitForClose();
  });

  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The cancel waits until the server has seen the request, so it strikes a Get already waiting
    // for headers and not one that has yet to start. Should the wait run out after 10 s, the
    // cancel still comes and Get cannot hang.
    std::thread canceller([&, stop = cancel] {
      server_.WaitForHits("/silent", 1, 10s);
      stop();
    });
    auto resp = client_->Get(ctx, server_.URL("/silent"));
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // still joinable would terminate the whole program.
    canceller.join();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), ErrCanceled)) << resp.error().text();
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto resp = client_->Get(ctx, server_.URL("/half"));
    ASSERT_TRUE(resp) << resp.error().text();
    char buf[100];
    Result<size_t> n = (*resp)->Read(buf);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(std::string(buf, *n), "first part");
    // The first read took the ten bytes sent and no more will come, so the next read can end only
    // through the context. The cancel may land before that read or during it; both must give the
    // same error.
    std::thread canceller([stop = cancel] { stop(); });
    n = (*resp)->Read(buf);
    canceller.join();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "context canceled");
    // A failed body stays failed.
    EXPECT_FALSE((*resp)->Read(buf));
  }
  {
    // No one cancels this context before the result is checked, so the deadline alone ends the
    // request and the error must be ErrDeadlineExceeded, not ErrCanceled.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
    auto resp = client_->Get(ctx, server_.URL("/silent"));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded)) << resp.error().text();
    cancel();
  }
  // The client let go of every connection.
  EXPECT_TRUE(server_.WaitForIdle(10s));
}

TEST_F(HTTPClientTest, UsesTheProxyOfTheEnvironment) {
  server_.Handle("/m.json",
                 [](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.Respond(200, "via proxy"); });
  // No other thread reads the environment while this test runs.
  setenv("http_proxy", server_.Origin().c_str(), 1);
  // Names under .invalid never resolve, so an answer proves that the request went to the proxy, a
  // part the loopback server plays here.
  auto resp = client_->Get(Context::Background(), "http://updates.invalid/m.json");
  // Unset before the assertions, so that a failing one cannot leave the variable behind for later
  // tests. Get has returned with the headers by now, and the body needs no further proxy lookup.
  unsetenv("http_proxy");
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(ReadAll(**resp, 100).value_or(""), "via proxy");
  std::vector<LoopbackServer::Request> reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A request to a proxy names the whole URL in its request line, where a direct one would have
  // just "/m.json".
  EXPECT_EQ(reqs[0].target, "http://updates.invalid/m.json");
}

TEST_F(HTTPClientTest, TransportErrorsAreNotCancellations) {
  int port;
  {
    // Destroying this server at the end of the block leaves a port on which nothing is expected to
    // listen, so the connection fails.
    LoopbackServer gone;
    port = gone.port();
  }
  auto resp = client_->Get(Context::Background(), "http://127.0.0.1:" + std::to_string(port) + "/m.json");
  ASSERT_FALSE(resp);
  EXPECT_FALSE(Is(resp.error(), ErrCanceled));
  EXPECT_NE(resp.error().text().find("127.0.0.1"), std::string::npos) << resp.error().text();
}

// HTTPS against `openssl s_server` with certificates made for the test.
class HTTPSClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so machines without a usable openssl
    // command report these tests as skipped, not failed.
    if (!certs_.ok()) GTEST_SKIP() << "the openssl command could not make test certificates";
    update::testing::WriteFile(dir_.Sub("hello.txt"), "hello over tls\n");
  }
  // Declared before `trusted` and `other`, which are references into it and are initialised in
  // declaration order.
  const update::testing::TestCertificates& certs_ = update::testing::SharedTestCertificates();
  const update::testing::TestPKI& trusted = certs_.trusted;
  const update::testing::TestPKI& other = certs_.other;
  test::TempDir dir_;
};

TEST_F(HTTPSClientTest, VerifiesTheServerAgainstTheTrustedAuthorities) {
  update::testing::OpenSSLServer good(dir_.path(), trusted.server_cert(), trusted.server_key());
  // Serves the same directory as `good`, so the certificate is what sets the two apart.
  update::testing::OpenSSLServer bad(dir_.path(), other.server_cert(), other.server_key());
  ASSERT_TRUE(good.ok() && bad.ok());
  auto client = NewHTTPClient({.CAFile = trusted.ca_cert()});

  auto resp = client->Get(Context::Background(), good.URL("/hello.txt"));
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ((*resp)->StatusCode(), 200);
  EXPECT_EQ(ReadAll(**resp, 4096).value_or(""), "hello over tls\n");
  // Ends the first transfer now. The assignment below would destroy the old response only after
  // the next Get had returned.
  resp->reset();

  // A server whose certificate comes from an authority the client does not trust.
  resp = client->Get(Context::Background(), bad.URL("/hello.txt"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "SSL certificate problem: unable to get local issuer certificate");
  EXPECT_EQ(resp.error().code(), ErrorCode::kTLS);

  // The system's trust store knows nothing of the test authority.
  resp = DefaultHTTPClient()->Get(Context::Background(), good.URL("/hello.txt"));
  // Also shows that the CAFile of one client does not carry over to another in the same process.
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "SSL certificate problem: unable to get local issuer certificate");
  EXPECT_EQ(resp.error().code(), ErrorCode::kTLS);
}

TEST_F(HTTPSClientTest, FromHTTPSFollowsOnlyHTTPSRedirects) {
  // Would answer "plain" if a redirect down to http were followed, so the refusal below cannot be
  // mistaken for a dead target.
  LoopbackServer plain;
  plain.Handle("/hello.txt", [](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.Respond(200, "plain"); });
  update::testing::OpenSSLServer target(dir_.path(), trusted.server_cert(), trusted.server_key());
  ASSERT_TRUE(target.ok());
  // A second https server on another port stands for another https host.
  auto moved = [](const std::string& location) {
    return "HTTP/1.0 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
  };
  // The redirector's files are whole responses, so they live apart.
  const std::string raw = dir_.Sub("raw");
  ASSERT_EQ(mkdir(raw.c_str(), 0755), 0);
  update::testing::WriteFile(raw + "/to-https", moved(target.URL("/hello.txt")));
  update::testing::WriteFile(raw + "/to-path", moved("/hello.txt"));
  update::testing::WriteFile(raw + "/to-http", moved(plain.URL("/hello.txt")));
  update::testing::WriteFile(raw + "/to-http-upper", moved("HTTP://127.0.0.1:1/hello.txt"));
  // The target of /to-path has no host and so resolves to the redirector itself, which therefore
  // needs its own hello.txt, stored as a whole response like its neighbours.
  update::testing::WriteFile(raw + "/hello.txt", "HTTP/1.0 200 OK\r\n\r\nhello over tls\n");
  update::testing::OpenSSLServer redirector(raw, trusted.server_cert(), trusted.server_key(), /*rawResponses=*/true);
  ASSERT_TRUE(redirector.ok());
  auto client = NewHTTPClient({.CAFile = trusted.ca_cert()});

  struct Case {
    std::string path;
    std::string want_body;   // when it succeeds
    std::string want_error;  // when it fails
  };
  const std::vector<Case> cases = {
      {"/to-https", "hello over tls\n", ""},
      {"/to-path", "hello over tls\n", ""},
      {"/to-http", "", "redirect from https to another scheme refused: \"" + plain.URL("/hello.txt") + "\""},
      {"/to-http-upper", "", "redirect from https to another scheme refused: \"HTTP://127.0.0.1:1/hello.txt\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = client->Get(Context::Background(), redirector.URL(c.path));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(resp);
      // The refused URL is quoted as the server sent it, upper-case scheme included.
      EXPECT_EQ(resp.error().text(), c.want_error);
      // kRefused sets a redirect turned down by rule apart from network and TLS failures.
      EXPECT_EQ(resp.error().code(), ErrorCode::kRefused);
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ((*resp)->StatusCode(), 200);
    EXPECT_EQ(ReadAll(**resp, 4096).value_or(""), c.want_body);
  }
}

}  // namespace
}  // namespace kestrilo::worker
