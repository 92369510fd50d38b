#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "testing/fake_clock.h"
#include "testing/loopback_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "update/service.h"
#include "update/worker.h"
#include "update/worker_protocol.h"

namespace kestrilo::update {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

TEST(WorkerProtocol, RequestsRoundTripAndWrongOnesAreRefused) {
  WorkerRequest r{.Protocol = kWorkerProtocolVersion, .Op = kWorkerOpCheck};
  r.Check.ManifestURL = "https://example.test/m.json";
  r.Check.TimeoutNanos = -1;
  r.Check.TrustedKeys = {"k1", "k2"};
  const std::string line = EncodeWorkerRequest(r);
  ASSERT_TRUE(line.ends_with("\n"));
  Result<WorkerRequest> back = DecodeWorkerRequest(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->Check.ManifestURL, r.Check.ManifestURL);
  EXPECT_EQ(back->Check.TimeoutNanos, -1);
  EXPECT_EQ(back->Check.TrustedKeys, r.Check.TrustedKeys);

  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {R"({"protocol":2,"op":"check"})", "worker request: unsupported protocol 2"},
      {R"({"protocol":1,"op":"apply"})", "worker request: unknown op \"apply\""},
      {R"({"protocol":1,"op":"check","check":{"manifestURL":7}})", nullptr},
      {R"({"protocol":1,"op":"check","check":{"allowedOrigins":[[["x"]]]}})", nullptr},
      {"{\"protocol\":1,\"op\":\"check\0\"}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result<WorkerRequest> got = DecodeWorkerRequest(c.line);
    ASSERT_FALSE(got.has_value());
    if (c.error != nullptr) {
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      EXPECT_TRUE(got.error().text().starts_with("worker request: ")) << got.error().text();
    }
  }
}

TEST(WorkerProtocol, EventsAreCheckedForTheirShape) {
  struct Case {
    std::string line;
    std::string error;  // empty: accepted
  };
  manifest::Manifest release;
  release.SchemaVersion = 1;
  release.Channel = "stable";
  release.Platform = "darwin-arm64";
  release.Version = "1.1.0";
  release.URL = "https://example.test/a.zip";
  release.SHA256 = "ab";
  release.Size = 10;
  release.PackageKind = "zip";
  release.ArtifactType = "zip";
  auto chomp = [](std::string s) { return s.substr(0, s.size() - 1); };
  manifest::Manifest sizeless = release;
  sizeless.Size = 0;
  const Case cases[] = {
      {chomp(EncodeAliveEvent()), ""},
      {chomp(EncodeStateEvent("downloading")), ""},
      {chomp(EncodeProgressEvent(5, 10)), ""},
      {chomp(EncodeCheckedEvent(release)), ""},
      {chomp(EncodeInstalledEvent("/x/versions/1.1.0")), ""},
      {chomp(EncodeFailedEvent(Error::New("manifest HTTP status 503", ErrorCode::kServer))), ""},
      {chomp(EncodeDeltaEvent("1.0.0")), ""},
      {chomp(EncodeDeltaFallbackEvent("delta base file \"a\" is missing")), ""},
      {chomp(EncodeDeltaEvent("")), "delta event without a version"},
      {chomp(EncodeDeltaFallbackEvent("")), "delta-fallback event without an error"},
      {chomp(EncodeStateEvent("staged")), "state \"staged\" is no worker state"},
      {chomp(EncodeProgressEvent(11, 10)), "progress out of range"},
      {chomp(EncodeProgressEvent(-1, 10)), "progress out of range"},
      {chomp(EncodeFailedEvent(Error::New(""))), "failed event without an error"},
      {chomp(EncodeInstalledEvent("")), "installed event without a path"},
      {chomp(EncodeCheckedEvent(sizeless)), "size must be positive"},
      {R"({"event":"restart"})", "unknown event \"restart\""},
      {R"(["event"])", "event is not an object"},
      {R"({"event":{"a":{"b":{"c":{"d":{}}}}}})", "!"},
      {"garbage", "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result<WorkerEvent> got = DecodeWorkerEvent(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value());
      if (c.error != "!") {
        EXPECT_EQ(got.error().text(), c.error);
      }
    }
  }
}

// What the launcher takes from a worker is bounded: an error text is cut to
// kMaxWorkerErrorBytes, and a refusal quotes a short prefix of what it
// refuses.
TEST(WorkerProtocol, TextsFromTheWorkerAreBounded) {
  const std::string huge(3 << 20, 'e');
  const std::string cut = std::string(kMaxWorkerErrorBytes, 'e') + "...";
  EXPECT_EQ(kMaxWorkerErrorBytes, 4096u);
  for (const std::string& line : {EncodeFailedEvent(Error::New(huge, ErrorCode::kServer)),
                                  EncodeDeltaFallbackEvent(huge), EncodeLockFallbackEvent(huge)}) {
    SCOPED_TRACE(line.substr(0, 40));
    Result<WorkerEvent> got = DecodeWorkerEvent(line.substr(0, line.size() - 1));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->Error, cut);
  }
  // A text at the limit is kept whole.
  Result<WorkerEvent> whole = DecodeWorkerEvent(R"({"event":"failed","error":")" + std::string(4096, 'w') + "\"}");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->Error, std::string(4096, 'w'));
  struct Case {
    std::string line;
    std::string error;
  };
  const std::string name(100000, 'n');
  const Case cases[] = {
      {R"({"event":")" + name + "\"}", "unknown event \"" + std::string(64, 'n') + "\"..."},
      {R"({"event":"state","state":")" + name + "\"}", "state \"" + std::string(64, 'n') + "\"... is no worker state"},
      {R"({"event":"checked","release":{"schemaVersion":1,"channel":"stable","platform":"p","version":")" + name +
           R"(","url":"u","sha256":"s","size":1,"packageKind":"zip","artifactType":"zip"}})",
       "version is longer than 128 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<WorkerEvent> got = DecodeWorkerEvent(c.line);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// The failed event carries the error's code beside its text; a code that is
