/*
 * Checks the resume record from its text form up to the pair of files on disk. The tests start
 * from one valid record and change a member or two, so that a refusal can be laid to that change.
 * The first tests work on strings alone; the last one writes real files in a temporary directory.
 * That last test is one long sequence in which most steps use the record and partial left by the
 * step before, so its steps can't be reordered freely.
 */
#include "update/resume_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kestrilo::update {
namespace {

const std::string kSha(64, 'a');

// The base record that the decoder accepts, with no date and no flushed length. Its size of 1000
// is what the limits below are measured against: a flushed length of 1001 and a partial of 600 +
// 401 bytes are each one too many.
ResumeRecord Good() {
  return {.URL = "https://downloads.example.com/kestrilo-1.2.0.zip", .Size = 1000, .SHA256 = kSha, .ETag = "\"v1\""};
}

TEST(ResumeRecord, RoundTripsAsWritten) {
  const ResumeRecord r = Good();
  const std::string text = EncodeResumeRecord(r);
  // The text is compared byte for byte, which pins the member order, the indent and the final line
  // feed. The empty date and the flushed length of 0 leave no member behind.
  EXPECT_EQ(text,
            "{\n  \"url\": \"https://downloads.example.com/kestrilo-1.2.0.zip\",\n  \"size\": 1000,\n  \"sha256\": \"" +
                kSha + "\",\n  \"etag\": \"\\\"v1\\\"\"\n}\n");
  Result<ResumeRecord> back = DecodeResumeRecord(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);
  EXPECT_EQ(back->Validator(), "\"v1\"");

  // The flushed length, when there is one; a record without it (as kept
  // before it was) reads as nothing flushed.
  ResumeRecord flushed = r;
  flushed.FlushedBytes = 600;
  // Dropping the last 3 characters removes the line feed, the closing brace and the final line
  // feed, so the new member can follow the etag directly.
  EXPECT_EQ(EncodeResumeRecord(flushed), text.substr(0, text.size() - 3) + ",\n  \"flushedBytes\": 600\n}\n");
  back = DecodeResumeRecord(EncodeResumeRecord(flushed));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, flushed);

  ResumeRecord dated = r;
  // The tag has to go before the date is set, because a record with two validators is refused.
  dated.ETag.clear();
  dated.LastModified = "Tue, 03 Mar 2026 10:00:00 GMT";
  back = DecodeResumeRecord(EncodeResumeRecord(dated));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, dated);
  EXPECT_EQ(back->Validator(), dated.LastModified);
}

