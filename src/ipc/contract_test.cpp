/*
 * Pins the JSON text of the messages that the launcher's server and its clients exchange. Most
 * tests fill a struct, encode it and compare the whole string, so member names, order, escaping
 * and omission are all held at once. Others decode hand-written text and check the fields, the
 * round trip back to text, or that bad input is refused. The tests share no state beyond
 * constants, so each can run alone and in any order.
 */
#include "ipc/contract.h"

#include <gtest/gtest.h>

namespace kestrilo::ipc {
namespace {

// Leaves the other fields at their defaults, so the expected text needs only the state, the two
// times and whatever the test sets afterwards.
Status WithState(const std::string& state) {
  Status s;
  s.State = state;
  return s;
}

// A fragment without outer commas or braces: each expected string adds its own. It stands after
// the platform and before the download counts, so it also fixes where the two times come in the
// member order.
constexpr const char* kZeroTimes =
    "\"publishedAt\":\"0001-01-01T00:00:00Z\",\"lastHeartbeatAt\":\"0001-01-01T00:00:00Z\"";

TEST(StatusJson, EmptyFieldsAreLeftOutButStateAndTimesAlwaysWritten) {
  EXPECT_EQ(json::Encode(Status{}), std::string("{\"state\":\"\",") + kZeroTimes + "}");

  Status fresh;
  fresh.State = "idle";
  fresh.Platform = "darwin-arm64";
  fresh.LauncherVersion = "";
  EXPECT_EQ(json::Encode(fresh), std::string("{\"state\":\"idle\",\"platform\":\"darwin-arm64\",") + kZeroTimes + "}");
}

TEST(StatusJson, EveryFieldInOrderWithTheOffsetKept) {
  Status s;
  s.State = "downloading";
  s.LastError = "x<y";
  s.CurrentVersion = "1.0.0";
  s.LatestVersion = "1.1.0";
  s.PendingVersion = "1.0.5";
  s.ManifestURL = "https://h/m.json?a=1&b=2";
  s.Channel = "beta";
  s.Platform = "darwin-arm64";
  // The fraction .500 is written back as .5, while +02:00 stays as given instead of being
  // converted to UTC.
  s.PublishedAt = *Time::Parse("2026-03-01T10:00:00.500+02:00");
  // 1767225600 seconds is 2026-01-01T00:00:00Z, and the extra nanosecond must survive as
  // .000000001Z.
  s.LastHeartbeatAt = Time::FromUnix(1767225600, 1);
  s.NotRespondingSince = *Time::Parse("2026-01-01T00:00:45-05:00");
  s.LauncherVersion = "9";
  s.DownloadBytes = 10;
  // A negative total is still written: a count is dropped for being 0, not for being below 1.
  s.DownloadTotal = -1;
  s.RolloutPercent = 10;
  s.MinimumVersion = "1.1.0";
  s.UpdateRequired = true;
  s.RequiredReleaseFailed = true;
  s.UpdatedFrom = "0.9.0";
  s.RolledBackFrom = "1.2.0";
  s.RollbackReason = "app crashed";
  s.StagingVersion = "1.3.0";
  s.LastErrorCode = "UPDATE_REFUSED";
  s.DownloadBytesPerSecond = 4096;
  s.DownloadSecondsLeft = 3;
  std::string want =
      "{\"state\":\"downloading\",\"lastError\":\"x\\u003cy\",\"currentVersion\":\"1.0.0\","
      "\"latestVersion\":\"1.1.0\",\"pendingVersion\":\"1.0.5\","
      "\"manifestURL\":\"https://h/m.json?a=1\\u0026b=2\",\"channel\":\"beta\",\"platform\":\"darwin-arm64\","
      "\"publishedAt\":\"2026-03-01T10:00:00.5+02:00\",\"lastHeartbeatAt\":\"2026-01-01T00:00:00.000000001Z\","
      "\"notRespondingSince\":\"2026-01-01T00:00:45-05:00\","
      "\"launcherVersion\":\"9\",\"downloadBytes\":10,\"downloadTotal\":-1,"
      "\"rolloutPercent\":10,\"minimumVersion\":\"1.1.0\",\"updateRequired\":true,\"requiredReleaseFailed\":true,"
      "\"updatedFrom\":\"0.9.0\",\"rolledBackFrom\":\"1.2.0\",\"rollbackReason\":\"app crashed\","
      "\"stagingVersion\":\"1.3.0\",\"lastErrorCode\":\"UPDATE_REFUSED\","
      "\"downloadBytesPerSecond\":4096,\"downloadSecondsLeft\":3}";
  EXPECT_EQ(json::Encode(s), want);

  Result<Status> back = json::Decode<Status>(want);
  ASSERT_TRUE(back) << back.error().text();
  // Comparing the re-encoded text covers every field at once: a member that decoding lost or
  // changed would show up as a difference from the input.
  EXPECT_EQ(json::Encode(*back), want);
}

TEST(StatusJson, NotRespondingAndAFailedRequiredReleaseOnlyWhenSet) {
  Status s = WithState("idle");
  s.UpdateRequired = true;
  // The time and the failure flag are absent here, although the update flag beside them is set:
  // each is left out on its own value.
  const std::string required = std::string("{\"state\":\"idle\",") + kZeroTimes + ",\"updateRequired\":true}";
  EXPECT_EQ(json::Encode(s), required);

  Result<Status> back = json::Decode<Status>(
      "{\"state\":\"idle\",\"notRespondingSince\":\"2026-01-01T00:00:45Z\",\"updateRequired\":true,"
      "\"requiredReleaseFailed\":true}");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->NotRespondingSince.Format(), "2026-01-01T00:00:45Z");
  EXPECT_TRUE(back->RequiredReleaseFailed);
  EXPECT_EQ(json::Encode(*back), std::string("{\"state\":\"idle\",") + kZeroTimes +
                                     ",\"notRespondingSince\":\"2026-01-01T00:00:45Z\",\"updateRequired\":true,"
                                     "\"requiredReleaseFailed\":true}");