// missing (a worker older than the codes) or unknown reads as UPDATE_OTHER.
TEST(WorkerProtocol, AFailedEventCarriesItsCode) {
  EXPECT_EQ(EncodeFailedEvent(Error::FromErrno("write", "/u/downloads/kestrilo-1.2.0-tls-fix.zip.partial", ENOSPC)),
            R"({"event":"failed","error":"write /u/downloads/kestrilo-1.2.0-tls-fix.zip.partial: )"
            R"(no space left on device","code":"UPDATE_DISK"})"
            "\n");
  EXPECT_EQ(EncodeFailedEvent(Error::New("no manifest")),
            R"({"event":"failed","error":"no manifest","code":"UPDATE_OTHER"})"
            "\n");
  struct Case {
    std::string line;
    ErrorCode code;
  };
  const Case cases[] = {
      {R"({"event":"failed","error":"e","code":"UPDATE_TLS"})", ErrorCode::kTLS},
      {R"({"event":"failed","error":"e","code":"UPDATE_REFUSED"})", ErrorCode::kRefused},
      {R"({"event":"failed","error":"e"})", ErrorCode::kOther},
      {R"({"event":"failed","error":"e","code":"UPDATE_BOGUS"})", ErrorCode::kOther},
      {R"({"event":"failed","error":"e","code":"update_tls"})", ErrorCode::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result<WorkerEvent> got = DecodeWorkerEvent(c.line);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->Error, "e");
    EXPECT_EQ(got->Code, c.code);
  }
}

// Stand-ins for the worker: shell scripts that misbehave as a broken or
// hostile worker would.
class ProcessWorkerTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_.path() + "/" + name;
    EXPECT_FALSE(files::WriteFileAtomic(path, "#!/bin/sh\n" + body + "\n", {.mode = 0755}));
    return path;
  }
  CheckRequest Request() const {
    return {.ManifestURL = "http://127.0.0.1:1/m.json", .Channel = "stable", .Platform = "darwin-arm64"};
  }
  test::TempDir dir_{"kestrilo-worker"};
};