TEST(ResumeRecord, RefusesWhatADownloadDoesNotWrite) {
  // Encoding does not check the record, which is what lets these cases hand bad values to the
  // decoder in otherwise well-formed text.
  auto with = [](auto change) {
    ResumeRecord r = Good();
    change(r);
    return EncodeResumeRecord(r);
  };
  const std::string flushed = with([](ResumeRecord& r) { r.FlushedBytes = 600; });
  struct Case {
    std::string name;
    std::string text;
    // A text ending in a colon and a blank is only the start of the expected error; any other is
    // the whole of it.
    std::string want;
  };
  // The numeric cases sit just past their limits: 65537 bytes of text, 8193 of URL, 1001 flushed
  // of 1000. The huge size, 10 to the 20th, does not fit in 64 bits. The NUL case gives its
  // length, 12, because a plain literal would end at the NUL. The cut before the last brace loses
  // only the brace and the line feed, so the members are complete and just the missing end gives
  // it away.
  const std::vector<Case> cases = {
      {"too large", std::string(65537, ' '), "resume record: larger than 65536 bytes"},
      {"not JSON", "partial", "resume record: "},
      {"NUL byte", std::string("{\"url\":\"x\0\"}", 12), "resume record: "},
      {"nested", R"({"url":{"a":1}})", "resume record: "},
      {"an array", "[1]", "resume record: "},
      {"a huge size", R"({"url":"u","size":100000000000000000000,"sha256":")" + kSha + R"(","etag":"\"v\""})",
       "resume record: "},
      {"a fractional size", R"({"url":"u","size":1.5,"sha256":")" + kSha + R"(","etag":"\"v\""})", "resume record: "},
      {"no url", with([](ResumeRecord& r) { r.URL.clear(); }), "resume record: bad url"},
      {"a long url", with([](ResumeRecord& r) { r.URL = std::string(8193, 'u'); }), "resume record: bad url"},
      {"size 0", with([](ResumeRecord& r) { r.Size = 0; }), "resume record: bad size"},
      {"negative size", with([](ResumeRecord& r) { r.Size = -5; }), "resume record: bad size"},
      {"short digest", with([](ResumeRecord& r) { r.SHA256 = "abc"; }), "resume record: bad sha256"},
      {"upper-case digest", with([](ResumeRecord& r) { r.SHA256 = std::string(64, 'A'); }),
       "resume record: bad sha256"},
      {"no validator", with([](ResumeRecord& r) { r.ETag.clear(); }), "resume record: not exactly one validator"},
      {"two validators", with([](ResumeRecord& r) { r.LastModified = "Tue, 03 Mar 2026 10:00:00 GMT"; }),
       "resume record: not exactly one validator"},
      {"weak ETag", with([](ResumeRecord& r) { r.ETag = "W/\"v1\""; }), "resume record: bad etag"},
      {"ETag with a line break", with([](ResumeRecord& r) { r.ETag = "\"v1\r\nX: y\""; }), "resume record: bad etag"},
      {"negative flushed length", with([](ResumeRecord& r) { r.FlushedBytes = -1; }),
       "resume record: bad flushedBytes"},
      {"flushed length beyond the size", with([](ResumeRecord& r) { r.FlushedBytes = 1001; }),
       "resume record: bad flushedBytes"},
      // What a power cut can leave of a record that was not flushed: nothing,
      // a hole of zeros, or its text cut short.
      {"empty", "", "resume record: "},
      {"zeros", std::string(EncodeResumeRecord(Good()).size(), '\0'), "resume record: "},
      {"cut short", EncodeResumeRecord(Good()).substr(0, 40), "resume record: "},
      {"cut before its last brace", flushed.substr(0, flushed.size() - 2), "resume record: "},
      {"date with a line break", with([](ResumeRecord& r) {
         // Without this the record would have two validators and be refused for that, before its
         // date was judged.
         r.ETag.clear();
         r.LastModified = "Tue\r\nX: y";
       }),
       "resume record: bad lastModified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ResumeRecord> got = DecodeResumeRecord(c.text);
    // This has to stop the test on failure, since the lines after it read the error, which a
    // decoded record does not have.
    ASSERT_FALSE(got);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

TEST(ResumeRecord, Validators) {
  EXPECT_TRUE(IsStrongETag("\"v1\""));
  // An empty tag, just the two quotes, is still a strong one.
  EXPECT_TRUE(IsStrongETag("\"\""));
  EXPECT_FALSE(IsStrongETag("W/\"v1\""));
  EXPECT_FALSE(IsStrongETag("v1"));
  EXPECT_FALSE(IsStrongETag("\"a\"b\""));
  EXPECT_FALSE(IsStrongETag("\"a b\""));
  // With its quotes this tag is 513 bytes long, one more than allowed.
  EXPECT_FALSE(IsStrongETag("\"" + std::string(511, 'a') + "\""));
  EXPECT_TRUE(IsUsableLastModified("Tue, 03 Mar 2026 10:00:00 GMT"));
  EXPECT_FALSE(IsUsableLastModified(""));
  EXPECT_FALSE(IsUsableLastModified(" Tue"));
  EXPECT_FALSE(IsUsableLastModified(std::string(65, 'a')));
  EXPECT_EQ(NormalizedSHA256("  " + std::string(64, 'A') + "\n"), std::string(64, 'a'));
  EXPECT_EQ(NormalizedSHA256(std::string(63, 'a')), "");
  // The length is right here, but g is the first letter past the hexadecimal digits.
  EXPECT_EQ(NormalizedSHA256(std::string(64, 'g')), "");
}

TEST(ResumeRecord, ReadsAPairAndNothingElse) {
  test::TempDir dir("kestrilo-resume");
  const std::string artifact = dir.Sub("app.zip");
  // An Error tests true when it holds a failure, so ASSERT_FALSE means that the write succeeded.
  ASSERT_FALSE(WriteResumeRecord(artifact + ".resume", Good()));
  struct stat st;
  ASSERT_EQ(stat((artifact + ".resume").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What a reader would refuse is not written.
  ResumeRecord weak = Good();
  weak.ETag = "W/\"v1\"";
  EXPECT_EQ(WriteResumeRecord(dir.Sub("weak.resume"), weak).text(), "resume record: bad etag");
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("weak.resume")));

  // The record on disk names no flushed bytes either, yet the error is about the missing partial:
  // that is reported first.
  Result<ResumablePartial> pair = ReadResumablePartial(artifact);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().text(), "stat " + artifact + ".partial: no such file or directory");

  // A record that names no flushed bytes offers none: all may be zeros.
  std::ofstream(artifact + ".partial") << std::string(600, 'x');
  pair = ReadResumablePartial(artifact);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().text(), "resume record: nothing flushed");

  // What lies beyond the flushed length is not counted; a partial shorter
  // than it lost what the record names.
  ResumeRecord flushed = Good();
  flushed.FlushedBytes = 500;
  ASSERT_FALSE(WriteResumeRecord(artifact + ".resume", flushed));
  pair = ReadResumablePartial(artifact);
  ASSERT_TRUE(pair) << pair.error().text();
  // The partial holds 600 bytes, of which the record vouches for 500.
  EXPECT_EQ(pair->Have, 500);
  EXPECT_EQ(pair->Record, flushed);
  flushed.FlushedBytes = 600;
  ASSERT_FALSE(WriteResumeRecord(artifact + ".resume", flushed));
  pair = ReadResumablePartial(artifact);
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(pair->Have, 600);
  // One byte more than the partial holds, but still within the size of 1000, so the record itself
  // is valid and gets written.
  flushed.FlushedBytes = 601;
  ASSERT_FALSE(WriteResumeRecord(artifact + ".resume", flushed));
  pair = ReadResumablePartial(artifact);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().text(), "resume record: partial file is shorter than its flushed length");

  // A partial with another name elsewhere is not this download's alone.
  flushed.FlushedBytes = 600;
  ASSERT_FALSE(WriteResumeRecord(artifact + ".resume", flushed));
  std::filesystem::create_hard_link(artifact + ".partial", dir.Sub("other"));
  pair = ReadResumablePartial(artifact);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().text(), "resume record: partial file has more than one link");
  // Back to a single link, or the next step would be refused for the link and not for the length.
  std::filesystem::remove(dir.Sub("other"));

  // 600 + 401 = 1001 bytes, one more than the release.
  std::ofstream(artifact + ".partial", std::ios::app) << std::string(401, 'x');
  pair = ReadResumablePartial(artifact);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().text(), "resume record: partial file holds more than the release");

  std::filesystem::remove(artifact + ".partial");
  std::filesystem::create_directory(artifact + ".partial");
  EXPECT_EQ(ReadResumablePartial(artifact).error().text(), "resume record: partial file is not a regular file");

  // A record that is not a plain file is not read at all.
  std::filesystem::remove(artifact + ".partial");
  std::ofstream(artifact + ".partial") << "x";
  std::filesystem::rename(artifact + ".resume", dir.Sub("elsewhere"));
  // The link leads to a valid record, so only the refusal to follow it can produce this error.
  std::filesystem::create_symlink(dir.Sub("elsewhere"), artifact + ".resume");
  EXPECT_EQ(ReadResumablePartial(artifact).error().text(),
            "open " + artifact + ".resume: too many levels of symbolic links");
  std::filesystem::remove(artifact + ".resume");
  // Opening a FIFO to read normally waits for a writer. None comes here, so a reader that waited
  // would hang the test.
  ASSERT_EQ(mkfifo((artifact + ".resume").c_str(), 0600), 0);
  EXPECT_EQ(ReadResumablePartial(artifact).error().text(), "resume record: not a regular file");
}

}  // namespace
}  // namespace kestrilo::update
