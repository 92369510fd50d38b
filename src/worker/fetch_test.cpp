/*
 * Runs FetchManifest end to end against a loopback HTTP server, and once against HTTPS servers
 * with test certificates. A test first registers its bodies or handlers on the server, then
 * fetches them through the real client and checks either the parsed manifest or the exact refusal.
 * Request and Fetch turn a URL, an origin list and limits into the CheckRequest, while
 * ManifestJSON and Gzip make the bodies. Handlers that run until the client hangs up are paired
 * with a final WaitForIdle, so a fetch that leaves its connection open fails the test.
 */
#include "worker/fetch.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "testing/loopback_server.h"
#include "testing/temp_dir.h"

namespace kestrilo::worker {
namespace {

using namespace std::chrono_literals;
using update::testing::LoopbackServer;

// Joins its arguments into the JSON unescaped, so they must hold nothing that JSON would need
// escaped. The default channel and the fixed platform are those that Request asks for, so
// MatchesTarget accepts the record. The text ends with the object's closing brace, which callers
// look for when they insert further fields.
std::string ManifestJSON(const std::string& version, const std::string& url, const std::string& channel = "stable") {
  return R"({"schemaVersion":1,"channel":")" + channel + R"(","platform":"darwin-arm64","version":")" + version +
         R"(","url":")" + url +
         R"(","sha256":"00ff","size":1234,"packageKind":"zip","artifactType":"zip","publishedAt":"2026-01-15T09:30:00Z"})";
}

void Serve(LoopbackServer& server, const std::string& path, const std::string& body, int status = 200,
           const std::string& encoding = "") {
  // The body, status and encoding are captured by value because the handler runs at a later
  // request, when the caller's temporaries are gone.
  server.Handle(path, [body, status, encoding](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    std::vector<std::pair<std::string, std::string>> head = {{"Content-Type", "application/json"}};
    // An empty encoding leaves the header out altogether, which is how a test serves a compressed
    // body that the server does not declare.
    if (!encoding.empty()) head.emplace_back("Content-Encoding", encoding);
    c.Respond(status, body, head);
  });
}

// One gzip member holding `data`.
std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // zlib wrapper.
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst case for these settings, so the single Z_FINISH call below has
  // room to end the stream and must return Z_STREAM_END. It has to come after deflateInit2, whose
  // parameters it reads.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the worst-case buffer down to what was written. Leftover zero bytes would count as
  // garbage after the member.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Compares names exactly, case included, and returns the first match. A missing header is nullopt,
