#include "worker/serve.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "update/worker_protocol.h"
#include "worker/work_progress.h"

namespace kestrilo::worker {
namespace {

using namespace std::chrono_literals;

// The worker's output as it comes, line by line, read on a thread of its own
// so that the work can wait for what the heartbeat said. The thread ends
// with the worker's end of the connection.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd), reader_([this] { run(); }) {}
  ~Lines() { reader_.join(); }

  // Waits until `n` lines of `event` came; false after the deadline.
  bool WaitFor(const char* event, size_t n) LOCKS_EXCLUDED(mu_) {
    const TimePoint deadline = DeadlineFromNow(20s);
    MutexLock lock(mu_);
    while (countLocked(event) < n) {
      if (!changed_.WaitUntil(mu_, deadline)) return countLocked(event) >= n;
    }
    return true;
  }
  // Every line, once the connection ended.
  std::vector<update::WorkerEvent> Finish() LOCKS_EXCLUDED(mu_) {
    reader_.join();
    reader_ = std::thread([] {});
    MutexLock lock(mu_);
    return events_;
  }

 private:
  void run() LOCKS_EXCLUDED(mu_) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t lf; (lf = buf.find('\n')) != std::string::npos; buf.erase(0, lf + 1)) {
        Result<update::WorkerEvent> e = update::DecodeWorkerEvent(std::string_view(buf).substr(0, lf));
        EXPECT_TRUE(e) << e.error().text();
        if (!e) continue;
        MutexLock lock(mu_);
        events_.push_back(std::move(*e));
        changed_.NotifyAll();
      }
    }
  }
  size_t countLocked(const char* event) const EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    size_t n = 0;
    for (const update::WorkerEvent& e : events_) n += e.Event == event ? 1 : 0;
    return n;
  }

  const int fd_;
  Mutex mu_;
  CondVar changed_;
  std::vector<update::WorkerEvent> events_ GUARDED_BY(mu_);
  std::thread reader_;
};

// A check that moves its work twice, and between the moves and after the
// last one is stuck for fifty of the heartbeat's beats.
class SteppingWorker final : public update::Worker {
 public:
  static constexpr Duration kBeat = std::chrono::milliseconds(4);

  explicit SteppingWorker(Lines& lines) : lines_(lines) {}

  Result<manifest::Manifest> Check(const Context&, const update::CheckRequest&) override {
    for (size_t step = 1; step <= 2; ++step) {
      NoteWorkMoved();
      if (!lines_.WaitFor(update::kWorkerEventAlive, step)) return Fail(Error::New("no sign of life"));
      std::this_thread::sleep_for(kBeat * 50);
    }
    return Fail(Error::New("done"));
  }
  Result<std::string> Install(const Context&, const update::InstallRequest&, const update::InstallEvents&) override {
    return Fail(Error::New("no install here"));
  }

 private:
  Lines& lines_;
};

// "alive" says that the work moved: one for each step, none while it is
// stuck, each with a larger count.
TEST(ServeWorkerRequest, ASignOfLifeIsSentOnlyWhenTheWorkMoved) {
  int in[2];
  int out[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, in), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, out), 0);
  const std::string request = update::EncodeWorkerRequest(
      {.Protocol = update::kWorkerProtocolVersion, .Op = update::kWorkerOpCheck, .Check = {.ManifestURL = "x"}});
  ASSERT_EQ(write(in[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  Lines lines(out[0]);
  SteppingWorker worker(lines);
  EXPECT_EQ(ServeWorkerRequest(in[1], out[1], worker, SteppingWorker::kBeat), 0);
  close(out[1]);
  const std::vector<update::WorkerEvent> events = lines.Finish();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Event, update::kWorkerEventAlive);
  EXPECT_EQ(events[1].Event, update::kWorkerEventAlive);
  EXPECT_GT(events[0].Moved, 0);
  EXPECT_GT(events[1].Moved, events[0].Moved);
  EXPECT_EQ(events[2].Event, update::kWorkerEventFailed);
  EXPECT_EQ(events[2].Error, "done");
  for (int fd : {in[0], in[1], out[0]}) close(fd);
}

// An install that reports its download's progress many times over, then
// says it verifies.
class FastWorker final : public update::Worker {
 public:
  Result<manifest::Manifest> Check(const Context&, const update::CheckRequest&) override {
    return Fail(Error::New("no check here"));
  }
  Result<std::string> Install(const Context&, const update::InstallRequest&,
                              const update::InstallEvents& events) override {
    for (int64_t i = 0; i < 1000; ++i) events.OnProgress(i, 1000);
    events.OnState("verifying");
    return std::string("/x/versions/2.0.0");
  }
};

// The download's progress is sent at a bounded pace: its first count at
// once, a count held back before the event that follows it, and every count
// sent larger than the one before.
TEST(ServeWorkerRequest, ProgressIsSentAtABoundedPaceAndInOrder) {
  int in[2];
  int out[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, in), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, out), 0);
  const std::string request =
      update::EncodeWorkerRequest({.Protocol = update::kWorkerProtocolVersion, .Op = update::kWorkerOpInstall});
  ASSERT_EQ(write(in[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  Lines lines(out[0]);
  FastWorker worker;
  EXPECT_EQ(ServeWorkerRequest(in[1], out[1], worker, 1h), 0);
  close(out[1]);
  std::vector<update::WorkerEvent> events = lines.Finish();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.back().Event, update::kWorkerEventInstalled);
  events.pop_back();
  EXPECT_EQ(events.back().Event, update::kWorkerEventState);
  events.pop_back();
  EXPECT_EQ(events.front().Downloaded, 0);
  EXPECT_EQ(events.back().Downloaded, 999);
  EXPECT_LT(events.size(), 1000u);
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].Event, update::kWorkerEventProgress);
    EXPECT_EQ(events[i].Total, 1000);
    if (i > 0) {
      EXPECT_GT(events[i].Downloaded, events[i - 1].Downloaded);
    }
  }
  for (int fd : {in[0], in[1], out[0]}) close(fd);
}

}  // namespace
}  // namespace kestrilo::worker
