#include "ipc/server.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <barrier>
#include <functional>
#include <future>
#include <string>

#include "base/files.h"
#include "base/quote.h"
#include "ipc/server_internal.h"
#include "ipc/session.h"
#include "testing/ipc_peers.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kestrilo::ipc {
namespace {

using test::Eventually;
using test::TempDir;
using testing::Gate;
using testing::RawConnect;
using testing::RawReadAll;
using testing::RawSend;
using testing::RecordingHandler;
using testing::RequestLine;
using testing::RoundTrip;

// Spelled out by hand instead of encoded, so these three also pin the wire format: a refusal has
// no status member, and the line feed ends it.
constexpr const char* kMalformed = "{\"ok\":false,\"error\":\"malformed request\"}\n";
constexpr const char* kBadToken = "{\"ok\":false,\"error\":\"bad token\"}\n";
constexpr const char* kTooLarge = "{\"ok\":false,\"error\":\"payload too large\"}\n";

Status StateOnly(const std::string& state, const std::string& last_error = "") {
  Status s;
  s.State = state;
  s.LastError = last_error;
  s.Platform = "darwin-arm64";
  return s;
}

// The exact response line for a reply with a status.
std::string WithStatus(bool ok, const Status& status, const std::string& error = "") {
  response r;
  r.OK = ok;
  r.Status = status;
  r.Error = error;
  // The same encoder and line feed as in Server::writeResponse, so a comparison with this checks
  // the values in a reply and not how they are encoded.
  return json::Encode(r) + "\n";
}

// lstat looks at the directory entry itself, so a socket file counts whether or not anybody
// listens on it.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token = *GenerateToken();
    handler = std::make_shared<RecordingHandler>();
    // Four different states, so that a reply shows which handler method supplied its status.
    handler->status = StateOnly("idle");
    handler->activate_status = StateOnly("launching");
    handler->check_status = StateOnly("available");
    handler->apply_status = StateOnly("staged");
    endpoint = EndpointForOS("", dir.Sub("launcher"));
    Configure(server);
  }

  void Configure(Server& s) {
    s.Endpoint = endpoint;
    s.Token = token;
    s.Handler = handler;
  }

  std::string Send(const std::string& bytes, bool shut_write = false) { return RoundTrip(endpoint, bytes, shut_write); }
  std::string SendCommand(const std::string& command, const std::string& payload = "") {
    return Send(RequestLine(token, command, payload));
  }

  std::ptrdiff_t ChecksCalled() const { return std::ranges::count(handler->Ops(), std::string("CheckNow")); }
  std::string Busy() const { return WithStatus(false, handler->status, "launcher is busy"); }
  // Sends "check-now" on a connection of its own, left open in `fd`: true
  // once the handler runs it (at the gate, which holds it), false when it
  // was answered at once, with `answer`.
  bool SendCheck(int& fd, std::string& answer) {
    const std::ptrdiff_t before = ChecksCalled();
    fd = RawConnect(endpoint);
    if (fd < 0 || !RawSend(fd, RequestLine(token, "check-now"))) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    bool run = false;
    EXPECT_TRUE(Eventually([&] { return (run = ChecksCalled() > before) || poll(&p, 1, 0) > 0; }));
    if (!run) answer = RawReadAll(fd);
    return run;
  }
  // A "check-now" that the handler runs, sent again while the answer is that
  // the launcher is busy (a place on its way back).
  bool RunCheck(int& fd) {
    std::string answer;
    return Eventually([&] {
      if (SendCheck(fd, answer)) return true;
      close(fd);
      EXPECT_EQ(answer, Busy());
      return false;
    });
  }

  TempDir dir;
  std::string token;
  std::string endpoint;
  std::shared_ptr<RecordingHandler> handler;
  // Outlives the server, whose handler calls may still be leaving it.
  Gate gate;
  Server server;
};

TEST_F(ServerTest, StartChecksInOrderAndStartsNothingOnFailure) {
  struct Case {
    const char* name;
    bool with_handler;
    std::string endpoint, token, want;
  } cases[] = {
      {"nothing", false, "", "", "ipc command handler is required"},
      {"no handler", false, endpoint, token, "ipc command handler is required"},
      {"no endpoint", true, "", "", "ipc endpoint is required"},
      {"no token", true, endpoint, "", "ipc token is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    s.Endpoint = c.endpoint;
    s.Token = c.token;
    if (c.with_handler) s.Handler = handler;
    EXPECT_EQ(s.Start(Context::Background()).text(), c.want);
    // Still 0, because the required fields are checked before Start fills in any default.
    EXPECT_EQ(s.MaxPayloadBytes, 0);
    EXPECT_FALSE(Exists(endpoint));
  }
}

TEST_F(ServerTest, StartFailsWithTheDirectoryError) {
  // A plain file stands where the endpoint's path needs a directory, so the failure comes from
  // preparing the endpoint, after the required fields have passed.
  ASSERT_FALSE(files::WriteFileAtomic(dir.Sub("file"), "x"));
  int threads = testing::ThreadCount();
  server.Endpoint = dir.Sub("file/sub/launcher.sock");
  EXPECT_EQ(server.Start(Context::Background()).text(), "mkdir " + dir.Sub("file") + ": not a directory");
  // The listener is made before the task group, so a failure there has started no thread that
  // would have to be ended.
  EXPECT_EQ(testing::ThreadCount(), threads);
}

TEST_F(ServerTest, StartFillsInTheDefaultLimitOnly) {
  ASSERT_FALSE(server.Start(Context::Background()));
  EXPECT_EQ(server.MaxPayloadBytes, 65536);
  EXPECT_EQ(server.Start(Context::Background()).text(), "ipc server is already started");

  // A negative limit is kept; no request then fits.
  Server negative;
  Configure(negative);
  // An endpoint of its own, since the fixture's server is still listening on the other one.
  negative.Endpoint = dir.Sub("other/launcher.sock");
  negative.MaxPayloadBytes = -5;
  ASSERT_FALSE(negative.Start(Context::Background()));
  EXPECT_EQ(negative.MaxPayloadBytes, -5);
  // The reader's allowance is the limit plus one, here -4, so it gives up before reading a byte.
  // An empty line with an error is answered as malformed, which is why this is not "payload too
  // large".
  EXPECT_EQ(RoundTrip(negative.Endpoint, RequestLine(token, "get-status")), kMalformed);
}

TEST_F(ServerTest, RefusalsAreExactAndReachNoHandler) {
  ASSERT_FALSE(server.Start(Context::Background()));
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string good = RequestLine(token, "get-status");
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"wrong token", RequestLine("nope", "get-status"), kBadToken},
      {"token in other letter case", RequestLine(upper, "get-status"), kBadToken},
      {"token one character short", RequestLine(token.substr(1), "get-status"), kBadToken},
      {"no token", "{\"command\":\"get-status\"}\n", kBadToken},
      {"null", "null\n", kBadToken},
      {"number", "5\n", kMalformed},
      {"text", "\"get-status\"\n", kMalformed},
      {"list", "[\"" + token + "\",\"get-status\"]\n", kMalformed},
      {"token that is a number", "{\"token\":5,\"command\":\"get-status\"}\n", kMalformed},
      {"command that is a list", "{\"token\":\"" + token + "\",\"command\":[]}\n", kMalformed},
      {"empty line", "\n", kMalformed},
      {"cut short", good.substr(0, good.size() - 3) + "\n", kMalformed},
      {"trailing data", good.substr(0, good.size() - 1) + " {}\n", kMalformed},
      {"wrong token, payload at the nesting limit",
       RequestLine("nope", "get-status", std::string(kWireMaxDepth - 1, '[') + std::string(kWireMaxDepth - 1, ']')),
       kBadToken},
      {"good token, payload nested past the limit",
       RequestLine(token, "get-status", std::string(kWireMaxDepth, '[') + std::string(kWireMaxDepth, ']')), kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Send(c.bytes), c.want);
  }
  EXPECT_TRUE(handler->Ops().empty());
}