// so comparing the result with an expected string fails for a missing header as well as for a
// wrong one.
std::optional<std::string> HeaderOf(const LoopbackServer::Request& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// The real client, counting the body bytes that its responses hand out: how
// much of the wire a fetch read, which no server can see behind the socket
// buffers.
class CountingClient final : public HTTPClient {
 public:
  using HTTPClient::Get;
  // A failed request passes through untouched; a response is wrapped so that its reads are
  // counted. The counter belongs to the client and is not reset, so the total runs over every
  // response it handed out.
  Result<std::unique_ptr<HTTPResponse>> Get(const Context& ctx, const std::string& url,
                                            const std::vector<HTTPHeader>& headers) override {
    Result<std::unique_ptr<HTTPResponse>> r = client_->Get(ctx, url, headers);
    if (!r) return r;
    return std::unique_ptr<HTTPResponse>(std::make_unique<Counted>(std::move(*r), read_));
  }
  int64_t BytesRead() const { return read_->load(); }

 private:
  // Holds the counter through a shared pointer, so that response and client can go in either
  // order. FetchManifest has dropped the response by the time the test asks for the total.
  class Counted final : public HTTPResponse {
   public:
    Counted(std::unique_ptr<HTTPResponse> r, std::shared_ptr<std::atomic<int64_t>> read)
        : r_(std::move(r)), read_(std::move(read)) {}
    int StatusCode() const override { return r_->StatusCode(); }
    std::optional<std::string> Header(std::string_view name) const override { return r_->Header(name); }
    Result<size_t> Read(std::span<char> buffer) override {
      Result<size_t> n = r_->Read(buffer);
      // A failed read adds nothing, and the read that reports the end of the body adds zero.
      if (n) *read_ += static_cast<int64_t>(*n);
      return n;
    }

   private:
    std::unique_ptr<HTTPResponse> r_;
    std::shared_ptr<std::atomic<int64_t>> read_;
  };
  const std::shared_ptr<HTTPClient> client_ = NewHTTPClient();
  const std::shared_ptr<std::atomic<int64_t>> read_ = std::make_shared<std::atomic<int64_t>>(0);
};

// The zero defaults select FetchManifest's own limits, and an empty list allows any origin. The
// timeout's tick count goes into TimeoutNanos unscaled, so Duration has to tick in nanoseconds.
update::CheckRequest Request(const std::string& url, const std::vector<std::string>& allowed = {},
                             Duration timeout = Duration::zero(), int64_t max_bytes = 0) {
  return {.ManifestURL = url,
          .Channel = "stable",
          .Platform = "darwin-arm64",
          .TimeoutNanos = timeout.count(),
          .MaxBytes = max_bytes,
          .AllowedOrigins = allowed};
}

// GoogleTest builds a new fixture for each test, so hit counts and recorded requests start from
// nothing. The client is declared after the server and is therefore released before it.
class FetchManifestTest : public ::testing::Test {
 protected:
  Result<manifest::Manifest> Fetch(const std::string& url, const std::vector<std::string>& allowed = {},
                                   Duration timeout = Duration::zero(), int64_t max_bytes = 0,
                                   const Context& ctx = Context::Background()) {
    return FetchManifest(ctx, Request(url, allowed, timeout, max_bytes), client_);
  }

  LoopbackServer server_;
  std::shared_ptr<HTTPClient> client_ = NewHTTPClient();
};

TEST_F(FetchManifestTest, ReturnsTheValidatedManifest) {
  Serve(server_, "/m.json", ManifestJSON("1.5.0", server_.URL("/app-1.5.0.zip")));
  // The list names the server's own origin, and that one entry has to admit both the manifest URL
  // and the artifact URL inside the manifest.
  Result<manifest::Manifest> m = Fetch(server_.URL("/m.json"), {server_.Origin()});
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Version, "1.5.0");
  EXPECT_EQ(m->URL, server_.URL("/app-1.5.0.zip"));
  EXPECT_EQ(m->Size, 1234);
  EXPECT_EQ(m->PublishedAt.Format(), "2026-01-15T09:30:00Z");

  // The release notes come as they are; their page may lie anywhere when
  // every origin is allowed, over https.
  std::string with_notes = ManifestJSON("1.5.0", server_.URL("/app-1.5.0.zip"));
  // The last closing brace is the end of the object, so the fragment with its leading comma
  // becomes the final fields. In the raw string the \n is two characters, a JSON escape that the
  // parser turns into the line break expected below.
  with_notes.insert(with_notes.rfind('}'),
                    R"(,"releaseNotes":"Faster.\nSafer.","releaseNotesURL":"https://notes.example/1.5.0")");
  Serve(server_, "/notes.json", with_notes);
  m = Fetch(server_.URL("/notes.json"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->ReleaseNotes, "Faster.\nSafer.");
  EXPECT_EQ(m->ReleaseNotesURL, "https://notes.example/1.5.0");
}

TEST_F(FetchManifestTest, Failures) {
  const std::string origin = server_.Origin();
  Serve(server_, "/missing.json", "no such manifest\n", 404);
  Serve(server_, "/broken.json", "oops\n", 500);
  Serve(server_, "/empty.json", "", 204);
  // A valid manifest in itself; it fails because Request asks for "stable".
  Serve(server_, "/beta.json", ManifestJSON("1.5.0", origin + "/a.zip", "beta"));
  Serve(server_, "/incomplete.json", R"({"channel":"stable"})");
  // The mixed-case host shows that the refusal names the normalised origin: the expected text has
  // mirror.example in lower case, with the port kept.
  Serve(server_, "/elsewhere.json", ManifestJSON("1.5.0", "https://Mirror.Example:8443/a.zip"));
  auto with_notes = [&](const std::string& notes_url) {
    std::string json = ManifestJSON("1.5.0", origin + "/a.zip");
    json.insert(json.rfind('}'), R"(,"releaseNotesURL":")" + notes_url + "\"");
    return json;
  };
  // The server's origin is plain http and the case allows any origin, so the scheme alone is what
  // refuses these notes.
  Serve(server_, "/notes-http.json", with_notes(origin + "/notes"));
  Serve(server_, "/notes-file.json", with_notes("file:///tmp/notes"));
  Serve(server_, "/notes-elsewhere.json", with_notes("https://notes.example/1.5.0"));
  server_.Handle("/endless.json", [](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    // No length, never ends: only the byte limit stops the reading.
    if (!c.SendHead(200, -1)) return;
    // Four blocks make 4 * 65536 = 262144 bytes, exactly the default limit, so the first byte of
    // the fifth is the one too many.
    const std::string block(64 * 1024, ' ');
    // The loop ends when Send fails, which happens once the client has closed the connection. A
    // fetch that kept the connection open would leave this handler running.
    while (c.Send(block)) {
    }
  });

  // One refused fetch: the URL, the allowed origins, the start of the expected error text and its
  // code.
  struct Case {
    std::string url;
    std::vector<std::string> allowed;
    std::string want;
    ErrorCode code;
  };
  constexpr ErrorCode kRefused = ErrorCode::kRefused;
  constexpr ErrorCode kServer = ErrorCode::kServer;
  const std::vector<Case> cases = {
      // The manifest never comes from the local file system.
      {"file:///tmp/m.json", {}, "unsupported URL scheme \"file\"", kRefused},
      {"ftp://127.0.0.1/m.json", {}, "unsupported URL scheme \"ftp\"", kRefused},
      {server_.URL("/m.json"),
       {"https://downloads.example.com"},
       "update URL origin is not allowed: " + origin,
       kRefused},
      {server_.URL("/missing.json"), {}, "manifest HTTP status 404", kServer},
      {server_.URL("/broken.json"), {}, "manifest HTTP status 500", kServer},
      // An empty body is not a manifest.
      {server_.URL("/empty.json"), {}, manifest::Parse("").error.text(), kServer},
      {server_.URL("/beta.json"), {}, "manifest channel \"beta\" does not match \"stable\"", kServer},
      {server_.URL("/incomplete.json"), {}, "schemaVersion is required", kServer},
      // The artifact must come from an allowed origin too.
      {server_.URL("/elsewhere.json"),
       {origin},
       "update URL origin is not allowed: https://mirror.example:8443",
       kRefused},
      // The notes' page too, and it is opened over https alone.
      {server_.URL("/notes-http.json"), {}, "releaseNotesURL: unsupported URL scheme \"http\" (https only)", kRefused},
      {server_.URL("/notes-file.json"), {}, "releaseNotesURL: unsupported URL scheme \"file\"", kRefused},
      {server_.URL("/notes-elsewhere.json"),
       {origin, "https://mirror.example:8443"},
       "releaseNotesURL: update URL origin is not allowed: https://notes.example",
       kRefused},
      {server_.URL("/endless.json"), {}, "manifest body exceeds 262144 bytes", kServer},
      {"http://127.0.0.1:1/m.json", {}, "failed to connect to 127.0.0.1 port 1", ErrorCode::kNetwork},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<manifest::Manifest> m = Fetch(c.url, c.allowed);
    // Ends the test at the first fetch that succeeds, since the checks below read an error that a
    // success does not have.
    ASSERT_FALSE(m);
    // Only the beginning is compared, because some messages go on: libcurl's connection failure
    // adds how long the attempt took, which differs from run to run.
    EXPECT_TRUE(m.error().text().starts_with(c.want)) << m.error().text();
    EXPECT_EQ(m.error().code(), c.code) << m.error().text();
  }
  // Refused before any request was made.
  EXPECT_EQ(server_.Hits("/m.json"), 0);
  EXPECT_TRUE(server_.WaitForIdle(10s));
}

TEST_F(FetchManifestTest, ByteLimitIsInclusive) {
  const std::string json = ManifestJSON("1.5.0", server_.URL("/a.zip"));
  // JSON allows blanks after the object, so the padded text is still a valid manifest, now of
  // exactly 262144 bytes. The one extra space served at /over.json makes 262145, and nothing but
  // the limit can refuse it.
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
  // Compressed, the limit counts the inflated bytes.
  Serve(server_, "/exact.json.gz", Gzip(exact), 200, "gzip");
  // The run of blanks shrinks to very little on the wire, so this refusal can come only from
  // counting the 262145 inflated bytes.
  Serve(server_, "/over.json.gz", Gzip(exact + " "), 200, "gzip");
  m = Fetch(server_.URL("/exact.json.gz"));
  ASSERT_TRUE(m) << m.error().text();
  m = Fetch(server_.URL("/over.json.gz"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "manifest body exceeds 262144 bytes");
}

// A manifest may come gzip-compressed, said so by its Content-Encoding; the
// request says that it may, and names the launcher.
TEST_F(FetchManifestTest, AcceptsGzipAndNamesTheLauncher) {
  const std::string json = ManifestJSON("1.5.0", server_.URL("/a.zip"));
  // Cutting the JSON in the middle means that neither member parses alone. The fetch succeeds only
  // if inflating goes on into the second member after the first one ends.
  const std::string half = json.substr(0, json.size() / 2);
  Serve(server_, "/plain.json", json);
  Serve(server_, "/gzip.json", Gzip(json), 200, "gzip");
  // The upper-case spelling checks that the coding's name is matched without regard to case.
  Serve(server_, "/x-gzip.json", Gzip(json), 200, "X-GZIP");
  Serve(server_, "/identity.json", json, 200, "identity");
  // Members one after another make one body.
  Serve(server_, "/members.json", Gzip(half) + Gzip(json.substr(half.size())), 200, "gzip");
  for (const char* path : {"/plain.json", "/gzip.json", "/x-gzip.json", "/identity.json", "/members.json"}) {
    SCOPED_TRACE(path);
    Result<manifest::Manifest> m = Fetch(server_.URL(path));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->Version, "1.5.0");
  }
  // Three decimal numbers, as the build names its version.
  const std::string version = kLauncherVersion;
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
  EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
  const std::string agent = std::string("kestrilo-launcher/") + kLauncherVersion + " (darwin-arm64)";
  EXPECT_EQ(LauncherUserAgent("darwin-arm64"), agent);
  // Without a platform the parenthesised part is left out, rather than sent as empty brackets.
  EXPECT_EQ(LauncherUserAgent(""), std::string("kestrilo-launcher/") + kLauncherVersion);
  std::vector<LoopbackServer::Request> reqs = server_.Requests();
  // One request for each path in the loop above, so a repeated or additional request would show up
  // here.
  ASSERT_EQ(reqs.size(), 5u);
  for (const LoopbackServer::Request& r : reqs) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(HeaderOf(r, "Accept-Encoding"), "gzip");
    EXPECT_EQ(HeaderOf(r, "User-Agent"), agent);
  }
}

