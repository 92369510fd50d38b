/*
 * Runs the client's handoff over real local sockets, against either the real Server with a
 * recording handler or a hand-written listener that sends fixed bytes. The fixture supplies a
 * fresh directory, token, endpoint and session path. A test usually starts its listener, publishes
 * a session file and then sends a command, in that order, because the client reads the file first
 * and dials once without retrying. Tests that start no listener check what fails before or during
 * the dial.
 */
#include "ipc/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "base/files.h"
#include "ipc/line_reader.h"
#include "ipc/server.h"
#include "ipc/session.h"
#include "testing/ipc_peers.h"
#include "testing/temp_dir.h"

namespace kestrilo::ipc {
namespace {

using test::TempDir;
using testing::Gate;
using testing::RecordingHandler;

// A listener that serves one connection by hand: it reads the request line
// and answers with `reply` (nothing while `reply` is empty, until released).
class HandServer {
 public:
  // The socket is listening before the constructor returns, so a client may dial at once, even
  // before the thread reaches Accept. When listening fails, no thread starts and done_ is never
  // raised.
  HandServer(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    Result<LocalListener> l = listenLocal(path);
    if (!l) return;
    listener_ = std::move(*l);
    thread_ = std::thread([this] { Serve(); });
  }
  // The release comes first because Serve may be parked on it with an empty reply; the join would
  // otherwise sit out that wait. The thread has to be joined before the members it uses are
  // destroyed.
  ~HandServer() {
    release_.Raise();
    if (thread_.joinable()) thread_.join();
  }
  // Serve stores the line before it raises done_, so waiting here orders the read after the write.
  // The text includes its line feed.
  std::string Received() {
    done_.WaitFor(std::chrono::seconds(10));
    return received_;
  }
  void Release() { release_.Raise(); }

 private:
  void Serve() {
    // Bounded, so that a client that never connects cannot hold up the join in the destructor for
    // longer than ten seconds.
    if (waitFd(listener_.fd(), POLLIN, SteadyClock::now() + std::chrono::seconds(10), -1) != Readiness::kReady) return;
    Conn conn(listener_.Accept(), "");
    if (!conn.valid()) return;
    conn.SetReadDeadline(SteadyClock::now() + std::chrono::seconds(10));
    received_ = ReadLine(conn, std::numeric_limits<int64_t>::max()).line;
    // Raised before any answer goes out, which lets a test act while the client is still waiting
    // for its answer.
    done_.Raise();
    if (reply_.empty()) {
      // Staying here keeps conn open, so the client meets silence. Returning at once would give it
      // an end of stream instead of a deadline or a cancellation.
      release_.WaitFor(std::chrono::seconds(10));
      return;
    }
    conn.SetWriteDeadline(SteadyClock::now() + std::chrono::seconds(10));
    (void)conn.WriteAll(reply_);  // a client that went away is what some cases test
  }

  std::string reply_;
  LocalListener listener_;
  std::string received_;
  Signal done_;
  Signal release_;
  std::thread thread_;
};

class ClientTest : public ::testing::Test {
 protected:
  // The three operations get different state words, so an answer's status tells which one produced
  // it. Tests that need a refusal overwrite apply_status before they start the server.
  void SetUp() override {
    token = *GenerateToken();
    endpoint = EndpointForOS("", dir.Sub("launcher"));
    session = dir.Sub("state/launcher-session.json");
    handler = std::make_shared<RecordingHandler>();
    handler->status.State = "idle";
    handler->activate_status.State = "launching";
    handler->apply_status.State = "staged";
  }