  // An older launcher's line, and one that writes the zero time, read as not set.
  back = json::Decode<Status>(
      "{\"state\":\"idle\",\"notRespondingSince\":\"0001-01-01T00:00:00Z\",\"updateRequired\":true}");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(back->NotRespondingSince.IsZero());
  EXPECT_FALSE(back->RequiredReleaseFailed);
  // The zero time that came in is not echoed, so the text is the same as for a status where the
  // time was never set.
  EXPECT_EQ(json::Encode(*back), required);

  // A member of the wrong form fails the whole decode; it is not skipped or left at its default.
  EXPECT_FALSE(json::Decode<Status>("{\"notRespondingSince\":\"yesterday\"}"));
  EXPECT_FALSE(json::Decode<Status>("{\"requiredReleaseFailed\":1}"));
}

TEST(StatusJson, CountsOfZeroAreLeftOut) {
  Status s;
  s.State = "staged";
  // With 0 bytes loaded only the total appears, so a reader has to take a missing count as 0.
  s.DownloadTotal = 5;
  EXPECT_EQ(json::Encode(s), std::string("{\"state\":\"staged\",") + kZeroTimes + ",\"downloadTotal\":5}");
}

// A rate and a time left that are not known (0) are left out, as the counts.
TEST(StatusJson, AnUnknownRateAndTimeLeftAreLeftOut) {
  Status s = WithState("downloading");
  s.DownloadBytes = 5;
  s.DownloadTotal = 10;
  // The time left is still 0 here, so this also shows that the rate is written without it.
  s.DownloadBytesPerSecond = 5;
  const std::string counts =
      std::string("{\"state\":\"downloading\",") + kZeroTimes + ",\"downloadBytes\":5,\"downloadTotal\":10";
  EXPECT_EQ(json::Encode(s), counts + ",\"downloadBytesPerSecond\":5}");
  s.DownloadBytesPerSecond = 0;
  EXPECT_EQ(json::Encode(s), counts + "}");
  // A number in quotes is not converted to a count.
  EXPECT_FALSE(json::Decode<Status>("{\"downloadSecondsLeft\":\"3\"}"));
}

TEST(ResponseJson, TheThreeShapes) {
  response refusal;
  refusal.Error = "bad token";
  EXPECT_EQ(json::Encode(refusal), "{\"ok\":false,\"error\":\"bad token\"}");

  response served;
  served.OK = true;
  served.Status = WithState("idle");
  EXPECT_EQ(json::Encode(served), std::string("{\"ok\":true,\"status\":{\"state\":\"idle\",") + kZeroTimes + "}}");

  // A status can come with ok false and no error text, so a client cannot take a missing error
  // member as success.
  response failed;
  failed.Status = WithState("error");
  EXPECT_EQ(json::Encode(failed), std::string("{\"ok\":false,\"status\":{\"state\":\"error\",") + kZeroTimes + "}}");
}

TEST(ResponseJson, Decodes) {
  // Member names match in any letter case, in the nested status too, and an unknown member is
  // passed over whatever its value.
  Result<response> r = json::Decode<response>("{\"OK\":true,\"status\":{\"State\":\"idle\"},\"extra\":[1]}");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->OK);
  ASSERT_TRUE(r->Status);
  EXPECT_EQ(r->Status->State, "idle");

  r = json::Decode<response>("{\"ok\":false,\"status\":null}");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Status);
  EXPECT_EQ(r->Error, "");

  EXPECT_FALSE(json::Decode<response>("{\"ok\":\"yes\"}"));
  EXPECT_FALSE(json::Decode<response>("{\"ok\":true,\"status\":{\"downloadBytes\":1.5}}"));
}