// A body that is not what its Content-Encoding says is refused by name, and
// never guessed at. The byte limit counts what comes out of a gzip body (and
// what arrives on the wire) and stops the inflating there: a body small on the
// wire that inflates past it is refused as a large one is, and one that would
// inflate forever ends at the limit too.
TEST_F(FetchManifestTest, CompressedFailures) {
  const std::string json = ManifestJSON("1.5.0", server_.URL("/a.zip"));
  const std::string gz = Gzip(json);
  // A name of 300000 bytes in the gzip header: small inflated, large on the wire.
  std::string long_name = gz.substr(0, 10) + std::string(300000, 'n') + '\0' + gz.substr(10);
  // Byte 3 of a gzip header holds the flags, and 0x08 announces a zero-terminated file name right
  // after the 10 fixed bytes, where the name was inserted. Without the flag the inserted bytes
  // would be read as compressed data. The other flag bits are kept.
  long_name[3] = static_cast<char>(long_name[3] | 0x08);
  // 8 MiB of blanks is 8388608 bytes, 32 times the default limit. The size check below makes sure
  // that the compressed form stays far under that limit, so the refusal must come from the
  // inflated count.
  const std::string bomb = Gzip(std::string(8 << 20, ' '));
  ASSERT_LT(bomb.size(), 64u * 1024);
  const std::string member = Gzip(std::string(1 << 20, ' '));
  // The member is copied into the handler because the server belongs to the fixture and outlives
  // this function's locals.
  server_.Handle("/endless.json", [member](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    // No length, never ends: 1 MiB inflated per member of about 1 KiB.
    if (!c.SendHead(200, -1, {{"Content-Encoding", "gzip"}})) return;
    while (c.Send(member)) {
    }
  });
  struct Case {
    std::string name;
    std::string body;
    std::string encoding;
    std::string want;
  };
  const std::string not_gzip = "manifest body is not valid gzip";
  // Cutting 4 bytes removes only the length field at the end of the gzip trailer: the data is
  // complete but the member is not finished. The br and deflate bodies are plain JSON, as the
  // header alone decides there. The long name puts over 300000 bytes on the wire while the
  // inflated JSON stays small, so that case tests the wire count.
  const std::vector<Case> cases = {
      {"plain JSON said to be gzip", json, "gzip", not_gzip},
      {"garbage after the gzip magic", "\x1f\x8b\x08garbage", "gzip", not_gzip},
      {"cut before its end", gz.substr(0, gz.size() - 4), "gzip", not_gzip},
      {"garbage after the member", gz + "trailing", "gzip", not_gzip},
      {"empty", "", "gzip", not_gzip},
      {"gzip said to be nothing", gz, "",
       "manifest body is gzip-compressed but the server did not say so (Content-Encoding)"},
      {"gzip said to be identity", gz, "identity",
       "manifest body is gzip-compressed but the server did not say so (Content-Encoding)"},
      {"not asked for", json, "br", "manifest body has unsupported Content-Encoding \"br\""},
      {"deflate", json, "deflate", "manifest body has unsupported Content-Encoding \"deflate\""},
      {"gzip twice", Gzip(gz), "gzip, gzip", "manifest body has unsupported Content-Encoding \"gzip, gzip\""},
      {"a bomb", bomb, "gzip", "manifest body exceeds 262144 bytes"},
      {"large on the wire", long_name, "gzip", "manifest body exceeds 262144 bytes"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Numbered paths give each case a route of its own; the case names contain blanks and serve
    // only as trace labels.
    const std::string path = "/case" + std::to_string(i) + ".json";
    Serve(server_, path, c.body, 200, c.encoding);
    Result<manifest::Manifest> m = Fetch(server_.URL(path));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.want);
  }
  // Inflating stopped at the limit: of the endless body no more was read than
  // the first chunk, which inflates to 16 MiB.
  auto counting = std::make_shared<CountingClient>();
  Result<manifest::Manifest> m = FetchManifest(Context::Background(), Request(server_.URL("/endless.json")), counting);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "manifest body exceeds 262144 bytes");
  // One 16 KiB buffer is the most the fetch may take. The first member alone inflates to 1048576
  // bytes, four times the limit, so a second buffer would mean that reading went on after the
  // verdict was certain.
  EXPECT_LE(counting->BytesRead(), 16384);
  // The long name is no fault of its own: within a limit that holds it, it is read.
  Serve(server_, "/long-name.json", long_name, 200, "gzip");
  // 400000 leaves room for the 300000-byte name and the compressed data around it, which shows
  // that the earlier refusal was about size and not about the header.
  m = Fetch(server_.URL("/long-name.json"), {}, Duration::zero(), 400000);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(server_.WaitForIdle(10s));
}