  void StartServer() {
    server.Endpoint = endpoint;
    server.Token = token;
    server.Handler = handler;
    ASSERT_FALSE(server.Start(Context::Background()));
  }
  // Endpoint and token are parameters so that a test can publish ones that do not match the server
  // or the caller.
  void Publish(const std::string& ep, const std::string& tok) {
    ASSERT_FALSE(WriteSessionFile(session, ep, tok, Time::Now()));
  }
  // within bounds the dial, the write and the wait for the answer together. The expected endpoint
  // is the fixture's own, whatever the session file names.
  HandoffResult Activate(Duration within = std::chrono::seconds(10)) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), within);
    HandoffResult r = TryActivateExisting(ctx, session, endpoint);
    cancel();
    return r;
  }

  TempDir dir;
  std::string token, endpoint, session;
  std::shared_ptr<RecordingHandler> handler;
  // Outlives the server, whose handler calls may still be leaving it.
  Gate gate;
  // Declared last and so destroyed first, while the handler and the directory with its socket
  // still exist.
  Server server;
};

TEST_F(ClientTest, ActivateIsHandledByTheRunningLauncher) {
  StartServer();
  Publish(endpoint, token);
  HandoffResult r = Activate();
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(handler->Ops(), std::vector<std::string>{"Activate"});
}

TEST_F(ClientTest, RestartAndApplyIsHandledByTheRunningLauncher) {
  StartServer();
  Publish(endpoint, token);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  HandoffResult r = TryRestartAndApplyExisting(ctx, session, endpoint);
  cancel();
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.err) << r.err.text();
  // The server runs the restart from a delayed task, so the answer may arrive before it; the test
  // waits for the call itself.
  EXPECT_TRUE(handler->Restarted().WaitFor(std::chrono::seconds(10)));
}

TEST_F(ClientTest, SendsOneCompactLineWithAnEmptyPayload) {
  HandServer hand(endpoint, "{\"ok\":true}\n");
  Publish(endpoint, token);
  HandoffResult r = Activate();
  EXPECT_TRUE(r.handled);
  EXPECT_EQ(hand.Received(), "{\"token\":\"" + token + "\",\"command\":\"activate\",\"payload\":{}}\n");
}

TEST_F(ClientTest, NoSessionFileIsTheQuietCase) {
  HandoffResult r = Activate();
  EXPECT_FALSE(r.handled);
  EXPECT_FALSE(r.err) << r.err.text();
}

TEST_F(ClientTest, UnreadableOrUndecodableSessionFiles) {
  // A directory at the session path makes the read fail with something other than "not found", so
  // it is reported and not taken for the quiet case.
  ASSERT_FALSE(files::MakeDirs(session, 0700));
  HandoffResult r = Activate();
  EXPECT_FALSE(r.handled);
  EXPECT_EQ(r.err.text(), "read " + session + ": is a directory");
  // The path has to be free again before the loop can write ordinary files there.
  ASSERT_EQ(rmdir(session.c_str()), 0);

  for (const char* content : {"", "{\"endpoint\":\"/x\",\"tok", "{\"endpoint\":5}", "[]"}) {
    SCOPED_TRACE(content);
    ASSERT_FALSE(files::WriteFileAtomic(session, content));
    r = Activate();
    EXPECT_FALSE(r.handled);
    EXPECT_TRUE(r.err);
    // The decoder's own error is the expected text: the client passes it on without a prefix.
    EXPECT_EQ(r.err.text(), json::Decode<SessionInfo>(content).error().text());
  }
}

TEST_F(ClientTest, InvalidSessionsAreRefusedWithoutConnecting) {
  // A live launcher on another endpoint must not be reached.
  std::string other = EndpointForOS("", dir.Sub("elsewhere"));
  server.Endpoint = other;
  server.Token = token;
  server.Handler = handler;
  ASSERT_FALSE(server.Start(Context::Background()));
  struct Case {
    const char* name;
    std::string endpoint, token;
  } cases[] = {
      {"empty endpoint", "", token},
      {"empty token", endpoint, ""},
      {"another endpoint", other, token},
      {"endpoint spelt differently", endpoint + "/", token},
  };
  // Endpoints are compared as text, so a trailing slash is enough for a refusal. The row with the
  // live launcher's endpoint carries its valid token, so only this comparison keeps the client
  // away. Nobody listens on the fixture's endpoint, so dialling it would give a dial error and not
  // ErrInvalidSession.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(c.endpoint, c.token);
    HandoffResult r = Activate();
    EXPECT_FALSE(r.handled);
    EXPECT_TRUE(Is(r.err, ErrInvalidSession));
    EXPECT_EQ(r.err.text(), "invalid launcher session");
  }
  EXPECT_TRUE(handler->Ops().empty());
}