// Threads other than the main one get 512 KiB stacks on macOS. While one of
// these lives, threads started without a stack size of their own (the
// server's among them) get the same here. ThreadSanitizer refuses to start
// threads once the default is changed, so its build leaves the stacks alone;
// the other builds check the stack use.
#if defined(__linux__) && !defined(__SANITIZE_THREAD__)
#define KESTRILO_SMALL_STACKS 1
#endif
class SmallThreadStacks {
 public:
  static constexpr size_t kBytes = 512 * 1024;
  SmallThreadStacks() {
#ifdef KESTRILO_SMALL_STACKS
    pthread_getattr_default_np(&saved_);
    pthread_attr_t attr;
    pthread_getattr_default_np(&attr);
    pthread_attr_setstacksize(&attr, kBytes);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
#endif
  }
  ~SmallThreadStacks() {
#ifdef KESTRILO_SMALL_STACKS
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
#endif
  }

 private:
#ifdef KESTRILO_SMALL_STACKS
  pthread_attr_t saved_;
#endif
};

TEST_F(ServerTest, DeeplyNestedPayloadIsRefusedOnASmallStack) {
  // Must come before Start: the default stack size is taken when a thread is created, and the
  // accepting worker is created there.
  SmallThreadStacks small;
  ASSERT_FALSE(server.Start(Context::Background()));
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {{"wrong token", "wrong"}, {"right token", token}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // About 20 KB of brackets, as deep as a reader without its own limit
    // would go.
    const size_t depth = 9990;
    // The 2 * 9990 = 19980 brackets stay far below the default limit of 65536 bytes, so it is the
    // nesting that is refused and not the size.
    std::string line = RequestLine(c.token, "get-status", std::string(depth, '[') + std::string(depth, ']'));
    // Both tokens get the same answer, since the parse fails before the token is compared.
    EXPECT_EQ(Send(line), kMalformed);
  }
  // An ordinary request is still served, so the deep ones did not take the process or the
  // accepting down.
  EXPECT_EQ(SendCommand("get-status"), WithStatus(true, handler->status));
}

TEST_F(ServerTest, PeerThatSendsNothingGetsAMalformedRequestAttempt) {
  ASSERT_FALSE(server.Start(Context::Background()));
  // The read ends with an error and no bytes, and the server still tries to answer before it
  // closes.
  EXPECT_EQ(Send("", /*shut_write=*/true), kMalformed);
}

