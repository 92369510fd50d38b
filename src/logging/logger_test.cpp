/*
 * Pins down the exact JSON text a Logger produces and how its sinks treat that text. Most tests
 * push a message and context through a Logger into an in-memory sink and compare whole lines byte
 * for byte, which works because a fixed clock makes the timestamp predictable. The others use real
 * pipes and temporary files to check behaviour a memory buffer cannot show: concurrent writes,
 * failed writes, rotation by size, file mode and refused paths. Each test builds its own sink and
 * logger, so the tests share only the fixed clock and may run in any order.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kestrilo::logging {
namespace {

class Capture : public Sink {
 public:
  // The view is copied into an owned string, so captured lines stay valid after the call. The
  // mutex covers writers only: tests read lines without it, after logging on the same thread has
  // finished.
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// 2026-05-17T08:30:00.999Z
const FakeClock kFixedTime(Time::FromUnix(1779006600, 999000000));

// Returns the single line a warning yields. The sink is shared with the logger so it can be read
// afterwards, and at(0) throws if nothing was written instead of reading past the end.
std::string Line(const Fields& context, std::string_view message = "m") {
  auto sink = std::make_shared<Capture>();
  Logger logger(sink, kFixedTime);
  logger.Warn(message, context);
  return sink->lines.at(0);
}

// The keys come out in alphabetical order, and the clock's 0.999 seconds are cut off, not rounded
// up: the line says 08:30:00Z, not 08:30:01Z.
TEST(Logger, WritesTheDocumentedLine) {
  auto sink = std::make_shared<Capture>();
  Logger logger(sink, kFixedTime);
  logger.Error("Windows auth storage operation failed", {{"error", "Windows auth storage is unavailable"}});
  logger.Warn("existing launcher activation unavailable", {{"error", "invalid launcher session"}});
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[0],
            R"({"context":{"error":"Windows auth storage is unavailable"},"level":"error",)"
            R"("message":"Windows auth storage operation failed","ts":"2026-05-17T08:30:00Z"})"
            "\n");
  EXPECT_EQ(sink->lines[1],
            R"({"context":{"error":"invalid launcher session"},"level":"warn",)"
            R"("message":"existing launcher activation unavailable","ts":"2026-05-17T08:30:00Z"})"
            "\n");
}

TEST(Logger, ContextMaskingAndOrder) {
  struct Case {
    Fields context;
    const char* want_context;
  };
  // Two rules meet here. A credential word anywhere in a top-level key, in either letter case,
  // masks the value whatever its type, so the number 5 becomes a string. Under "error" the value
  // decides: after leading white space, "bearer" plus a space and more text in either case, or a
  // case-sensitive "eyJ". Nested objects and lists pass through unchanged. Keys sort by byte, so
  // "Zeta" (Z is 0x5A) precedes "alpha" (a is 0x61). Some literals are split because a hex escape
  // would otherwise swallow a following B or e as another digit.
  const std::vector<Case> cases = {
      {{}, "{}"},
      {{{"error", "  bearer abc"}}, R"({"error":"[redacted]"})"},
      {{{"error", "BEARER abc"}}, R"({"error":"[redacted]"})"},
      {{{"error", "\xC2\xA0" "Bearer x"}}, R"({"error":"[redacted]"})"},
      {{{"error", "eyJhbGciOi"}}, R"({"error":"[redacted]"})"},
      {{{"error", " eyJx"}}, R"({"error":"[redacted]"})"},
      {{{"error", "EYJhbGciOi"}}, R"({"error":"EYJhbGciOi"})"},
      {{{"error", "Bearer"}}, R"({"error":"Bearer"})"},
      {{{"error", "Bearer "}}, R"({"error":"Bearer "})"},
      {{{"error", "bearer\tabc"}}, R"({"error":"bearer\tabc"})"},
      {{{"error", "open x: bearer abc"}}, R"({"error":"open x: bearer abc"})"},
      {{{"refresh_interval", 5}}, R"({"refresh_interval":"[redacted]"})"},
      {{{"AccessMode", "rw"}}, R"({"AccessMode":"[redacted]"})"},
      {{{"X-Refresh-Id", true}}, R"({"X-Refresh-Id":"[redacted]"})"},
      {{{"accessToken", 42}}, R"({"accessToken":"[redacted]"})"},
      // Each credential word on its own.
      {{{"Authorization", "x"}}, R"({"Authorization":"[redacted]"})"},
      {{{"set-cookie", "x"}}, R"({"set-cookie":"[redacted]"})"},
      {{{"api_token", "x"}}, R"({"api_token":"[redacted]"})"},
      {{{"clientSecret", "x"}}, R"({"clientSecret":"[redacted]"})"},
      {{{"PASSWORD", "x"}}, R"({"PASSWORD":"[redacted]"})"},
      {{{"captcha_answer", "x"}}, R"({"captcha_answer":"[redacted]"})"},
      {{{"LiveKitURL", "x"}}, R"({"LiveKitURL":"[redacted]"})"},
      {{{"to\xE2\x84\xAA" "en", "v"}}, R"({"to)" "\xE2\x84\xAA" R"(en":"[redacted]"})"},  // KELVIN SIGN folds to k
      {{{"tok\xC3\xA9n", "v"}}, "{\"tok\xC3\xA9n\":\"v\"}"},
      {{{"nested", json::Value::Object({{"token", "eyJsecret"}})}}, R"({"nested":{"token":"eyJsecret"}})"},
      {{{"list", json::Value::Array({"Bearer abc"})}}, R"({"list":["Bearer abc"]})"},
      {{{"alpha", 1}, {"Zeta", 2}, {"error", "e"}}, R"({"Zeta":2,"alpha":1,"error":"e"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_context);
    EXPECT_EQ(Line(c.context), std::string("{\"context\":") + c.want_context +
                                   R"(,"level":"warn","message":"m","ts":"2026-05-17T08:30:00Z"})" + "\n");
  }
}

TEST(Logger, MessageIsEscapedButNeverMasked) {
  EXPECT_EQ(Line({}, "a & Bearer eyJ <b>"),
            R"({"context":{},"level":"warn","message":"a \u0026 Bearer eyJ \u003cb\u003e","ts":"2026-05-17T08:30:00Z"})"
            "\n");
  // 0xFF can never occur in UTF-8, so it is replaced by U+FFFD and the line remains valid JSON.
  EXPECT_EQ(Line({{"error", "bad \xFF byte"}}),
            R"({"context":{"error":"bad \ufffd byte"},"level":"warn","message":"m","ts":"2026-05-17T08:30:00Z"})"
            "\n");
}

TEST(Logger, RedactLeavesCallersMapAlone) {
  Fields context = {{"token", "t"}};
  Fields out = redact(context);
  EXPECT_EQ(context.at("token"), json::Value("t"));
  EXPECT_EQ(out.at("token"), json::Value("[redacted]"));
}

TEST(Logger, LinesFromManyThreadsStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Logger logger(std::make_shared<FdSink>(fds[1]));
  constexpr int kThreads = 4, kLines = 50;
  std::string collected;
  // Drains the pipe while the writers run, since a full pipe would block them and the joins below
  // would never return.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads still run; each
    // thread thus fills its lines with one letter of its own.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger.Warn("message", {{"error", std::string(200, static_cast<char>('a' + t))}});
    });
  }
  for (auto& w : writers) w.join();
  // The order matters: read returns 0 only once the write end is closed, which must wait until
  // every writer has finished. Joining the reader then makes collected readable from this thread.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  size_t count = 0, start = 0;
  // A read may end in the middle of a line, so splitting waits until all bytes are in. Interleaved
  // writes would show up as text that does not parse or as a count other than 4 * 50 = 200.
  for (size_t nl; (nl = collected.find('\n', start)) != std::string::npos; start = nl + 1, ++count) {
    std::string_view line(collected.data() + start, nl - start);
    ASSERT_TRUE(json::Parse(line).has_value()) << line;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

TEST(Logger, ClosedStreamIsIgnored) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // With the write end closed as well, a write fails with EBADF; closing the read end alone would
  // raise SIGPIPE.
  close(fds[1]);
  Logger logger(std::make_shared<FdSink>(fds[1]));
  logger.Error("launcher failed", {{"error", "x"}});  // must not crash or throw
  SUCCEED();
}

// The file keeps every line, "info" included, and the stream the warnings and
// errors alone; past its size the file becomes the older one, replacing it.
TEST(FileSink, KeepsEveryLevelAndRotatesIntoOneOlderFile) {
  test::TempDir dir("kestrilo-log");
  const std::string path = dir.Sub("launcher.log");
  auto out = std::make_shared<Capture>();
  Result<std::shared_ptr<FileSink>> file = FileSink::Open(path, 400);
  ASSERT_TRUE(file) << file.error().text();
  Logger logger(out, *file, kFixedTime);
  logger.Info("update checked", {{"outcome", "idle"}});
  logger.Warn("rolled back", {{"from", "2.0.0"}});
  ASSERT_EQ(out->lines.size(), 1u);
  EXPECT_NE(out->lines[0].find("rolled back"), std::string::npos);
  std::string kept = files::ReadFile(path).value();
  EXPECT_NE(kept.find(R"("level":"info","message":"update checked")"), std::string::npos) << kept;
  EXPECT_NE(kept.find(R"("level":"warn","message":"rolled back")"), std::string::npos) << kept;

  // Each of these lines takes 77 or 78 bytes, so at most five fit in 400 and twenty force several
  // rotations, enough to push the first file out entirely.
  for (int i = 0; i < 20; ++i) logger.Info("line " + std::to_string(i));
  const std::string newer = files::ReadFile(path).value();
  const std::string older = files::ReadFile(path + ".1").value();
  EXPECT_LE(newer.size(), 400u);
  EXPECT_LE(older.size(), 400u);
  EXPECT_NE(newer.find("line 19"), std::string::npos);
  EXPECT_EQ(older.find("update checked"), std::string::npos);  // rotated away with the first file
  EXPECT_TRUE(newer.ends_with("}\n"));
  EXPECT_TRUE(older.ends_with("}\n"));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Two sinks on one file, as a second launcher's before it hands over: when
  // one has rotated, the other's rotation does not rename the new file over
  // the older one, so no line of either is lost.
  {
    const std::string shared = dir.Sub("shared.log");
    Result<std::shared_ptr<FileSink>> a = FileSink::Open(shared, 400);
    Result<std::shared_ptr<FileSink>> b = FileSink::Open(shared, 400);
    ASSERT_TRUE(a && b);
    Logger la(nullptr, *a, kFixedTime);
    Logger lb(nullptr, *b, kFixedTime);
    // A line here is 79 bytes: five make 395 and fit, the sixth would reach 474, so each logger
    // crosses the limit once.
    for (int i = 0; i < 6; ++i) la.Info("from a " + std::to_string(i));  // a rotates once
    for (int i = 0; i < 6; ++i) lb.Info("from b " + std::to_string(i));  // and then b
    const std::string both = files::ReadFile(shared + ".1").value_or("") + files::ReadFile(shared).value_or("");
    for (const char* who : {"a", "b"}) {
      for (int i = 0; i < 6; ++i) {
        // The indices have one digit, so no searched text is a prefix of another.
        const std::string line = std::string("from ") + who + " " + std::to_string(i);
        EXPECT_NE(both.find(line), std::string::npos) << line << "\n" << both;
      }
    }
  }

  // A file kept from before is appended to, and rotated by its size.
  Result<std::shared_ptr<FileSink>> again = FileSink::Open(path, 400);
  ASSERT_TRUE(again);
  Logger(nullptr, *again, kFixedTime).Info("after a restart");
  EXPECT_NE(files::ReadFile(path).value_or("").find("after a restart"), std::string::npos);
}

TEST(FileSink, RefusesALinkAFifoAndADirectory) {
  test::TempDir dir("kestrilo-log");
  const std::string target = dir.Sub("elsewhere");
  // The link dangles on purpose: an open that followed it would create the target, which the last
  // check would notice.
  ASSERT_EQ(symlink(target.c_str(), dir.Sub("link.log").c_str()), 0);
  // Opening a FIFO for writing normally blocks until a reader appears, so a sink that did so would
  // hang here.
  ASSERT_EQ(mkfifo(dir.Sub("fifo.log").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.Sub("dir.log").c_str(), 0700), 0);
  for (const char* name : {"link.log", "fifo.log", "dir.log"}) {
    SCOPED_TRACE(name);
    Result<std::shared_ptr<FileSink>> file = FileSink::Open(dir.Sub(name));
    EXPECT_FALSE(file);
  }
  EXPECT_FALSE(files::ReadFile(target));  // nothing created through the link
}

// An "@" counts as the end of credentials only before the first slash of the path, so "/a@b/"
// survives. Text that is no URL is still cut at "?".
TEST(Logger, URLForLogDropsCredentialsQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://updates.example.com/desktop/mac/manifest.json",
       "https://updates.example.com/desktop/mac/manifest.json"},
      {"https://user:pw@updates.example.com/m.json?token=abc#x", "https://updates.example.com/m.json"},
      {"https://host/a@b/m.json", "https://host/a@b/m.json"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"not a url?x", "not a url"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(URLForLog(in), want) << in;
}

}  // namespace
}  // namespace kestrilo::logging