TEST_F(ClientTest, NobodyListening) {
  Publish(endpoint, token);
  HandoffResult r = Activate();
  EXPECT_FALSE(r.handled);
  EXPECT_EQ(r.err.text(), "dial " + endpoint + ": no such file or directory");
  EXPECT_TRUE(IsStaleSession(r.err));

  // The socket file of a launcher that has exited.
  ASSERT_FALSE(files::MakeDirs(dir.Sub("launcher"), 0700));
  ASSERT_TRUE(testing::MakeStaleSocket(endpoint));
  // The socket file must still be there, or the second half would only repeat the missing-file
  // case above.
  ASSERT_EQ(access(endpoint.c_str(), F_OK), 0);
  r = Activate();
  EXPECT_FALSE(r.handled);
  EXPECT_EQ(r.err.text(), "dial " + endpoint + ": connection refused");
  EXPECT_TRUE(IsStaleSession(r.err));
  // Only the dial tells: the same errno from anywhere else does not.
  EXPECT_FALSE(IsStaleSession(Error::FromErrno("read", endpoint, ECONNREFUSED)));
  // ENOENT satisfies IsNotExist, but the error does not carry ErrUnreachable, which IsStaleSession
  // also requires.
  EXPECT_FALSE(IsStaleSession(Error::FromErrno("open", endpoint, ENOENT)));
}

TEST_F(ClientTest, AnOldTokenIsReportedAsBadToken) {
  StartServer();
  // A fresh token passes the client's check, which only asks that it is not empty; the refusal
  // comes from the server, which holds another one.
  Publish(endpoint, *GenerateToken());
  HandoffResult r = Activate();
  EXPECT_FALSE(r.handled);
  EXPECT_EQ(r.err.text(), "bad token");
}

TEST_F(ClientTest, RefusalTextsComeBackAsErrors) {
  handler->apply_status.State = "error";
  handler->apply_status.LastError = "no staged release";
  StartServer();
  Publish(endpoint, token);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  HandoffResult r = TryRestartAndApplyExisting(ctx, session, endpoint);
  cancel();
  EXPECT_FALSE(r.handled);
  EXPECT_EQ(r.err.text(), "no staged release");
}

TEST_F(ClientTest, CallReturnsTheAnswerWithItsStatus) {
  handler->apply_status.State = "error";
  handler->apply_status.LastError = "no staged release";
  StartServer();
  Publish(endpoint, token);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  Result<response> status = Call(ctx, session, endpoint, kCommandGetStatus);
  // A refusal is still a successful Call: the Result holds a response whose OK is false, where the
  // handoff functions turn the same answer into an error.
  Result<response> refused = Call(ctx, session, endpoint, kCommandApplyOnRestart);
  cancel();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->OK);
  ASSERT_TRUE(status->Status);
  EXPECT_EQ(status->Status->State, "idle");
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_FALSE(refused->OK);
  EXPECT_EQ(refused->Error, "no staged release");
  ASSERT_TRUE(refused->Status);
  EXPECT_EQ(refused->Status->State, "error");

  // Without a session file the call fails with the read error.
  ASSERT_EQ(::unlink(session.c_str()), 0);
  auto [ctx2, cancel2] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  Result<response> none = Call(ctx2, session, endpoint, kCommandGetStatus);
  cancel2();
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNotExist(none.error())) << none.error().text();
}