TEST_F(FetchManifestTest, PoliciesReadTheURLAsWritten) {
  const std::string port = std::to_string(server_.port());
  // The artifact URL spells out localhost because the first fetch allows just that origin, and the
  // artifact is judged against the same list as the manifest URL.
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
  // The artifact's host is judged but not contacted: fetching a manifest does not request the
  // artifact.
  m = Fetch(server_.URL("/anywhere.json"), {});
  ASSERT_TRUE(m) << m.error().text();
}

TEST_F(FetchManifestTest, TimeLimitCoversTheBody) {
  server_.Handle("/stall.json", [](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    // Promises 500 bytes and sends 19, so the headers arrive and the fetch then hangs while
    // reading the body. /silent.json sends nothing at all and hangs it earlier, while it waits for
    // the headers.
    if (c.SendHead(200, 500) && c.Send(R"({"schemaVersion":1,)")) c.WaitForClose();
  });
  server_.Handle("/silent.json", [](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.WaitForClose(); });
  for (const char* path : {"/stall.json", "/silent.json"}) {
    SCOPED_TRACE(path);
    Result<manifest::Manifest> m = Fetch(server_.URL(path), {}, 200ms);
    ASSERT_FALSE(m);
    // The text is the context's own and not libcurl's: the client's wait loop checks the context
    // before each step and returns its error unchanged.
    EXPECT_EQ(m.error().text(), "context deadline exceeded");
  }
  // The caller's own cancellation ends it too.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, stop = cancel] {
    // The loop above already made the first hit on this path, so the second is the fetch below.
    // Waiting for one hit would cancel at once, perhaps before the request was sent. If the wait
    // runs out, stop is still called and the fetch still ends.
    server_.WaitForHits("/stall.json", 2, 10s);
    stop();
  });
  Result<manifest::Manifest> m = Fetch(server_.URL("/stall.json"), {}, Duration::zero(), 0, ctx);
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "context canceled");
  EXPECT_TRUE(server_.WaitForIdle(10s));
}

