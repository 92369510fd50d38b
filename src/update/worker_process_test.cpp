/*
 * Exercises the worker protocol first as plain text and then with real child processes. The
 * protocol tests hand single lines to the encoders and decoders and compare the texts of the
 * refusals. Most process tests write a shell script into the fixture's directory, start it through
 * NewProcessWorker, and look at the Result, the callbacks and whether the processes are gone. The
 * last two tests start kestrilo-update-worker itself, which fetches from a loopback server.
 * Scripts of one table share a file name, so its cases run one after another, each with a new
 * worker object.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "testing/fake_clock.h"
#include "testing/loopback_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/zip.h"
#include "update/service.h"
#include "update/worker.h"
#include "update/worker_protocol.h"
#include "worker/sha256.h"

namespace kestrilo::update {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

// The encoder ends its line with a line feed and the decoder gets the text without it, as substr
// cuts the last byte. The timeout of -1 must come back as -1: decoding fills in no defaults.
TEST(WorkerProtocol, RequestsRoundTripAndWrongOnesAreRefused) {
  WorkerRequest r{.Protocol = kWorkerProtocolVersion, .Op = kWorkerOpCheck};
  r.Check.ManifestURL = "https://example.test/m.json";
  r.Check.TimeoutNanos = -1;
  r.Check.TrustedKeys = {"k1", "k2"};
  const std::string line = EncodeWorkerRequest(r);
  ASSERT_TRUE(line.ends_with("\n"));
  Result<WorkerRequest> back = DecodeWorkerRequest(std::string_view(line).substr(0, line.size() - 1));
  // The text after << is evaluated just when the assertion fails, so error() is not asked of a
  // Result that holds a value. The other tests rely on this too.
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->Check.ManifestURL, r.Check.ManifestURL);
  EXPECT_EQ(back->Check.TimeoutNanos, -1);
  EXPECT_EQ(back->Check.TrustedKeys, r.Check.TrustedKeys);

  struct Case {
    const char* line;
    // A null pointer means that the wording comes from the JSON decoder, so the test pins just the
    // "worker request: " prefix. The protocol and op refusals are the protocol's own and are
    // compared whole.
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
    // ASSERT leaves the test function at once, which keeps the lines below from asking an accepted
    // request for its error.
    ASSERT_FALSE(got.has_value());
    if (c.error != nullptr) {
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      EXPECT_TRUE(got.error().text().starts_with("worker request: ")) << got.error().text();
    }
  }
}

// Lines made by the encoders are mixed with handwritten ones. The encoders do not check their
// arguments, so they can also build the events that the decoder has to refuse, such as progress 11
// of 10.
TEST(WorkerProtocol, EventsAreCheckedForTheirShape) {
  struct Case {
    std::string line;
    std::string error;  // empty: accepted
  };
  // A release that passes Validate, so that the checked event made from it is accepted.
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
  // Drops the line feed the encoders add. It needs a string that is not empty, since size() - 1
  // would wrap around on an empty one.
  auto chomp = [](std::string s) { return s.substr(0, s.size() - 1); };
  // Differs from the accepted release in its size alone, so "size must be positive" can come from
  // nothing else.
  manifest::Manifest sizeless = release;
  sizeless.Size = 0;
  const Case cases[] = {
      {chomp(EncodeAliveEvent(3)), ""},
      {R"({"event":"alive"})", ""},
      {R"({"event":"alive","moved":-1})", "alive count out of range"},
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
      // An error of "!" stands for a refusal whose wording is the JSON decoder's and is not pinned
      // here.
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
  // 3 << 20 is 3145728 bytes, which is under the 4194304 bytes a line may have when it comes from
  // a process. Such a text could really arrive, and the cut has to be made on the decoded error.
  const std::string huge(3 << 20, 'e');
  // The bound counts the text before the dots: 4096 bytes are kept and "..." is added, 4099 in
  // all.
  const std::string cut = std::string(kMaxWorkerErrorBytes, 'e') + "...";
  EXPECT_EQ(kMaxWorkerErrorBytes, 4096u);
  // These three events share the decoder's error branch, so the same cut is expected from each.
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
  // Far longer than the bounds on quoted text. A refusal quotes the first 64 bytes and puts the
  // dots after the closing quote, to show that they are not part of the value. The version is
  // refused by its length and not quoted.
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
  // The whole line is compared, so this pins the order of the members and the line feed at the
  // end. FromErrno gives both the text and the code: ENOSPC becomes "no space left on device" and
  // UPDATE_DISK.
  EXPECT_EQ(EncodeFailedEvent(Error::FromErrno("write", "/u/downloads/kestrilo-1.2.0-tls-fix.zip.partial", ENOSPC)),
            R"({"event":"failed","error":"write /u/downloads/kestrilo-1.2.0-tls-fix.zip.partial: )"
            R"(no space left on device","code":"UPDATE_DISK"})"
            "\n");
  // An error made without a code still goes out with one, UPDATE_OTHER.
  EXPECT_EQ(EncodeFailedEvent(Error::New("no manifest")),
            R"({"event":"failed","error":"no manifest","code":"UPDATE_OTHER"})"
            "\n");
  struct Case {
    std::string line;
    ErrorCode code;
  };
  // Names are matched exactly: "update_tls" in lower case is as unknown as UPDATE_BOGUS. An
  // unknown code does not refuse the event, because its text is still of use.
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
  // Writes an executable shell script and returns its path. A second call with the same name
  // replaces the script, which is how the tables below reuse "w". WriteFileAtomic returns an error
  // that tests as false on success. The body goes in unquoted, so a caller has to escape for C++
  // and for the shell.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_.path() + "/" + name;
    EXPECT_FALSE(files::WriteFileAtomic(path, "#!/bin/sh\n" + body + "\n", {.mode = 0755}));
    return path;
  }
  // The scripts make no connection, so the address does not matter to them. The channel does: a
  // checked release is compared with it, and "beta" is refused below.
  CheckRequest Request() const {
    return {.ManifestURL = "http://127.0.0.1:1/m.json", .Channel = "stable", .Platform = "darwin-arm64"};
  }
  // gtest makes a new fixture for each test, so scripts and pid files are shared between the cases
  // of a test but not between tests.
  test::TempDir dir_{"kestrilo-worker"};
};

// Covers the ways a worker can end or answer badly. Many scripts sleep for 30 seconds after the
// bad line, so the launcher has to act on the line itself and cannot wait for the process to end.
TEST_F(ProcessWorkerTest, AWorkerThatFailsOrLiesIsReportedAndKilled) {
  // Well formed in itself but for channel "beta", while Request() asks for "stable".
  const std::string release =
      R"({"schemaVersion":1,"channel":"beta","platform":"darwin-arm64","version":"1.1.0","url":"x","sha256":"ab",)"
      R"("size":10,"packageKind":"zip","artifactType":"zip"})";
  // The version has the right channel and non-empty fields around it, so the refusal must come
  // from the check that a version is a plain name.
  const std::string escaping =
      R"({"schemaVersion":1,"channel":"stable","platform":"darwin-arm64","version":"9.9/../../../escaped","url":"x",)"
      R"("sha256":"ab","size":10,"packageKind":"zip","artifactType":"zip"})";
  struct Case {
    const char* name;
    std::string body;
    // Compared as a prefix, because the JSON decoder's own words follow "invalid reply: " for
    // garbage.
    std::string error;
    // The launcher's own failures of the worker have none: UPDATE_OTHER.
    ErrorCode code = ErrorCode::kNone;
  };
  // Scripts that begin with "read r" take the request line before they answer. The case over the
  // limit sends 5000000 bytes without a line feed, more than the 4194304 allowed, so the launcher
  // must give up before it has a whole line. In the last case the exit status 4 outranks the
  // failed event sent before it.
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
    // The silence limit of 20 seconds is shorter than the scripts' sleep of 30. A bad line that
    // was wrongly let through would end in the error for silence and fail the comparison below.
    auto worker = NewProcessWorker({.Path = Script("w", c.body), .SilenceLimit = 20s});
    Result<manifest::Manifest> got = worker->Check(Context::Background(), Request());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
    // Tells whose failure it is: an error the worker reported carries the code from its event,
    // kOther if there was none, while the launcher's own complaints about the worker carry kNone.
    EXPECT_EQ(got.error().code(), c.code);
  }
}

// An install's delta events: the progress counts the delta's bytes from its
// "delta" event until a fallback, and a delta the request did not offer is a
// lie.
TEST_F(ProcessWorkerTest, DeltaEventsAreCheckedAgainstTheRequest) {
  InstallRequest request;
  request.Release.Version = "1.1.0";
  // The archive's size is 10 and the delta's is 7, so a progress total shows which of the two is
  // being counted.
  request.Release.Size = 10;
  // The release offers a delta from another base too, which this request's
  // install may not take.
  request.Release.Deltas = {{.FromVersion = "1.0.0", .URL = "x", .SHA256 = "ab", .Size = 7},
                            {.FromVersion = "0.9.5", .URL = "y", .SHA256 = "cd", .Size = 5}};
  request.UpdateRoot = dir_.path();
  // Makes 1.0.0 the one base a delta event may name. The delta from 0.9.5 is in the release too,
  // and is still refused.
  request.BaseVersion = "1.0.0";
  request.BaseDir = dir_.path() + "/versions/1.0.0";
  // The path has to be the update root, "versions" and the release's version, or the install would
  // be refused for its path.
  const std::string installed = "echo '{\"event\":\"installed\",\"path\":\"" + dir_.path() + "/versions/1.1.0\"}'";
  // Turns an encoded event into a shell command. The line feed is cut because echo adds its own,
  // and the single quotes keep the JSON's double quotes whole, so an event must not contain a
  // single quote.
  auto say = [](const std::string& line) { return "echo '" + line.substr(0, line.size() - 1) + "'\n"; };
  struct Case {
    const char* name;
    std::string body;
    std::string error;   // empty: installed
    std::string events;  // what the caller was told
  };
  // In the first case 7/7 is measured against the delta's 7 bytes, and after the fallback 10/10
  // against the archive's 10. Without a delta event the total 7 does not fit the expected 10 and
  // is out of range. The second delta is refused after the first was told.
  const Case cases[] = {
      {"delta, then the archive",
       "read r\n" + say(EncodeDeltaEvent("1.0.0")) + say(EncodeProgressEvent(7, 7)) +
           say(EncodeDeltaFallbackEvent("bad patch")) + say(EncodeProgressEvent(10, 10)) + installed,
       "", "delta 1.0.0;7/7;fallback bad patch;10/10;"},
      {"delta only", "read r\n" + say(EncodeDeltaEvent("1.0.0")) + say(EncodeProgressEvent(0, 7)) + installed, "",
       "delta 1.0.0;0/7;"},
      {"a delta from another version", "read r\n" + say(EncodeDeltaEvent("0.9.0")) + "sleep 30",
       "update worker sent an invalid reply: unexpected event \"delta\"", ""},
      {"a delta the release offers from another base", "read r\n" + say(EncodeDeltaEvent("0.9.5")) + "sleep 30",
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
    // A fresh log for each case. The callbacks append to it in the order they are called, so one
    // string comparison checks both content and order.
    std::string told;
    const InstallEvents events{
        .OnProgress = [&](int64_t got,
                          int64_t total) { told += std::to_string(got) + "/" + std::to_string(total) + ";"; },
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
    // Checked after refusals too: an event that is refused must not reach the caller, so most
    // refused cases expect an empty log, and the second delta leaves just the first one's entry.
    EXPECT_EQ(told, c.events);
  }
}

// An install ends in the version's own directory under the update root and
// nowhere else: any other path a worker names is a lie.
TEST_F(ProcessWorkerTest, AnInstallIsAcceptedOnlyInItsVersionDirectory) {
  InstallRequest request;
  request.Release.Version = "1.1.0";
  request.Release.Size = 10;
  request.UpdateRoot = dir_.path();
  const std::string want = dir_.path() + "/versions/1.1.0";
  const std::string refused = "update worker sent an invalid reply: installed at another path";
  struct Case {
    std::string path;
    std::string error;  // empty: installed
  };
  // The path is compared as text and not resolved. The forms with a trailing slash or with ".."
  // lead to the right directory and are refused all the same, as is the relative one.
  const Case cases[] = {
      {want, ""},
      {dir_.path() + "/versions/1.2.0", refused},
      {dir_.path() + "/versions/1.1.0/", refused},
      {dir_.path() + "/versions/../versions/1.1.0", refused},
      {dir_.path() + "/staging/1.1.0", refused},
      {"versions/1.1.0", refused},
      {"/tmp/versions/1.1.0", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string line = EncodeInstalledEvent(c.path);
    // echo supplies the line feed again.
    line.pop_back();
    auto worker = NewProcessWorker({.Path = Script("w", "read r\necho '" + line + "'"), .SilenceLimit = 20s});
    Result<std::string> got = worker->Install(Context::Background(), request, {});
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// No script is written, so the path does not exist. The failure comes out of Check, the call that
// starts the program, and names both the path and the system's reason.
TEST_F(ProcessWorkerTest, AMissingWorkerIsReported) {
  const std::string path = dir_.path() + "/kestrilo-update-worker";
  Result<manifest::Manifest> got = NewProcessWorker({.Path = path})->Check(Context::Background(), Request());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "update worker unavailable: start " + path + ": no such file or directory");
}

// A silent worker and a cancelled one are killed with everything they
// started: the sleeping child the script leaves must end too.
TEST_F(ProcessWorkerTest, ASilentOrCancelledWorkerIsKilledWithItsGroup) {
  // The first round ends by the silence limit, the second by the caller's cancel. Both must leave
  // no process behind.
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "silent");
    const std::string pid_file = dir_.path() + "/child.pid";
    // The second round's canceller waits for this file to appear. One left from the first round
    // would let it cancel before the new script had started its child.
    std::filesystem::remove(pid_file);
    // The script starts a sleep in the background, writes that child's pid and waits. With
    // cancelling on, the limit is 60 seconds so that the cancel ends the check; otherwise 300 ms
    // pass without a line.
    auto worker = NewProcessWorker(
        {.Path = Script("w", "sleep 60 & echo $! > " + pid_file + "; wait"), .SilenceLimit = cancel ? 60s : 300ms});
    auto [ctx, stop] = WithCancel(Context::Background());
    std::thread canceller;
    if (cancel) {
      canceller = std::thread([&, end = stop] {
        // Waits until the child has been started, so that there is a child to kill when the cancel
        // comes.
        test::Eventually([&] { return std::filesystem::exists(pid_file); });
        end();
      });
    }
    Result<manifest::Manifest> got = worker->Check(ctx, Request());
    // Joined before the assertions, because an ASSERT may return from the function, and destroying
    // a thread that is still joinable ends the program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), cancel ? "context canceled" : "update worker sent nothing for 300 ms");
    const pid_t child = std::stoi(files::ReadFile(pid_file).value_or("0"));
    // A missing file reads as "0". kill with pid 0 asks about the test's own process group, which
    // exists, so 0 has to be stopped here.
    ASSERT_GT(child, 0);
    // Signal 0 sends nothing and just asks whether the process exists; ESRCH means it does not. A
    // killed process still counts until it has been reaped, hence the repeated try.
    EXPECT_TRUE(test::Eventually([&] { return kill(child, 0) != 0 && errno == ESRCH; }));
    stop();
  }
}

// What a worker writes on its standard error is handed on one line at a
// time, never as the launcher's own: a line is cut at its bound, and lines
// past the cap are only counted. Line feeds split lines; anything else,
// carriage returns included, stays in the line for the log to escape.
TEST_F(ProcessWorkerTest, TheWorkersStandardErrorIsHandedOnLineByLineWithinBounds) {
  // Has the shape of a log record about a rollback. Passed on as a line of the worker's output, it
  // must arrive as text and nothing more.
  const std::string forged = R"({"context":{"from":"1.1.0","reason":"app-ready timeout","to":"1.0.0"},)"
                             R"("level":"warn","message":"rolled back","ts":"2026-05-17T08:30:00Z"})";
  const std::string body = "printf 'noise\\r%s\\n%s\\n' '" + forged + "' '" + forged +
                           "' >&2\n"
                           "head -c 5000 /dev/zero | tr '\\0' a >&2; echo >&2\n"
                           "i=0; while [ $i -lt 250 ]; do echo \"line $i\" >&2; i=$((i+1)); done\n"
                           "printf 'no line feed' >&2\n"
                           "read r; echo '{\"event\":\"failed\",\"error\":\"x\"}'";
  // Guards told, which the callback fills and the test body reads.
  std::mutex mu;
  std::vector<WorkerOutput> told;
  auto worker =
      NewProcessWorker({.Path = Script("w", body), .SilenceLimit = 20s, .OnOutput = [&](const WorkerOutput& o) {
                          std::lock_guard<std::mutex> lock(mu);
                          told.push_back(o);
                        }});
  Result<manifest::Manifest> got = worker->Check(Context::Background(), Request());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "x");
  // All told before the check returned.
  std::lock_guard<std::mutex> lock(mu);
  // The extra entry comes after the kept lines and carries the count of the lines that were
  // dropped.
  ASSERT_EQ(told.size(), static_cast<size_t>(kMaxWorkerOutputLines) + 1);
  EXPECT_EQ(told[0].Line, "noise\r" + forged);
  EXPECT_EQ(told[1].Line, forged);
  // The 5000 bytes exceed the bound, so the line is shortened to it and marked as cut. The lines
  // around it are not marked.
  EXPECT_EQ(told[2].Line, std::string(kMaxWorkerOutputLineBytes, 'a'));
  EXPECT_TRUE(told[2].Cut);
  EXPECT_FALSE(told[0].Cut || told[1].Cut || told[3].Cut);
  EXPECT_EQ(told[3].Line, "line 0");
  EXPECT_EQ(told[kMaxWorkerOutputLines - 1].Line, "line " + std::to_string(kMaxWorkerOutputLines - 4));
  for (size_t i = 0; i < static_cast<size_t>(kMaxWorkerOutputLines); ++i) EXPECT_EQ(told[i].Dropped, 0) << i;
  // The rest of the 250, and the last line without its line feed.
  EXPECT_EQ(told.back().Dropped, 250 - (kMaxWorkerOutputLines - 3) + 1);
  EXPECT_EQ(told.back().Line, "");
}

// Only lines that move the work restart the silence limit: a worker that
// repeats itself is given up on after the limit, one that floods lines that
// say nothing new at once, and one that moves for ever at the overall limit.
// Each is killed with its group.
TEST_F(ProcessWorkerTest, AWorkerWhoseWorkDoesNotMoveIsGivenUpOn) {
  // The backslashes stay in the raw string on purpose: the text is placed inside double quotes in
  // the shell, which removes them. Double quotes are needed there so that "$i" is replaced by the
  // counter.
  auto alive = [](const std::string& moved) { return R"({\"event\":\"alive\",\"moved\":)" + moved + "}"; };
  struct Case {
    const char* name;
    std::string body;
    std::string error;
    // State and progress events belong to an install, so the cases that send them must run one or
    // they would be refused as unexpected.
    bool install = false;
  };
  // The slow cases repeat a line each hundredth of a second, which is output without movement and
  // runs into the 300 ms limit. The floods reach 1000 such lines sooner than that. A count that
  // grows with each line keeps the silence limit away, and there the overall 2000 ms apply.
  const Case cases[] = {
      {"the same sign of life, again and again", "while :; do echo \"" + alive("1") + "\"; sleep 0.01; done",
       "update worker made no progress for 300 ms"},
      {"signs of life without a count", "while :; do echo '{\"event\":\"alive\"}'; sleep 0.01; done",
       "update worker made no progress for 300 ms"},
      {"a flood of them", "yes '{\"event\":\"alive\",\"moved\":1}'",
       "update worker sent an invalid reply: 1000 lines without progress"},
      {"a flood of the same state", "yes '{\"event\":\"state\",\"state\":\"downloading\"}'",
       "update worker sent an invalid reply: 1000 lines without progress", true},
      {"the same progress, again and again",
       "while :; do echo '{\"event\":\"progress\",\"downloaded\":1,\"total\":2}'; sleep 0.01; done",
       "update worker made no progress for 300 ms", true},
      {"progress for ever", "i=1; while :; do echo \"" + alive("$i") + "\"; i=$((i+1)); sleep 0.01; done",
       "update worker ran longer than its limit of 2000 ms"},
      // Read at the launcher's pace, the flood waits on its writes.
      {"progress for ever, as fast as it comes", "i=1; while :; do echo \"" + alive("$i") + "\"; i=$((i+1)); done",
       "update worker ran longer than its limit of 2000 ms"},
  };
  const std::string pid_file = dir_.path() + "/worker.pid";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A pid left by the case before would belong to a process that has already gone, and the check
    // at the end would prove nothing.
    std::filesystem::remove(pid_file);
    // The script writes its own pid before the case's body starts, so the file is there even when
    // the body floods.
    auto worker = NewProcessWorker(
        {.Path = Script("w", "echo $$ > " + pid_file + "\n" + c.body), .SilenceLimit = 300ms, .LimitBase = 2s});
    // The operation's own waits and the bytes it may move add nothing to
    // the limits.
    Error err;
    if (c.install) {
      // Set to -1 and not 0, because a zero in a request stands for the default.
      InstallRequest request{.UpdateRoot = dir_.path(), .StallTimeoutNanos = -1, .LockWaitNanos = -1};
      request.Release.Version = "1.1.0";
      // The repeated progress event says 1 of 2. With another size it would be refused as out of
      // range and not as a lack of progress.
      request.Release.Size = 2;
      Result<std::string> got = worker->Install(Context::Background(), request, {});
      ASSERT_FALSE(got.has_value());
      err = got.error();
    } else {
      CheckRequest request = Request();
      request.TimeoutNanos = -1;
      request.MaxBytes = 1;
      Result<manifest::Manifest> got = worker->Check(Context::Background(), request);
      ASSERT_FALSE(got.has_value());
      err = got.error();
    }
    EXPECT_EQ(err.text(), c.error);
    // Giving up is the launcher's own decision, not an error the worker reported, so it has no
    // code.
    EXPECT_EQ(err.code(), ErrorCode::kNone);
    const pid_t pid = std::stoi(files::ReadFile(pid_file).value_or("0"));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test::Eventually([&] { return kill(pid, 0) != 0 && errno == ESRCH; }));
  }
}

// What the layout holds cannot hold the real worker for ever: a FIFO where
// the archive is kept is never read (the download takes its place), and
// the layout lock held by another process ends the install, within the
// request's bound, with an error that says so. Nothing is lost either way.
TEST_F(ProcessWorkerTest, TheRealWorkerIsNotHeldByAFifoOrALockHeldElsewhere) {
  const std::string zip = dir_.path() + "/release.zip";
  // WriteZip returns an empty text on success. The mode 0100755 marks the entry as a regular file
  // that can be executed.
  ASSERT_EQ(testing::WriteZip(zip, {testing::ZipFile("Kestrilo", "#!/bin/sh\n", 0100755)}), "");
  const std::string bytes = testing::ReadBytes(zip);
  LoopbackServer server;
  server.Handle("/app-2.0.0.zip",
                [&](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.Respond(200, bytes); });
  struct Case {
    const char* name;
    bool fifo;
    bool lock;
    // An "@" stands for the case's own root, which is not known until the loop runs. The 200ms in
    // the text is the request's LockWaitNanos.
    std::string error;  // empty: installed
  };
  const Case cases[] = {
      {"a FIFO where the archive is kept", true, false, ""},
      {"the layout lock held elsewhere", false, true,
       "layout locked by another process: lock @/current.json.lock: still held elsewhere after 200ms"},
      {"both", true, true,
       "layout locked by another process: lock @/current.json.lock: still held elsewhere after 200ms"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A root for each case, App-0 to App-2, so that an archive or a version installed by one case
    // cannot help the next.
    const std::string root = dir_.path() + "/App-" + std::to_string(n++);
    // The directories must exist before the FIFO and the lock file can be made in them.
    ASSERT_TRUE(files::MakeDirs(root + "/downloads", 0755).ok());
    // The name is the last part of the release's URL, which is where the worker keeps its
    // download.
    const std::string archive = root + "/downloads/app-2.0.0.zip";
    if (c.fifo) {
      // Opening a FIFO to read blocks until someone opens it to write, and nobody here does. A
      // worker that tried to reuse the file as an archive would hang.
      ASSERT_EQ(mkfifo(archive.c_str(), 0600), 0);
    }
    // Lives until the end of the loop's round, so the test process holds the lock during the whole
    // install. The worker is another process and cannot get it.
    std::optional<files::LockFile> held;
    if (c.lock) {
      Result<files::LockFile> other =
          files::LockFile::Acquire(root + "/current.json.lock", files::LockFile::Wait::kNoWait);
      ASSERT_TRUE(other) << other.error().text();
      held = std::move(*other);
    }
    InstallRequest request{.UpdateRoot = root,
                           .PointerPath = root + "/current.json",
                           .StallTimeoutNanos = std::chrono::nanoseconds(10s).count(),
                           .LockWaitNanos = std::chrono::nanoseconds(200ms).count()};
    manifest::Manifest& release = request.Release;
    release.SchemaVersion = 1;
    release.Channel = "stable";
    release.Platform = "darwin-arm64";
    release.Version = "2.0.0";
    release.URL = server.URL("/app-2.0.0.zip");
    // Digest and size are taken from the very bytes the server sends, so the download matches its
    // release.
    release.SHA256 = worker::Hex(*worker::Sha256::Of(bytes));
    release.Size = static_cast<int64_t>(bytes.size());
    release.PackageKind = "zip";
    release.ArtifactType = "zip";
    auto worker = NewProcessWorker({.Path = test::BesideLauncher("kestrilo-update-worker")});
    Result<std::string> got = worker->Install(Context::Background(), request, {});
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, root + "/versions/2.0.0");
    } else {
      ASSERT_FALSE(got.has_value());
      std::string want = c.error;
      want.replace(want.find('@'), 1, root);
      EXPECT_EQ(got.error().text(), want);
      // The worker knows the cause and sends the code along in its failed event, unlike the cases
      // where the launcher gives up on a worker.
      EXPECT_EQ(got.error().code(), ErrorCode::kDisk);
      // Without the lock no version may appear in the layout.
      EXPECT_FALSE(std::filesystem::exists(root + "/versions/2.0.0"));
    }
    // The archive downloaded in the FIFO's place stays for the next attempt.
    EXPECT_EQ(testing::ReadBytes(archive), bytes);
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
  // The first run finds no marker, creates it and kills itself with signal 9. Later runs find it
  // and exec the real worker, which takes over the script's process with its input and output. The
  // marker is written before the kill, or each run would crash.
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
  // The service keeps the same text it returned, so a caller that just reads the state sees the
  // cause as well.
  EXPECT_EQ(s->State().state, kStateError);
  EXPECT_EQ(s->State().lastError, "update worker killed by signal 9");

  // Made on the same service without a reset in between: the error state must not stand in the way
  // of a new check.
  Result<std::shared_ptr<const manifest::Manifest>> second = s->ManualCheck(Context::Background());
  ASSERT_TRUE(second.has_value()) << second.error().text();
  // The Result can hold a null pointer, so this comes before the version is read through it.
  ASSERT_NE(*second, nullptr);
  EXPECT_EQ((*second)->Version, "1.1.0");
  EXPECT_EQ(s->State().state, kStateAvailable);
}

}  // namespace
}  // namespace kestrilo::update