TEST_F(ServerTest, CommandTable) {
  ASSERT_FALSE(server.Start(Context::Background()));
  // `command` goes into the JSON string as it stands, so the characters a\"b\n in the request
  // decode to a quote and a line feed, which the error text shows escaped again. The
  // 60000-character name fits the size limit, and the reply repeats just its first kQuoteShortMax
  // characters.
  struct Case {
    std::string command;
    std::string want;
    // Command words are compared exactly. One that matches nothing, differing letter case
    // included, falls through to the last line of dispatch, which asks the handler for its status
    // and nothing else.
    std::vector<std::string> ops;
  } cases[] = {
      {"activate", WithStatus(true, handler->activate_status), {"Activate"}},
      {"check-now", WithStatus(true, handler->check_status), {"CheckNow"}},
      {"get-status", WithStatus(true, handler->status), {"Status"}},
      {"apply-on-restart", WithStatus(true, handler->apply_status), {"ApplyOnRestart"}},
      {"Activate", WithStatus(false, handler->status, "unknown command \"Activate\""), {"Status"}},
      {"GET-STATUS", WithStatus(false, handler->status, "unknown command \"GET-STATUS\""), {"Status"}},
      {"", WithStatus(false, handler->status, "unknown command \"\""), {"Status"}},
      {"a\\\"b\\n", WithStatus(false, handler->status, "unknown command \"a\\\"b\\n\""), {"Status"}},
      {std::string(60000, 'x'),
       WithStatus(false, handler->status, "unknown command \"" + std::string(kQuoteShortMax, 'x') + "\"..."),
       {"Status"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    handler->ClearCalls();
    EXPECT_EQ(SendCommand(c.command), c.want);
    EXPECT_EQ(handler->Ops(), c.ops);
  }
}

// "check-now" hands its payload's flag to the handler; no payload, {} and
// null (older clients) are a check the app makes on its own.
TEST_F(ServerTest, CheckNowTakesTheUserInitiatedFlag) {
  ASSERT_FALSE(server.Start(Context::Background()));
  const std::string checked = WithStatus(true, handler->check_status);
  struct Case {
    std::string payload;
    std::string want;
    std::vector<std::string> ops;
  } cases[] = {
      {"", checked, {"CheckNow"}},
      {"{}", checked, {"CheckNow"}},
      {"null", checked, {"CheckNow"}},
      {R"({"userInitiated":false})", checked, {"CheckNow"}},
      {R"({"userInitiated":true})", checked, {"CheckNow user-initiated"}},
      {R"({"userInitiated":"yes"})", WithStatus(false, handler->status, "malformed check-now payload"), {"Status"}},
      {"[true]", WithStatus(false, handler->status, "malformed check-now payload"), {"Status"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    handler->ClearCalls();
    EXPECT_EQ(SendCommand("check-now", c.payload), c.want);
    EXPECT_EQ(handler->Ops(), c.ops);
  }
}

TEST_F(ServerTest, IdlePeerIsDroppedAtTheReadDeadline) {
  server.RequestReadTimeout = std::chrono::milliseconds(50);
  // A reply deadline far off, so that waiting for the request by it instead
  // would show.
  server.ReplyWriteTimeout = std::chrono::hours(1);
  ASSERT_FALSE(server.Start(Context::Background()));
  int idle = RawConnect(endpoint);
  ASSERT_GE(idle, 0);
  // The reply attempt comes and the connection ends without the peer doing
  // anything (the peer's own time-out is 10 s), at the read deadline.
  const TimePoint start = SteadyClock::now();
  EXPECT_EQ(RawReadAll(idle), kMalformed);
  // 5 s lies between the server's 50 ms and the peer's own 10 s, so a pass means that the server
  // ended the wait.
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));
  close(idle);
  EXPECT_EQ(SendCommand("get-status"), WithStatus(true, handler->status));
}

TEST_F(ServerTest, StartFillsInTheDefaultTimesAndCap) {
  ASSERT_FALSE(server.Start(Context::Background()));
  EXPECT_EQ(server.RequestReadTimeout, kRequestReadTimeoutDefault);
  EXPECT_EQ(server.ReplyWriteTimeout, kReplyWriteTimeoutDefault);
  EXPECT_EQ(server.MaxConnections, kMaxConnectionsDefault);
}

TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  server.MaxConnections = 2;
  ASSERT_FALSE(server.Start(Context::Background()));
  // Connections are accepted in the order they came, so the two idle peers
  // hold both places before the third is looked at.
  int idle[2] = {RawConnect(endpoint), RawConnect(endpoint)};
  ASSERT_GE(idle[0], 0);
  ASSERT_GE(idle[1], 0);
  EXPECT_EQ(SendCommand("get-status"), "");
  EXPECT_TRUE(handler->Ops().empty());

  close(idle[0]);
  // The place is free once the server has seen the peer go.
  std::string want = WithStatus(true, handler->status);
  EXPECT_TRUE(Eventually([&] { return SendCommand("get-status") == want; }));
  close(idle[1]);
}

// Checks that hang (a slow manifest fetch, say) hold every waiting place.
// The app's events are still answered, the commands that would wait are told
// that the launcher is busy without being run, and only idle peers fill the
// places that a request needs to be read.
TEST_F(ServerTest, WaitingCommandsLeaveTheAppsEventsTheirPlaces) {
  constexpr int kCap = 4;
  server.MaxConnections = kCap;
  handler->before_check = gate.Hook();
  ASSERT_FALSE(server.Start(Context::Background()));
  std::vector<std::future<std::string>> checks;
  for (int i = 0; i < kCap; ++i) {
    checks.push_back(std::async(std::launch::async, [&] { return SendCommand("check-now"); }));
  }
  auto checks_called = [&] { return std::ranges::count(handler->Ops(), std::string("CheckNow")); };
  ASSERT_TRUE(Eventually([&] { return checks_called() == kCap; }));

  const std::string event = "{\"version\":\"1.2.3\",\"pid\":42}";
  const std::string answered = WithStatus(true, handler->status);
  const std::string busy = WithStatus(false, handler->status, "launcher is busy");
  using Ops = std::vector<std::string>;
  struct Case {
    std::string command, payload, want;
    Ops ops;
  } cases[] = {
      {"app-ready", event, answered, {"NotifyAppReady", "Status"}},
      {"heartbeat", event, answered, {"Heartbeat", "Status"}},
      {"get-status", "", answered, {"Status"}},
      {"heartbeat", "", WithStatus(false, handler->status, "malformed heartbeat payload"), {"Status"}},
      {"reboot", "", WithStatus(false, handler->status, "unknown command \"reboot\""), {"Status"}},
      {"check-now", "", busy, {"Status"}},
      {"activate", "", busy, {"Status"}},
      {"apply-on-restart", "", busy, {"Status"}},
      {"restart-and-apply", "", busy, {"Status"}},
      {"set-channel", "{\"channel\":\"beta\"}", busy, {"Status"}},
  };
  // More cases than places: each place is free again once its peer has seen
  // the end of its answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.payload);
    const size_t before = handler->Ops().size();
    EXPECT_EQ(SendCommand(c.command, c.payload), c.want);
    Ops ops = handler->Ops();
    EXPECT_EQ(Ops(ops.begin() + static_cast<std::ptrdiff_t>(before), ops.end()), c.ops);
  }

  // Idle peers fill the reading places as before: with all of them held the
  // next connection is closed at once, "app-ready" too.
  int idle[kCap];
  for (int& fd : idle) {
    fd = RawConnect(endpoint);
    ASSERT_GE(fd, 0);
  }
  const size_t before = handler->Ops().size();
  EXPECT_EQ(SendCommand("app-ready", event), "");
  EXPECT_EQ(handler->Ops().size(), before);
  close(idle[0]);
  EXPECT_TRUE(Eventually([&] { return SendCommand("heartbeat", event) == answered; }));
  for (int i = 1; i < kCap; ++i) close(idle[i]);

  gate.Open();
  for (auto& check : checks) EXPECT_EQ(check.get(), WithStatus(true, handler->check_status));
  // The waiting places are free again.
  EXPECT_EQ(SendCommand("check-now"), WithStatus(true, handler->check_status));
  EXPECT_EQ(checks_called(), kCap + 1);
  EXPECT_FALSE(handler->Restarted().Raised());
}