TEST(FetchManifestHTTPSTest, TrustsOnlyTheConfiguredAuthorities) {
  const update::testing::TestCertificates& certs = update::testing::SharedTestCertificates();
  if (!certs.ok()) GTEST_SKIP() << "the openssl command could not make test certificates";
  const update::testing::TestPKI& trusted = certs.trusted;
  const update::testing::TestPKI& other = certs.other;
  test::TempDir dir;
  update::testing::OpenSSLServer good(dir.path(), trusted.server_cert(), trusted.server_key());
  // Both servers get the same directory, so they offer the same manifest and differ only in their
  // certificates and ports.
  update::testing::OpenSSLServer bad(dir.path(), other.server_cert(), other.server_key());
  ASSERT_TRUE(good.ok() && bad.ok());
  update::testing::WriteFile(dir.Sub("m.json"), ManifestJSON("2.0.0", good.URL("/a.zip")));
  // With a CAFile the client sets that file as its authorities, clears the certificate directory
  // and skips the environment and the platform store. The outcome therefore does not depend on
  // what the machine trusts.
  auto client = NewHTTPClient({.CAFile = trusted.ca_cert()});

  Result<manifest::Manifest> m = FetchManifest(Context::Background(), Request(good.URL("/m.json")), client);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Version, "2.0.0");
  m = FetchManifest(Context::Background(), Request(bad.URL("/m.json")), client);
  ASSERT_FALSE(m);
  // CurlError lowers a first capital only when the next letter is not one too, so "SSL" stays as
  // it is while "Failed to connect" becomes "failed to connect" in the Failures test.
  EXPECT_EQ(m.error().text(), "SSL certificate problem: unable to get local issuer certificate");
}

}  // namespace
}  // namespace kestrilo::worker