TEST_F(ClientTest, AnswersByHand) {
  struct Case {
    const char* name;
    std::string reply;
    bool handled;
    bool failed;
    // Absent when only the failure matters. An empty text is checked too: "ok" false without a
    // reason still gives an error that tests true.
    std::optional<std::string> text;
  } cases[] = {
      {"ok false without error", "{\"ok\":false}\n", false, true, ""},
      {"ok false with error", "{\"ok\":false,\"error\":\"a\\u003cb\"}\n", false, true, "a<b"},
      {"ok true without line feed", "{\"ok\":true}", true, false, std::nullopt},
      // The answer ends at its line feed, however the bytes after it arrive.
      {"a second line after the answer", "{\"ok\":true}\n{\"ok\":false}\n", true, false, std::nullopt},
      {"ok with a status", "{\"ok\":true,\"status\":{\"state\":\"idle\"}}\n", true, false, std::nullopt},
      {"status of the wrong type", "{\"ok\":true,\"status\":5}\n", false, true, std::nullopt},
      {"cut short", "{\"ok\":tr", false, true, std::nullopt},
      {"not JSON", "hello\n", false, true, std::nullopt},
      {"longer than 65536 bytes", "{\"ok\":true,\"error\":\"" + std::string(70000, 'x') + "\"}\n", false, true,
       std::nullopt},
      // The value itself fills the allowance; its line feed is not needed.
      {"65536 bytes exactly", "{\"ok\":true,\"error\":\"" + std::string(65536 - 22, 'x') + "\"}\n", true, false,
       std::nullopt},
  };
  // The wrapping of the long rows takes 22 bytes, 20 before the x's and 2 after, so 65514 of them
  // make exactly 65536. That value is complete although its line feed lies past the allowance.
  // With 70000 the cut falls inside the text, and what was read does not decode.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Serves one connection only, so each row needs its own; the destructor ends it before the
    // next row listens on the same path.
    HandServer hand(endpoint, c.reply);
    Publish(endpoint, token);
    HandoffResult r = Activate();
    EXPECT_EQ(r.handled, c.handled);
    EXPECT_EQ(static_cast<bool>(r.err), c.failed) << r.err.text();
    if (c.text) {
      EXPECT_EQ(r.err.text(), *c.text);
    }
  }
}

TEST_F(ClientTest, AServerThatNeverAnswersFailsAtTheDeadline) {
  HandServer hand(endpoint, "");
  Publish(endpoint, token);
  HandoffResult r = Activate(std::chrono::milliseconds(200));
  EXPECT_FALSE(r.handled);
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded));
  // The "read" prefix shows that the dial and the write succeeded and the time ran out waiting for
  // the answer.
  EXPECT_EQ(r.err.text(), "read " + endpoint + ": context deadline exceeded");
  // Something listens there: it may be a launcher.
  EXPECT_FALSE(IsStaleSession(r.err));
}

TEST_F(ClientTest, ASlowHandlerFailsTheCallAtTheDeadline) {
  handler->before_activate = gate.Hook();
  StartServer();
  Publish(endpoint, token);
  HandoffResult r = Activate(std::chrono::seconds(1));  // room for the dial and the write on a loaded machine
  // Opened only after the client has given up, so the handler cannot have answered in time.
  gate.Open();
  EXPECT_FALSE(r.handled);
  EXPECT_EQ(r.err.text(), "read " + endpoint + ": context deadline exceeded");
  // The command still took effect there.
  EXPECT_EQ(handler->Ops(), std::vector<std::string>{"Activate"});
}

TEST_F(ClientTest, CancellingTheContextEndsTheWait) {
  HandServer hand(endpoint, "");
  Publish(endpoint, token);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The request has arrived whole before the cancellation, so it interrupts the reading and the
  // error starts with "read". The context has no deadline that could end the wait instead.
  std::thread canceller([&, stop = cancel] {
    hand.Received();
    stop();
  });
  HandoffResult r = TryActivateExisting(ctx, session, endpoint);
  // The thread uses hand by reference, so it has to end before hand is destroyed.
  canceller.join();
  EXPECT_FALSE(r.handled);
  EXPECT_TRUE(Is(r.err, ErrCanceled));
  EXPECT_EQ(r.err.text(), "read " + endpoint + ": context canceled");
}

}  // namespace
}  // namespace kestrilo::ipc