// Clients that gave up on a long command (an apply that runs for minutes)
// and hung up leave no waiting place behind, though their handler calls run
// on: the commands of the peers still there are run, not told that the
// launcher is busy. Gone peers' calls are themselves capped: beyond the cap a
// gone peer's command keeps its place until one of them ends.
TEST_F(ServerTest, ACommandWhosePeerHasGoneHoldsNoWaitingPlace) {
  constexpr int kCap = 3;
  server.MaxConnections = kCap;
  std::atomic<int> ended{0};
  handler->before_check = [&, hook = gate.Hook()] {
    hook();
    ++ended;
  };
  ASSERT_FALSE(server.Start(Context::Background()));
  const int threads = testing::ThreadCount();

  // One more gone peer than the cap: the first kCap free their places, the
  // last keeps its own while the gone ones' calls fill their cap.
  int fd = -1;
  for (int i = 0; i < kCap + 1; ++i) {
    SCOPED_TRACE("gone peer " + std::to_string(i));
    ASSERT_TRUE(RunCheck(fd));
    close(fd);
  }
  // The live peers get the other places.
  std::vector<int> live(kCap - 1);
  for (int& l : live) ASSERT_TRUE(RunCheck(l));
  std::string answer;
  EXPECT_FALSE(SendCheck(fd, answer));
  EXPECT_EQ(answer, Busy());
  close(fd);
  EXPECT_EQ(SendCommand("get-status"), WithStatus(true, handler->status));
  EXPECT_EQ(ChecksCalled(), 2 * kCap);
  // No place came back by a call's end: every one still waits at the gate.
  EXPECT_EQ(ended.load(), 0);

  // Every call ends at the gate; the live peers have their answers, every
  // place is free again and the watcher's thread has gone with the last.
  gate.Open();
  for (int l : live) {
    EXPECT_EQ(RawReadAll(l), WithStatus(true, handler->check_status));
    close(l);
  }
  std::vector<std::future<std::string>> checks;
  for (int i = 0; i < kCap; ++i) {
    checks.push_back(std::async(std::launch::async, [&] { return SendCommand("check-now"); }));
  }
  for (auto& c : checks) EXPECT_EQ(c.get(), WithStatus(true, handler->check_status));
  if (threads >= 0) {
    EXPECT_TRUE(Eventually([&] { return testing::ThreadCount() == threads; }))
        << testing::ThreadCount() << " threads, " << threads << " before";
  }
}

#ifdef __linux__
// A peer that shuts its sending side after its request is still there to
// take the answer: its command keeps its place. (macOS reports that half
// close as a hang-up, which costs such a peer its place, never its answer.)
TEST_F(ServerTest, APeerThatShutsItsSendingSideKeepsItsWaitingPlace) {
  server.MaxConnections = 2;
  handler->before_check = gate.Hook();
  ASSERT_FALSE(server.Start(Context::Background()));
  auto shut = std::async(std::launch::async, [&] { return Send(RequestLine(token, "check-now"), true); });
  ASSERT_TRUE(Eventually([&] { return ChecksCalled() == 1; }));
  // A gone peer's place comes back; the watcher looked at the shut one's
  // connection, readable at its end, in that round at the latest.
  int gone = -1;
  ASSERT_TRUE(RunCheck(gone));
  close(gone);
  int live = -1;
  ASSERT_TRUE(RunCheck(live));
  std::string answer;
  int busy = -1;
  EXPECT_FALSE(SendCheck(busy, answer));
  EXPECT_EQ(answer, Busy());
  close(busy);
  gate.Open();
  EXPECT_EQ(shut.get(), WithStatus(true, handler->check_status));
  EXPECT_EQ(RawReadAll(live), WithStatus(true, handler->check_status));
  close(live);
}
#endif

#ifdef __linux__
TEST_F(ServerTest, ConnectionWhoseThreadCannotStartIsClosedAndServingGoesOn) {
  ASSERT_FALSE(server.Start(Context::Background()));
  {
    // No stack this large can be had, so no thread starts while this holds.
    pthread_attr_t saved, huge;
    pthread_getattr_default_np(&saved);
    pthread_getattr_default_np(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 62);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    pthread_attr_destroy(&huge);
    // The accepting thread has no idle one to hand over to and cannot start
    // one: it closes the connection and accepts on.
    std::string reply = SendCommand("get-status");
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&saved);
    EXPECT_EQ(reply, "");
  }
  EXPECT_EQ(SendCommand("get-status"), WithStatus(true, handler->status));
}
#endif

TEST_F(ServerTest, ErrorStatesOnlyFailTheApplyCommands) {
  handler->activate_status = StateOnly("error", "activation failed");
  handler->check_status = StateOnly("error", "check failed");
  ASSERT_FALSE(server.Start(Context::Background()));
  // For "activate" and "check-now" dispatch returns the handler's status without an error, so a
  // failure shows in the status alone and "ok" stays true. The apply commands turn an error state
  // into a failed reply.
  EXPECT_EQ(SendCommand("activate"), WithStatus(true, handler->activate_status));
  EXPECT_EQ(SendCommand("check-now"), WithStatus(true, handler->check_status));

  handler->apply_status = StateOnly("error", "disk full");
  EXPECT_EQ(SendCommand("apply-on-restart"), WithStatus(false, handler->apply_status, "disk full"));
  // Without a last error there is no "error" member, and still ok false.
  handler->apply_status = StateOnly("error");
  std::string reply = SendCommand("apply-on-restart");
  EXPECT_EQ(reply, WithStatus(false, handler->apply_status));
  EXPECT_EQ(reply.find("\"error\":"), std::string::npos);
}