TEST_F(ProcessWorkerTest, AWorkerThatFailsOrLiesIsReportedAndKilled) {
  const std::string release =
      R"({"schemaVersion":1,"channel":"beta","platform":"darwin-arm64","version":"1.1.0","url":"x","sha256":"ab",)"
      R"("size":10,"packageKind":"zip","artifactType":"zip"})";
  const std::string escaping =
      R"({"schemaVersion":1,"channel":"stable","platform":"darwin-arm64","version":"9.9/../../../escaped","url":"x",)"
      R"("sha256":"ab","size":10,"packageKind":"zip","artifactType":"zip"})";
  struct Case {
    const char* name;
    std::string body;
    std::string error;
    // The launcher's own failures of the worker have none: UPDATE_OTHER.
    ErrorCode code = ErrorCode::kNone;
  };
  const Case cases[] = {
      {"exits", "exit 3", "update worker exited with status 3"},
      {"crashes", "kill -SEGV $$", "update worker killed by signal 11"},
      {"says nothing", "exit 0", "update worker ended without a result"},
      {"garbage", "printf 'garbage\\n'; sleep 30", "update worker sent an invalid reply: "},
      {"a NUL byte", "printf '{\"event\":\"alive\\0\"}\\n'; sleep 30", "update worker sent an invalid reply: "},
      {"over the limit", "head -c 5000000 /dev/zero | tr '\\0' a; sleep 30",
       "update worker sent an invalid reply: line longer than 4194304 bytes"},
      {"an install's event for a check", "echo '{\"event\":\"installed\",\"path\":\"/x\"}'; sleep 30",
       "update worker sent an invalid reply: unexpected event \"installed\""},
      {"another channel", "echo '{\"event\":\"checked\",\"release\":" + release + "}'; sleep 30",
       "update worker sent an invalid reply: manifest channel \"beta\" does not match \"stable\""},
      // A worker taken over by a hostile server: the version would become a
      // path in the layout.
      {"a version that names a path", "echo '{\"event\":\"checked\",\"release\":" + escaping + "}'; sleep 30",
       "update worker sent an invalid reply: release version \"9.9/../../../escaped\" is no version name"},
      {"the work's own failure",
       "read r; echo '{\"event\":\"failed\",\"error\":\"manifest HTTP status 503\",\"code\":\"UPDATE_SERVER\"}'",
       "manifest HTTP status 503", ErrorCode::kServer},
      {"the work's own failure without a code",
       "read r; echo '{\"event\":\"failed\",\"error\":\"manifest HTTP status 503\"}'", "manifest HTTP status 503",
       ErrorCode::kOther},
      {"a good result, then a bad end", "read r; echo '{\"event\":\"failed\",\"error\":\"x\"}'; exit 4",
       "update worker exited with status 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto worker = NewProcessWorker({.Path = Script("w", c.body), .SilenceLimit = 20s});
    Result<manifest::Manifest> got = worker->Check(Context::Background(), Request());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
    EXPECT_EQ(got.error().code(), c.code);
  }
}

// An install's delta events: the progress counts the delta's bytes from its
// "delta" event until a fallback, and a delta the request did not offer is a
// lie.
TEST_F(ProcessWorkerTest, DeltaEventsAreCheckedAgainstTheRequest) {
  InstallRequest request;
  request.Release.Version = "1.1.0";
  request.Release.Size = 10;
  request.Release.Deltas = {{.FromVersion = "1.0.0", .URL = "x", .SHA256 = "ab", .Size = 7}};
  request.UpdateRoot = dir_.path();
  request.BaseVersion = "1.0.0";
  request.BaseDir = dir_.path() + "/versions/1.0.0";
  const std::string installed = "echo '{\"event\":\"installed\",\"path\":\"" + dir_.path() + "/versions/1.1.0\"}'";
  auto say = [](const std::string& line) { return "echo '" + line.substr(0, line.size() - 1) + "'\n"; };
  struct Case {
    const char* name;
    std::string body;
    std::string error;   // empty: installed
    std::string events;  // what the caller was told
  };
  const Case cases[] = {
      {"delta, then the archive",
       "read r\n" + say(EncodeDeltaEvent("1.0.0")) + say(EncodeProgressEvent(7, 7)) +
           say(EncodeDeltaFallbackEvent("bad patch")) + say(EncodeProgressEvent(10, 10)) + installed,
       "", "delta 1.0.0;7/7;fallback bad patch;10/10;"},
      {"delta only", "read r\n" + say(EncodeDeltaEvent("1.0.0")) + say(EncodeProgressEvent(0, 7)) + installed, "",
       "delta 1.0.0;0/7;"},
      {"a delta from another version", "read r\n" + say(EncodeDeltaEvent("0.9.0")) + "sleep 30",
       "update worker sent an invalid reply: unexpected event \"delta\"", ""},
      {"the delta's size without it", "read r\n" + say(EncodeProgressEvent(0, 7)) + "sleep 30",
       "update worker sent an invalid reply: progress out of range", ""},
      {"a fallback without a delta", "read r\n" + say(EncodeDeltaFallbackEvent("x")) + "sleep 30",
       "update worker sent an invalid reply: unexpected event \"delta-fallback\"", ""},
      {"a second delta", "read r\n" + say(EncodeDeltaEvent("1.0.0")) + say(EncodeDeltaEvent("1.0.0")) + "sleep 30",
       "update worker sent an invalid reply: unexpected event \"delta\"", "delta 1.0.0;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string told;
    const InstallEvents events{
        .OnProgress = [&](int64_t got, int64_t total) { told += std::to_string(got) + "/" + std::to_string(total) + ";"; },
        .OnDelta = [&](const std::string& from) { told += "delta " + from + ";"; },
        .OnDeltaFallback = [&](const Error& why) { told += "fallback " + why.text() + ";"; },
    };
    auto worker = NewProcessWorker({.Path = Script("w", c.body), .SilenceLimit = 20s});
    Result<std::string> got = worker->Install(Context::Background(), request, events);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
    }
    EXPECT_EQ(told, c.events);
  }
}

TEST_F(ProcessWorkerTest, AMissingWorkerIsReported) {
  const std::string path = dir_.path() + "/kestrilo-update-worker";
  Result<manifest::Manifest> got = NewProcessWorker({.Path = path})->Check(Context::Background(), Request());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "update worker unavailable: start " + path + ": no such file or directory");
}