TEST(RequestJson, PayloadIsKeptRawAndAbsenceIsSeen) {
  Result<request> r = json::Decode<request>("{\"token\":\"t\",\"command\":\"heartbeat\"}");
  ASSERT_TRUE(r);
  // The two cases must stay apart because the server's dispatch treats them differently: a
  // heartbeat without a payload is refused outright, while a null one goes on to the decoder.
  EXPECT_FALSE(r->Payload.has_value());

  r = json::Decode<request>("{\"token\":\"t\",\"command\":\"heartbeat\",\"payload\":null}");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Payload.has_value());
  EXPECT_TRUE(r->Payload->is_null());

  r = json::Decode<request>(
      "{\"Token\":\"t\",\"COMMAND\":\"c\",\"payload\":{\"pid\":7,\"at\":\"2026-01-01T01:00:00+01:00\"}}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Token, "t");
  EXPECT_EQ(r->Command, "c");
  HeartbeatEvent event;
  // DecodeValue returns an error, so false means success here, the reverse of the Result that
  // Decode returns.
  ASSERT_FALSE(json::DecodeValue(*r->Payload, event));
  EXPECT_EQ(event.PID, 7);
  EXPECT_EQ(event.At.Format(), "2026-01-01T01:00:00+01:00");

  request out{"t", "activate", json::Value::Object()};
  EXPECT_EQ(json::Encode(out), "{\"token\":\"t\",\"command\":\"activate\",\"payload\":{}}");
  EXPECT_EQ(json::Encode(request{"t", "x", std::nullopt}), "{\"token\":\"t\",\"command\":\"x\"}");
}

TEST(RequestJson, WrongTypesFail) {
  // The last text is a complete request followed by more characters: the whole input must be one
  // value.
  for (const char* text : {"5", "\"text\"", "[1]", "{\"token\":5}", "{\"command\":true}", "{\"token\":\"t\"} x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(json::Decode<request>(text));
  }
  // JSON null is an empty request, not a malformed one.
  Result<request> r = json::Decode<request>("null");
  // In the server such a line gets past parseRequest and is then judged by its token.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Token, "");
}

// "check-now" is user-initiated only when its payload says so: an older
// client's {} is a check the app makes on its own.
TEST(CheckNowJson, UserInitiatedOnlyWhenSaid) {
  // Where ok is false the third value is only a filler, as nothing is decoded to compare it with.
  struct Case {
    const char* text;
    bool ok;
    bool user_initiated;
  };
  for (const Case& c :
       {Case{"{}", true, false}, Case{"{\"userInitiated\":false}", true, false},
        Case{"{\"userInitiated\":true}", true, true}, Case{"{\"UserInitiated\":true}", true, true},
        Case{"{\"userInitiated\":\"yes\"}", false, false}, Case{"{\"userInitiated\":1}", false, false}}) {
    SCOPED_TRACE(c.text);
    Result<CheckNowRequest> r = json::Decode<CheckNowRequest>(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(r->UserInitiated, c.user_initiated);
    }
  }
  EXPECT_EQ(json::Encode(CheckNowRequest{}), "{}");
  EXPECT_EQ(json::Encode(CheckNowRequest{.UserInitiated = true}), "{\"userInitiated\":true}");
}

TEST(EventJson, ReadyAndHeartbeatMembers) {
  // The interval is not given and stays 0, so the first expected text ends with the start time.
  AppReadyEvent ready{"1.2.3", 42, "/a/b", *Time::Parse("2026-01-01T00:00:00Z")};
  EXPECT_EQ(json::Encode(ready),
            "{\"version\":\"1.2.3\",\"pid\":42,\"appPath\":\"/a/b\",\"startedAt\":\"2026-01-01T00:00:00Z\"}");
  ready.HeartbeatIntervalMs = 15000;
  const std::string declared =
      "{\"version\":\"1.2.3\",\"pid\":42,\"appPath\":\"/a/b\",\"startedAt\":\"2026-01-01T00:00:00Z\","
      "\"heartbeatIntervalMs\":15000}";
  EXPECT_EQ(json::Encode(ready), declared);
  Result<AppReadyEvent> back = json::Decode<AppReadyEvent>(declared);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->HeartbeatIntervalMs, 15000);
  back = json::Decode<AppReadyEvent>("{\"version\":\"1.2.3\"}");
  ASSERT_TRUE(back) << back.error().text();
  // Decoding sets no bounds in this test; the server's dispatch is what refuses an interval below
  // 0 or above kMaxHeartbeatIntervalMs.
  EXPECT_EQ(back->HeartbeatIntervalMs, 0);
  for (const char* text : {"{\"heartbeatIntervalMs\":\"15000\"}", "{\"heartbeatIntervalMs\":1.5}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(json::Decode<AppReadyEvent>(text));
  }
  // An offset with minutes in it is kept as well, and the time is named "at" here, not
  // "startedAt".
  HeartbeatEvent beat{"1.2.3", 42, "/a/b", *Time::Parse("2026-01-01T00:00:00-05:30")};
  EXPECT_EQ(json::Encode(beat),
            "{\"version\":\"1.2.3\",\"pid\":42,\"appPath\":\"/a/b\",\"at\":\"2026-01-01T00:00:00-05:30\"}");
}

}  // namespace
}  // namespace kestrilo::ipc