// No answer is longer than a client reads, whatever texts the status holds:
// an answer within the limit is written as it is; a longer one has its texts
// cut, as little as it takes, and still reads as one whole answer.
TEST_F(ServerTest, AnAnswerNeverGrowsPastWhatAClientReads) {
  struct Case {
    const char* name;
    std::function<void(response&)> fill;
    size_t cut;  // the texts' length after the cut (and "..."), or 0: as it is
  };
  auto everyText = [](response& r, const std::string& text) {
    Status& st = *r.Status;
    for (std::string* t : {&st.LastError, &st.CurrentVersion, &st.LatestVersion, &st.PendingVersion, &st.ManifestURL,
                           &st.Channel, &st.Platform, &st.LauncherVersion, &st.MinimumVersion, &st.UpdatedFrom,
                           &st.RolledBackFrom, &st.RollbackReason, &st.StagingVersion, &st.LastErrorCode}) {
      *t = text;
    }
    r.Error = text;
  };
  const Case cases[] = {
      {"within the limit", [](response& r) { r.Status->LastError = std::string(60000, 'e'); }, 0},
      {"a 3 MiB error", [](response& r) { r.Status->LastError = r.Error = std::string(3 << 20, 'e'); }, 4096},
      {"every text 100,000 bytes", [&](response& r) { everyText(r, std::string(100000, 'x')); }, 4096},
      // Each of these bytes is written as a six-byte escape.
      {"every text 100,000 escapes", [&](response& r) { everyText(r, std::string(100000, '<')); }, 512},
      // Data that the texts cannot make room for goes, at the last.
      {"a huge data member",
       [](response& r) {
         r.Status->LastError = r.Error = std::string(100000, 'e');
         r.Data = json::Value(std::string(100000, 'd'));
       },
       64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    response r;
    r.Status = StateOnly("error");
    c.fill(r);
    const std::string line = EncodeAnswer(r);
    EXPECT_LE(line.size(), static_cast<size_t>(kMaxResponseBytes));
    ASSERT_TRUE(line.ends_with("}\n"));
    if (c.cut == 0) {
      EXPECT_EQ(line, json::Encode(r) + "\n");
      continue;
    }
    Result<response> read = json::Decode<response>(line, kWireMaxDepth);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    ASSERT_TRUE(read->Status.has_value());
    EXPECT_EQ(read->Status->State, "error");
    EXPECT_EQ(read->Status->LastError, r.Status->LastError.substr(0, c.cut) + "...");
    EXPECT_EQ(read->Error, r.Error.substr(0, c.cut) + "...");
    EXPECT_TRUE(read->Data.is_null());
  }

  // Through the server, to a command that answers with the status.
  handler->status = StateOnly("error", std::string(3 << 20, 'e'));
  ASSERT_FALSE(server.Start(Context::Background()));
  const std::string reply = SendCommand("get-status");
  EXPECT_LE(reply.size(), static_cast<size_t>(kMaxResponseBytes));
  EXPECT_EQ(reply, WithStatus(true, StateOnly("error", std::string(4096, 'e') + "...")));
}

TEST_F(ServerTest, EventCommands) {
  ASSERT_FALSE(server.Start(Context::Background()));
  const std::string ready_payload =
      "{\"version\":\"1.2.3\",\"pid\":42,\"appPath\":\"/a/App\",\"startedAt\":\"2026-01-01T00:00:00.5+01:00\","
      "\"heartbeatIntervalMs\":15000}";
  const std::string beat_payload =
      "{\"Version\":\"1.2.3\",\"PID\":42,\"appPath\":\"/a/App\",\"at\":\"2026-01-01T00:00:00Z\"}";

  struct Case {
    const char* name;
    std::string command, payload;
    Error event_error;
    std::string want;
    std::vector<std::string> ops;
  } cases[] = {
      {"ready", "app-ready", ready_payload, {}, WithStatus(true, handler->status), {"NotifyAppReady", "Status"}},
      {"ready, null payload", "app-ready", "null", {}, WithStatus(true, handler->status), {"NotifyAppReady", "Status"}},
      {"ready, no payload",
       "app-ready",
       "",
       {},
       WithStatus(false, handler->status, "malformed app-ready payload"),
       {"Status"}},
      {"ready, number payload",
       "app-ready",
       "5",
       {},
       WithStatus(false, handler->status, "malformed app-ready payload"),
       {"Status"}},
      {"ready, pid as text",
       "app-ready",
       "{\"pid\":\"42\"}",
       {},
       WithStatus(false, handler->status, "malformed app-ready payload"),
       {"Status"}},
      {"ready, interval below zero",
       "app-ready",
       "{\"version\":\"1.2.3\",\"heartbeatIntervalMs\":-1}",
       {},
       WithStatus(false, handler->status, "malformed app-ready payload"),
       {"Status"}},
      {"ready, interval over an hour",
       "app-ready",
       "{\"version\":\"1.2.3\",\"heartbeatIntervalMs\":3600001}",
       {},
       WithStatus(false, handler->status, "malformed app-ready payload"),
       {"Status"}},
      {"ready, interval of an hour",
       "app-ready",
       "{\"version\":\"1.2.3\",\"heartbeatIntervalMs\":3600000}",
       {},
       WithStatus(true, handler->status),
       {"NotifyAppReady", "Status"}},
      {"ready refused",
       "app-ready",
       ready_payload,
       Error::New("unexpected app version"),
       WithStatus(false, handler->status, "unexpected app version"),
       {"NotifyAppReady", "Status"}},
      {"heartbeat", "heartbeat", beat_payload, {}, WithStatus(true, handler->status), {"Heartbeat", "Status"}},
      {"heartbeat, no payload",
       "heartbeat",
       "",
       {},
       WithStatus(false, handler->status, "malformed heartbeat payload"),
       {"Status"}},
      {"heartbeat, bad time",
       "heartbeat",
       "{\"at\":\"yesterday\"}",
       {},
       WithStatus(false, handler->status, "malformed heartbeat payload"),
       {"Status"}},
      {"heartbeat refused",
       "heartbeat",
       beat_payload,
       Error::New("unknown app process"),
       WithStatus(false, handler->status, "unknown app process"),
       {"Heartbeat", "Status"}},
      {"set-channel",
       "set-channel",
       "{\"channel\":\"beta\"}",
       {},
       WithStatus(true, handler->status),
       {"SetChannel", "Status"}},
      {"set-channel refused",
       "set-channel",
       "{\"channel\":\"beta\"}",
       Error::New("the channel is set by KESTRILO_UPDATE_CHANNEL"),
       WithStatus(false, handler->status, "the channel is set by KESTRILO_UPDATE_CHANNEL"),
       {"SetChannel", "Status"}},
      {"set-channel, no payload",
       "set-channel",
       "",
       {},
       WithStatus(false, handler->status, "malformed set-channel payload"),
       {"Status"}},
      {"set-channel, null payload",
       "set-channel",
       "null",
       {},
       WithStatus(false, handler->status, "malformed set-channel payload"),
       {"Status"}},
      {"set-channel, channel as a number",
       "set-channel",
       "{\"channel\":5}",
       {},
       WithStatus(false, handler->status, "malformed set-channel payload"),
       {"Status"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler->ClearCalls();
    handler->ready_error = c.event_error;
    handler->heartbeat_error = c.event_error;
    handler->channel_error = c.event_error;
    EXPECT_EQ(SendCommand(c.command, c.payload), c.want);
    EXPECT_EQ(handler->Ops(), c.ops);
  }

  handler->channel_error = {};
  handler->ClearCalls();
  SendCommand("set-channel", "{\"channel\":\"beta-2\"}");
  EXPECT_EQ(handler->Calls().at(0).channel, "beta-2");

  handler->ready_error = {};
  handler->ClearCalls();
  SendCommand("app-ready", ready_payload);
  AppReadyEvent got = handler->Calls().at(0).ready;
  EXPECT_EQ(got.Version, "1.2.3");
  EXPECT_EQ(got.PID, 42);
  EXPECT_EQ(got.AppPath, "/a/App");
  EXPECT_EQ(got.StartedAt.Format(), "2026-01-01T00:00:00.5+01:00");
  EXPECT_EQ(got.HeartbeatIntervalMs, 15000);

  handler->ClearCalls();
  SendCommand("app-ready", "null");
  got = handler->Calls().at(0).ready;
  EXPECT_EQ(got.Version, "");
  EXPECT_EQ(got.PID, 0);
  EXPECT_TRUE(got.StartedAt.IsZero());
  EXPECT_EQ(got.HeartbeatIntervalMs, 0);
}

TEST_F(ServerTest, HandlersGetTheStartContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_FALSE(server.Start(ctx));
  SendCommand("activate");
  SendCommand("check-now");
  SendCommand("apply-on-restart");
  auto calls = handler->Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    SCOPED_TRACE(call.op);
    // Compared by address: the handler must see the signal of the context given to Start. The
    // group's context, which the worker itself receives, would have another one.
    EXPECT_EQ(call.ctx_done, &ctx.Done());
  }
  // The fixture's server outlives the local `ctx`, so it is closed while that still exists.
  EXPECT_TRUE(server.Close().ok());
  cancel();
}

// A request line of exactly `size` bytes, line feed included.
std::string LineOfSize(const std::string& token, size_t size) {
  std::string head = "{\"token\":\"" + token + "\",\"command\":\"get-status\",\"pad\":\"";
  std::string tail = "\"}\n";
  // The request has no use for "pad"; it just fills the line up. `size` must be at least the
  // length of head and tail together, or the unsigned subtraction wraps round.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(ServerTest, SizeLimitCountsTheLineFeed) {
  ASSERT_FALSE(server.Start(Context::Background()));
  std::string served = WithStatus(true, handler->status);
  // The server reads up to 65537 bytes, one more than the limit, to tell a full line from one that
  // is too long: 65536 bytes pass the size check, 65537 do not.
  EXPECT_EQ(Send(LineOfSize(token, 65536)), served);
  // One byte more is refused after the rest has been read away; the shut
  // sending side ends the drain at once.
  EXPECT_EQ(Send(LineOfSize(token, 65537), /*shut_write=*/true), kTooLarge);
  // A longer line ends the drain at its line feed, with the peer still open.
  EXPECT_EQ(Send(LineOfSize(token, 100000)), kTooLarge);
  // Without any line feed the allowance ends the read.
  std::string endless(70000, 'x');
  // The first read takes 65537 of the 70000 bytes and the drain the other 4463. Then the shut
  // sending side ends it; with the peer still sending nothing it would last until kDrainTimeout.
  EXPECT_EQ(Send(endless, /*shut_write=*/true), kTooLarge);
  // One call for four requests: the oversized ones were refused before they were decoded.
  EXPECT_EQ(handler->Ops(), std::vector<std::string>{"Status"});
}

TEST_F(ServerTest, SmallerLimit) {
  // Start replaces just a 0, so a limit set here stays in force.
  server.MaxPayloadBytes = 200;
  ASSERT_FALSE(server.Start(Context::Background()));
  EXPECT_EQ(Send(LineOfSize(token, 200)), WithStatus(true, handler->status));
  EXPECT_EQ(Send(LineOfSize(token, 201), /*shut_write=*/true), kTooLarge);
}

TEST_F(ServerTest, LineWithoutLineFeedIsServedAtEndOfStream) {
  ASSERT_FALSE(server.Start(Context::Background()));
  std::string line = RequestLine(token, "get-status");
  line.pop_back();
  // An end of stream is refused if no byte came before it. Otherwise the line is answered as it
  // is, and the JSON text is complete without its line feed.
  EXPECT_EQ(Send(line, /*shut_write=*/true), WithStatus(true, handler->status));
}

TEST_F(ServerTest, SecondLineIsNeverAnswered) {
  ASSERT_FALSE(server.Start(Context::Background()));
  std::string two = RequestLine(token, "get-status") + RequestLine(token, "activate");
  EXPECT_EQ(Send(two, /*shut_write=*/true), WithStatus(true, handler->status));
  // A connection carries one request: what follows the first line feed is dropped, so "activate"
  // never reaches the handler.
  EXPECT_EQ(handler->Ops(), std::vector<std::string>{"Status"});
}

TEST_F(ServerTest, RestartAndApplyRestartsAfterTheReply) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_FALSE(server.Start(ctx));
  auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(SendCommand("restart-and-apply"), WithStatus(true, handler->apply_status));
  ASSERT_TRUE(handler->Restarted().WaitFor(std::chrono::seconds(10)));
  // The clock starts before the request is sent and the delay starts after the reply is written,
  // so the time measured cannot fall short of kRestartDelay, however slow the machine.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kRestartDelay);
  auto calls = handler->Calls();
  // No Status call among them: this command is answered ahead of dispatch, from the status that
  // ApplyOnRestart returns.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "ApplyOnRestart");
  EXPECT_EQ(calls[1].op, "RestartAndApply");
  EXPECT_EQ(calls[1].ctx_done, &ctx.Done());
  EXPECT_TRUE(server.Close().ok());
  cancel();
}

TEST_F(ServerTest, RestartAndApplyInErrorStateDoesNotRestart) {
  handler->apply_status = StateOnly("error", "no staged release");
  ASSERT_FALSE(server.Start(Context::Background()));
  EXPECT_EQ(SendCommand("restart-and-apply"), WithStatus(false, handler->apply_status, "no staged release"));
  // Waits 500 ms, twice the delay, so that a restart scheduled by mistake would have time to show.
  EXPECT_FALSE(handler->Restarted().WaitFor(kRestartDelay * 2));
}

TEST_F(ServerTest, NoRestartWhenTheReplyCannotBeWritten) {
  handler->before_apply = gate.Hook();
  ASSERT_FALSE(server.Start(Context::Background()));
  int fd = RawConnect(endpoint);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(RawSend(fd, RequestLine(token, "restart-and-apply")));
  ASSERT_TRUE(gate.Arrived().WaitFor(std::chrono::seconds(10)));
  // The handler is held inside ApplyOnRestart, so the peer is surely gone before the reply is
  // written. The write then fails, and handleConn starts no restart task.
  close(fd);
  gate.Open();
  EXPECT_FALSE(handler->Restarted().WaitFor(kRestartDelay * 2));
  EXPECT_EQ(handler->Ops(), std::vector<std::string>{"ApplyOnRestart"});
}

TEST_F(ServerTest, CloseDropsAPendingRestart) {
  ASSERT_FALSE(server.Start(Context::Background()));
  EXPECT_EQ(SendCommand("restart-and-apply"), WithStatus(true, handler->apply_status));
  EXPECT_TRUE(server.Close().ok());
  // Checked without waiting: Close cancels the group, which ends the delay early, and returns
  // after the restart task has finished, so nothing can raise this later.
  EXPECT_FALSE(handler->Restarted().Raised());
}

TEST_F(ServerTest, ContextEndDropsAPendingRestart) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_FALSE(server.Start(ctx));
  EXPECT_EQ(SendCommand("restart-and-apply"), WithStatus(true, handler->apply_status));
  cancel();
  // Nothing here waits for the server's tasks, unlike after Close, so the test has to outlast the
  // delay itself.
  EXPECT_FALSE(handler->Restarted().WaitFor(kRestartDelay * 2));
}