// A silent worker and a cancelled one are killed with everything they
// started: the sleeping child the script leaves must end too.
TEST_F(ProcessWorkerTest, ASilentOrCancelledWorkerIsKilledWithItsGroup) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "silent");
    const std::string pid_file = dir_.path() + "/child.pid";
    std::filesystem::remove(pid_file);
    auto worker = NewProcessWorker(
        {.Path = Script("w", "sleep 60 & echo $! > " + pid_file + "; wait"), .SilenceLimit = cancel ? 60s : 300ms});
    auto [ctx, stop] = WithCancel(Context::Background());
    std::thread canceller;
    if (cancel) {
      canceller = std::thread([&, end = stop] {
        test::Eventually([&] { return std::filesystem::exists(pid_file); });
        end();
      });
    }
    Result<manifest::Manifest> got = worker->Check(ctx, Request());
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), cancel ? "context canceled" : "update worker sent nothing for 300 ms");
    const pid_t child = std::stoi(files::ReadFile(pid_file).value_or("0"));
    ASSERT_GT(child, 0);
    EXPECT_TRUE(test::Eventually([&] { return kill(child, 0) != 0 && errno == ESRCH; }));
    stop();
  }
}

// The service keeps going after a worker died under it: the failure is its
// error state, and the next check starts a fresh worker.
TEST_F(ProcessWorkerTest, TheNextCheckAfterACrashStartsAFreshWorker) {
  LoopbackServer server;
  server.Handle("/m.json", [&](LoopbackServer::Conn& c, const LoopbackServer::Request&) {
    c.Respond(200, R"({"schemaVersion":1,"channel":"stable","platform":"darwin-arm64","version":"1.1.0","url":")" +
                       server.URL("/a.zip") + R"(","sha256":"ab","size":10,"packageKind":"zip","artifactType":"zip"})");
  });
  const std::string marker = dir_.path() + "/crashed";
  const std::string path = Script("w", "if [ ! -e " + marker + " ]; then : > " + marker + "; kill -KILL $$; fi\nexec " +
                                           test::BesideLauncher("kestrilo-update-worker"));
  FakeClock clock;
  Config config;
  config.ManifestURL = server.URL("/m.json");
  config.CurrentVersion = "1.0.0";
  config.WorkerPath = path;
  std::shared_ptr<Service> s = NewService(config, clock);
  Result<std::shared_ptr<const manifest::Manifest>> first = s->ManualCheck(Context::Background());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "update worker killed by signal 9");
  EXPECT_EQ(s->State().state, kStateError);
  EXPECT_EQ(s->State().lastError, "update worker killed by signal 9");

  Result<std::shared_ptr<const manifest::Manifest>> second = s->ManualCheck(Context::Background());
  ASSERT_TRUE(second.has_value()) << second.error().text();
  ASSERT_NE(*second, nullptr);
  EXPECT_EQ((*second)->Version, "1.1.0");
  EXPECT_EQ(s->State().state, kStateAvailable);
}

}  // namespace
}  // namespace kestrilo::update