TEST_F(ServerTest, ContextEndClosesTheListenerButFinishesServing) {
  handler->before_activate = gate.Hook();
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_FALSE(server.Start(ctx));
  // Sent from a thread of its own, since the reply does not come until the gate opens.
  auto reply = std::async(std::launch::async, [&] { return SendCommand("activate"); });
  ASSERT_TRUE(gate.Arrived().WaitFor(std::chrono::seconds(10)));
  cancel();
  // Polled, because cancelling only wakes the accepting worker, which then closes the listener on
  // its own thread.
  EXPECT_TRUE(Eventually([&] { return !Exists(endpoint); }));
  EXPECT_LT(RawConnect(endpoint), 0);
  gate.Open();
  EXPECT_EQ(reply.get(), WithStatus(true, handler->activate_status));
  // The endpoint is free for the next server.
  Server next;
  Configure(next);
  EXPECT_FALSE(next.Start(Context::Background()));
}

TEST_F(ServerTest, CloseEndsEverythingAndFreesTheEndpoint) {
  ASSERT_FALSE(server.Start(Context::Background()));
  int threads = testing::ThreadCount();
  if (threads < 0) GTEST_SKIP() << "no thread count on this system";
  // A peer that connects and stays silent holds its task until Close.
  int silent = RawConnect(endpoint);
  ASSERT_GE(silent, 0);
  // The worker that accepted the silent peer stays with it, and as no worker was idle a new one
  // was started to accept: one thread more.
  ASSERT_TRUE(Eventually([&] { return testing::ThreadCount() == threads + 1; }));
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that Close succeeded.
  EXPECT_FALSE(server.Close());
  EXPECT_FALSE(Exists(endpoint));
  // Close interrupted the wait for the request through conn_wake_. No byte had come, so the worker
  // still wrote its refusal, which remained readable after the server had closed its side.
  EXPECT_EQ(RawReadAll(silent), kMalformed);
  close(silent);
  // A second Close finds no task group and returns at once.
  EXPECT_FALSE(server.Close());

  Server next;
  Configure(next);
  ASSERT_FALSE(next.Start(Context::Background()));
  EXPECT_EQ(RoundTrip(endpoint, RequestLine(token, "get-status")), WithStatus(true, handler->status));
}

TEST_F(ServerTest, CloseWaitsForAHandlerAndItsReply) {
  handler->before_activate = gate.Hook();
  ASSERT_FALSE(server.Start(Context::Background()));
  auto reply = std::async(std::launch::async, [&] { return SendCommand("activate"); });
  ASSERT_TRUE(gate.Arrived().WaitFor(std::chrono::seconds(10)));
  auto closed = std::async(std::launch::async, [&] { return server.Close(); });
  // Still waiting after 100 ms: Close cannot return while the worker is held in the handler.
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  gate.Open();
  EXPECT_FALSE(closed.get());
  // Close has already raised the wake descriptor of the connections by now, and the reply must get
  // through nevertheless.
  EXPECT_EQ(reply.get(), WithStatus(true, handler->activate_status));
}

TEST_F(ServerTest, SecondServerOnALiveEndpointIsRefusedAndTheFirstKeepsServing) {
  ASSERT_FALSE(server.Start(Context::Background()));
  struct stat before;
  ASSERT_EQ(stat(endpoint.c_str(), &before), 0);

  Server second;
  Configure(second);
  // With another token, an answer from this server to the request below would be "bad token", so
  // the last check also tells who served it.
  second.Token = "other";
  Error err = second.Start(Context::Background());
  EXPECT_TRUE(Is(err, ErrEndpointInUse)) << err.text();
  EXPECT_EQ(err.text(), "ipc endpoint is in use by another launcher");

  struct stat after;
  ASSERT_EQ(stat(endpoint.c_str(), &after), 0);
  // The same inode means that the failed start did not remove the socket file and make a new one.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(SendCommand("get-status"), WithStatus(true, handler->status));
}

TEST_F(ServerTest, OnlyOneOfManySimultaneousStartsServes) {
  constexpr int kStarters = 8;
  std::vector<std::unique_ptr<Server>> servers(kStarters);
  // Each thread writes its own element, and they are read after the joins, so no lock is needed.
  std::vector<Error> results(kStarters);
  // Lets all the threads go at the same moment, so that their attempts to take the endpoint
  // overlap.
  std::barrier sync(kStarters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarters; ++i) {
    servers[i] = std::make_unique<Server>();
    Configure(*servers[i]);
    threads.emplace_back([&, i] {
      sync.arrive_and_wait();
      results[i] = servers[i]->Start(Context::Background());
    });
  }
  for (auto& t : threads) t.join();
  int started = 0;
  for (const Error& e : results) {
    if (!e) {
      ++started;
    } else {
      EXPECT_TRUE(Is(e, ErrEndpointInUse)) << e.text();
    }
  }
  EXPECT_EQ(started, 1);
  // The losers must not have removed the winner's socket file on their way out.
  EXPECT_EQ(SendCommand("get-status"), WithStatus(true, handler->status));
}

TEST_F(ServerTest, StaleFilesAtTheEndpointAreReplaced) {
  // No server has started yet, so the directory for the stale socket has to be made here.
  ASSERT_FALSE(files::MakeDirs(dir.Sub("launcher"), 0700));
  {
    // A socket file whose listener is gone, as an exited launcher leaves it.
    ASSERT_TRUE(testing::MakeStaleSocket(endpoint));
    ASSERT_TRUE(Exists(endpoint));
    // Closed at the end of this block, which frees the endpoint for the plain file that is put
    // there next.
    Server s;
    Configure(s);
    ASSERT_FALSE(s.Start(Context::Background()));
    EXPECT_EQ(SendCommand("get-status"), WithStatus(true, handler->status));
  }
  // A plain file in the way.
  ASSERT_FALSE(files::WriteFileAtomic(endpoint, "stale"));
  ASSERT_FALSE(server.Start(Context::Background()));
  EXPECT_EQ(SendCommand("get-status"), WithStatus(true, handler->status));
}

TEST_F(ServerTest, FailingAcceptDoesNotSpin) {
  ASSERT_FALSE(server.Start(Context::Background()));
  // A client socket made before the descriptors run out.
  int client = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);

  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int probe = dup(client);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit low = saved;
  // dup returns the lowest free number, so at most 32 numbers from `probe` up are left for the
  // loop below to use up, however high the system's own limit is.
  low.rlim_cur = static_cast<rlim_t>(probe + 32);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = dup(client)) >= 0;) filler.push_back(fd);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, endpoint.c_str(), sizeof addr.sun_path - 1);
  // Needs no new descriptor in this process: the connection waits in the listener's queue. The
  // listener therefore stays readable, and without a pause the failing accept would be tried again
  // at once.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // With no descriptor left every accept fails; the loop must pause between
  // attempts rather than burn a core.
  rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  getrusage(RUSAGE_SELF, &after);
  auto cpu_us = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  int64_t used_us = cpu_us(after) - cpu_us(before);

  for (int fd : filler) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  // The pauses double from 5 ms: 5, 10, 20, 40, 80, 160, then 200. That makes about seven attempts
  // in 400 ms, far below the 150 ms of CPU time allowed here.
  EXPECT_LT(used_us, 150000) << "accept loop used " << used_us << " us of CPU in 400 ms";

  // Once descriptors are back the waiting client is served.
  timeval tv{10, 0};
  // Set by hand, since this socket was not made by RawConnect; a server that never answers then
  // fails the test instead of hanging it.
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(RawSend(client, RequestLine(token, "get-status")));
  EXPECT_EQ(RawReadAll(client), WithStatus(true, handler->status));
  close(client);
}

TEST_F(ServerTest, ManyClientsAreAllAnsweredAndLeaveNothingBehind) {
  ASSERT_FALSE(server.Start(Context::Background()));
  int threads = testing::ThreadCount();
  if (threads < 0) GTEST_SKIP() << "no thread count on this system";
  const std::string want = WithStatus(true, handler->status);
  // Warm up once, so lazily made process state is not counted as a leak.
  ASSERT_EQ(SendCommand("get-status"), want);
  // The worker that served the request stays idle for kWorkerIdleTimeout before it ends, so the
  // count falls back only after a while.
  ASSERT_TRUE(Eventually([&] { return testing::ThreadCount() == threads; }));
  int fds = testing::OpenDescriptors();

  // Equal to the default MaxConnections. More clients at once could meet the cap and be closed
  // without an answer, which would break the count below.
  constexpr int kConcurrent = 64;
  constexpr int kSequential = 300;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  std::barrier sync(kConcurrent);
  for (int i = 0; i < kConcurrent; ++i) {
    clients.emplace_back([&] {
      sync.arrive_and_wait();
      if (RoundTrip(endpoint, RequestLine(token, "get-status")) == want) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kSequential; ++i) {
    if (SendCommand("get-status") == want) ++answered;
  }
  EXPECT_EQ(answered.load(), kConcurrent + kSequential);
  EXPECT_TRUE(Eventually([&] { return testing::ThreadCount() == threads; }))
      << testing::ThreadCount() << " threads, " << threads << " before";
  // Polled like the threads, as a client can have its reply before the server has closed its own
  // end of the connection.
  EXPECT_TRUE(Eventually([&] { return testing::OpenDescriptors() == fds; }))
      << testing::OpenDescriptors() << " descriptors, " << fds << " before";
}

}  // namespace
}  // namespace kestrilo::ipc
