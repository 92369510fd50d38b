/*
 * Checks the manifest record from both ends: records built in memory go through Validate,
 * ValidateFor and MatchesTarget, and JSON documents go through Parse, which decodes and then
 * validates. The in-memory tests start from one valid record and the parsing tests from one valid
 * member list, and they change a field or two per case, so a failure points at that change. Most
 * cases sit in tables where an empty expected text means "accepted". The rule table also serves
 * the decoding test, which uses it to tell a decoding error from a validation error. The last
 * group pins how version strings are split and ordered, which the minimum version and duplicate
 * delta rules depend on.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace kestrilo::manifest {
namespace {

// Base record for the in-memory tests. It is returned by value, so a test can damage its copy
// without affecting another. The optional members stay unset here, and a case that needs
// signatures, deltas or release controls adds them itself. Keep it valid: the tables assume that
// the changed field is the only possible cause of an error.
Manifest ValidManifest() {
  Manifest m;
  m.SchemaVersion = 1;
  m.Channel = "stable";
  m.Platform = "darwin-arm64";
  m.Version = "1.2.3";
  m.URL = "https://releases.example.test/desktop/kestrilo-1.2.3.zip";
  m.SHA256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  m.Size = 104857600;
  m.PackageKind = "zip";
  m.ArtifactType = "zip";
  return m;
}

// Equality of two records over every field, through their JSON form.
std::string Fields(const Manifest& m) { return json::Encode(m); }

// ---- Validate ----

TEST(ManifestValidate, AcceptsAValidManifest) { EXPECT_FALSE(ValidManifest().Validate()); }

// Each entry makes exactly its own rule fail. Applying the entries from the
// last back to the one under test breaks that rule and every later one, so
// only the order of the checks can pick the expected error.
struct Breaker {
  // Changes the record in place. Where two entries touch the same field, the earlier one has to
  // overwrite what the later one did: for the channel, assigning 129 bytes comes first and clear()
  // then empties it, so "required" is the error left to find.
  std::function<void(Manifest&)> breakIt;
  // The complete error text, compared for equality, so a reworded message has to be changed here
  // too.
  std::string text;
};
// The one delta that the delta rules break a field of each, so that a later
// rule's breakage stays in place.
Delta& FirstDelta(Manifest& m) {
  // The new entry passes the delta rules by itself. With the breakers run from the last one back,
  // the first call creates it and sets Size to 0, the next call finds it present and sets a
  // 257-byte SHA256, and so on. Replacing the list on each call would repair the fields broken
  // before.
  if (m.Deltas.empty()) m.Deltas = {{"1.2.2", "https://r.example.test/d", "ab", 10}};
  return m.Deltas[0];
}

// The position in this table is the position of the check in Validate. A new rule must be inserted
// where Validate performs it, because appending it at the end would claim that it is checked last.
const std::vector<Breaker>& RulesInOrder() {
  // Built once, on the first call, and returned by reference, since DecodingErrors walks the table
  // again for each of its documents.
  static const std::vector<Breaker> rules = {
      {[](Manifest& m) { m.SchemaVersion = 0; }, "schemaVersion is required"},
      {[](Manifest& m) { m.Channel.clear(); }, "channel is required"},
      {[](Manifest& m) { m.Channel.assign(129, 'c'); }, "channel is longer than 128 bytes"},
      {[](Manifest& m) { m.Platform.clear(); }, "platform is required"},
      {[](Manifest& m) { m.Platform.assign(129, 'p'); }, "platform is longer than 128 bytes"},
      {[](Manifest& m) { m.Version.clear(); }, "version is required"},
      {[](Manifest& m) { m.Version.assign(129, '1'); }, "version is longer than 128 bytes"},
      {[](Manifest& m) { m.URL.clear(); }, "url is required"},
      {[](Manifest& m) { m.URL.assign(8193, 'u'); }, "url is longer than 8192 bytes"},
      {[](Manifest& m) { m.SHA256.clear(); }, "sha256 is required"},
      {[](Manifest& m) { m.SHA256.assign(257, 'a'); }, "sha256 is longer than 256 bytes"},
      {[](Manifest& m) { m.Size = 0; }, "size must be positive"},
      {[](Manifest& m) { m.PackageKind.clear(); }, "packageKind is required"},
      {[](Manifest& m) { m.PackageKind = "ZIP"; }, "unsupported packageKind \"ZIP\""},
      {[](Manifest& m) { m.ArtifactType.clear(); }, "artifactType is required"},
      {[](Manifest& m) { m.ArtifactType = "tar"; }, "unsupported artifactType \"tar\""},
      {[](Manifest& m) { m.Signature.assign(1025, 's'); }, "signature is longer than 1024 bytes"},
      {[](Manifest& m) { m.SignatureKey.assign(1025, 'k'); }, "signatureKey is longer than 1024 bytes"},
      {[](Manifest& m) { m.ReleaseNotes.assign(16385, 'n'); }, "releaseNotes is longer than 16384 bytes"},
      {[](Manifest& m) { m.ReleaseNotesURL.assign(8193, 'u'); }, "releaseNotesURL is longer than 8192 bytes"},
      {[](Manifest& m) { m.RolloutPercent = -1; }, "rolloutPercent must be between 0 and 100"},
      {[](Manifest& m) { m.MinimumVersion.assign(129, '0'); }, "minimumVersion is longer than 128 bytes"},
      {[](Manifest& m) { m.MinimumVersion = "1.3"; }, "minimumVersion \"1.3\" is newer than version \"1.2.3\""},
      {[](Manifest& m) { m.DeltasSignature.assign(1025, 'd'); }, "deltasSignature is longer than 1024 bytes"},
      {[](Manifest& m) { m.ManifestSignature.assign(1025, 'm'); }, "manifestSignature is longer than 1024 bytes"},
      {[](Manifest& m) { FirstDelta(m).FromVersion.clear(); }, "deltas[0]: fromVersion is required"},
      {[](Manifest& m) { FirstDelta(m).FromVersion.assign(129, '1'); },
       "deltas[0]: fromVersion is longer than 128 bytes"},
      {[](Manifest& m) { FirstDelta(m).URL.clear(); }, "deltas[0]: url is required"},
      {[](Manifest& m) { FirstDelta(m).URL.assign(8193, 'u'); }, "deltas[0]: url is longer than 8192 bytes"},
      {[](Manifest& m) { FirstDelta(m).SHA256.clear(); }, "deltas[0]: sha256 is required"},
      {[](Manifest& m) { FirstDelta(m).SHA256.assign(257, 'a'); }, "deltas[0]: sha256 is longer than 256 bytes"},
      {[](Manifest& m) { FirstDelta(m).Size = 0; }, "deltas[0]: size must be positive"},
  };
  return rules;
}

// Pins the order of the checks as well as their texts. For the first entry all the rules are
// broken at once and schemaVersion must be reported; for the last entry only the delta size is
// broken.
TEST(ManifestValidate, FirstFailingRuleDecides) {
  const auto& rules = RulesInOrder();
  for (size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE(rules[i].text);
    Manifest m = ValidManifest();
    // Counts down with an unsigned index: the comparison uses j before the decrement and the body
    // sees it after. With 3 rules and i = 1 the body runs for j = 2 and j = 1, then 1 > 1 ends the
    // loop. Testing j >= i in the usual way would never end for i = 0.
    for (size_t j = rules.size(); j-- > i;) rules[j].breakIt(m);
    Error err = m.Validate();
    // ASSERT_TRUE leaves the whole test at the first record that is accepted, so the text below is
    // compared only when there is an error.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), rules[i].text);
  }
}

TEST(ManifestValidate, ErrorTexts) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    // Compared in full, including the quoting of the refused value.
    std::string want;  // empty: valid
  };
  // Covers the edges around each rule. Numbers are tried at both ends of int64_t, so a negative
  // value must count as missing or not positive. The two kind fields are compared exactly: a
  // different letter case or surrounding blanks make the value unsupported. The refused value is
  // quoted with escapes for quotes, backslashes, control characters, non-printable characters and
  // invalid UTF-8 bytes, while a printable letter such as ï stays as it is.
  const Case cases[] = {
      {"negative schemaVersion", [](Manifest& m) { m.SchemaVersion = -1; }, "schemaVersion is required"},
      {"schemaVersion 2", [](Manifest& m) { m.SchemaVersion = 2; }, ""},
      {"largest schemaVersion", [](Manifest& m) { m.SchemaVersion = std::numeric_limits<int64_t>::max(); }, ""},
      {"negative size", [](Manifest& m) { m.Size = -1; }, "size must be positive"},
      {"smallest size", [](Manifest& m) { m.Size = std::numeric_limits<int64_t>::min(); }, "size must be positive"},
      {"size 1", [](Manifest& m) { m.Size = 1; }, ""},
      {"packageKind Zip", [](Manifest& m) { m.PackageKind = "Zip"; }, "unsupported packageKind \"Zip\""},
      {"packageKind with blanks", [](Manifest& m) { m.PackageKind = " zip "; }, "unsupported packageKind \" zip \""},
      {"packageKind blank", [](Manifest& m) { m.PackageKind = " "; }, "unsupported packageKind \" \""},
      {"packageKind quoted", [](Manifest& m) { m.PackageKind = "a\"b\\c\n\x01"; },
       "unsupported packageKind \"a\\\"b\\\\c\\n\\x01\""},
      {"packageKind non-printable", [](Manifest& m) { m.PackageKind = "z\u200bip"; },
       "unsupported packageKind \"z\\u200bip\""},
      {"packageKind non-ASCII letter", [](Manifest& m) { m.PackageKind = "zïp"; }, "unsupported packageKind \"zïp\""},
      {"packageKind invalid UTF-8", [](Manifest& m) { m.PackageKind = "zip\xff"; },
       "unsupported packageKind \"zip\\xff\""},
      {"artifactType ZIP", [](Manifest& m) { m.ArtifactType = "ZIP"; }, "unsupported artifactType \"ZIP\""},
      {"artifactType tab", [](Manifest& m) { m.ArtifactType = "zip\t"; }, "unsupported artifactType \"zip\\t\""},
      // A remote value of any length gives a short error: a prefix, marked as cut.
      {"packageKind 200 KB", [](Manifest& m) { m.PackageKind = std::string(200 * 1024, 'k'); },
       "unsupported packageKind \"" + std::string(64, 'k') + "\"..."},
      {"artifactType 200 KB", [](Manifest& m) { m.ArtifactType = std::string(200 * 1024, 't'); },
       "unsupported artifactType \"" + std::string(64, 't') + "\"..."},
      {"packageKind zip, no artifactType", [](Manifest& m) { m.ArtifactType.clear(); }, "artifactType is required"},
      // Only length zero is empty: white space is a value.
      {"blank text fields",
       [](Manifest& m) {
         // Each of these has a length of at least one byte, the no-break space two in UTF-8, so a
         // check that trimmed the value first would wrongly report it as required.
         m.Channel = " ";
         m.Platform = "\t";
         m.Version = "\n";
         m.URL = " ";
         m.SHA256 = "\u00a0";
       },
       ""},
      {"signature fields do not matter",
       [](Manifest& m) {
         // Validate looks only at the length of these two. A text that is not base64 therefore
         // passes here, and a caller must not read a successful Validate as a verified signature.
         m.Signature = "not base64 at all";
         m.SignatureKey = "?";
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = ValidManifest();
    c.change(m);
    Error err = m.Validate();
    // An empty want selects the accepting branch, so a case that expects an error must never leave
    // its text empty.
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text(), c.want);
    }
  }
}

// Every text of a manifest has a limit, and a text at its limit is accepted.
// A server's 100,000-byte text, in any field, gives a short error that does
// not carry it: that error reaches the status answers an app reads.
TEST(ManifestValidate, EveryTextHasALimitAndItsErrorIsShort) {
  struct Case {
    // Also the start of the expected message, so a delta field carries its index, as in
    // "deltas[1]: url".
    std::string field;
    size_t limit;
    // Returns a reference into the record it is given, so assigning to the result changes the
    // manifest itself. The explicit return type on the lambdas below is needed, because without it
    // they would return a copy.
    std::function<std::string&(Manifest&)> text;
    // Repeated to make the text. The version fields use digits, so that their content still reads
    // as a version and the length is what decides.
    char fill;
  };
  // The delta cases use the second entry, which proves that the index in the message is the real
  // one and not a constant 0. A version of 128 sevens is too large for int64_t and reads as 0, so
  // it does not order equal to the "1.0.0" of the first entry and the duplicate rule stays silent.
  const Case cases[] = {
      {"channel", kMaxNameBytes, [](Manifest& m) -> std::string& { return m.Channel; }, 'c'},
      {"platform", kMaxNameBytes, [](Manifest& m) -> std::string& { return m.Platform; }, 'p'},
      {"version", kMaxVersionBytes, [](Manifest& m) -> std::string& { return m.Version; }, '9'},
      {"url", kMaxURLBytes, [](Manifest& m) -> std::string& { return m.URL; }, 'u'},
      {"sha256", kMaxDigestBytes, [](Manifest& m) -> std::string& { return m.SHA256; }, 'a'},
      {"signature", kMaxSignatureBytes, [](Manifest& m) -> std::string& { return m.Signature; }, 's'},
      {"signatureKey", kMaxSignatureBytes, [](Manifest& m) -> std::string& { return m.SignatureKey; }, 'k'},
      // Zeros order before any release, so only the length can refuse it.
      {"minimumVersion", kMaxVersionBytes, [](Manifest& m) -> std::string& { return m.MinimumVersion; }, '0'},
      {"deltasSignature", kMaxSignatureBytes, [](Manifest& m) -> std::string& { return m.DeltasSignature; }, 'd'},
      {"deltas[1]: fromVersion", kMaxVersionBytes, [](Manifest& m) -> std::string& { return m.Deltas[1].FromVersion; },
       '7'},
      {"deltas[1]: url", kMaxURLBytes, [](Manifest& m) -> std::string& { return m.Deltas[1].URL; }, 'u'},
      {"deltas[1]: sha256", kMaxDigestBytes, [](Manifest& m) -> std::string& { return m.Deltas[1].SHA256; }, 'a'},
  };
  // The table takes both its inputs and its expected messages from these constants, so a changed
  // limit would move both together and go unnoticed. The literal numbers here make such a change
  // fail.
  EXPECT_EQ(kMaxNameBytes, 128u);
  EXPECT_EQ(kMaxVersionBytes, 128u);
  EXPECT_EQ(kMaxURLBytes, 8192u);
  EXPECT_EQ(kMaxDigestBytes, 256u);
  EXPECT_EQ(kMaxSignatureBytes, 1024u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // Tries the last accepted length, the first refused one and one far beyond. For a channel that
    // is 128, 129 and 100000 bytes, and the last two must give the same text, which names the
    // limit and not the actual length.
    for (size_t bytes : {c.limit, c.limit + 1, size_t{100000}}) {
      SCOPED_TRACE(bytes);
      Manifest m = ValidManifest();
      // Two complete entries with different versions, set again for each length because the record
      // is rebuilt each time. Deltas[1] must exist before the accessor below is called.
      m.Deltas = {{"1.0.0", "https://r.example.test/1.delta", "ab", 10},
                  {"1.1.0", "https://r.example.test/2.delta", "cd", 20}};
      // Replaces the whole value, so the final length is exactly the requested one, whatever the
      // base record held.
      c.text(m).assign(bytes, c.fill);
      Error err = m.Validate();
      if (bytes == c.limit) {
        EXPECT_FALSE(err) << err.text();
        continue;
      }
      ASSERT_TRUE(err);
      // The equality also proves that the message does not carry the refused text: for 100000
      // bytes of channel it is still "channel is longer than 128 bytes".
      EXPECT_EQ(err.text(), c.field + " is longer than " + std::to_string(c.limit) + " bytes");
    }
  }
}

// ---- ValidateFor ----

TEST(ManifestValidateFor, ComparesExpectedChannelAndPlatform) {
  // Named objects because the table stores plain pointers into them through c_str(). They must
  // outlive the table, so temporaries in the case list would leave it with dangling pointers.
  const std::string long_channel(200 * 1024, 'c');
  const std::string long_platform(200 * 1024, 'p');
  struct Case {
    const char* channel;   // the manifest's
    const char* platform;  // the manifest's
    // The expected values are the caller's side of the comparison. An empty or all-blank one means
    // that this field is not compared.
    const char* wantChannel;
    const char* wantPlatform;
    std::string want;  // empty: accepted
    // What ValidateFor says where Validate refuses the record first; empty:
    // the same as MatchesTarget.
    std::string wantValidate = "";
  };
  const Case cases[] = {
      {"stable", "darwin-arm64", "stable", "darwin-arm64", ""},
      {"stable", "darwin-arm64", "", "", ""},
      {"stable", "darwin-arm64", " ", "\t\n", ""},
      {"beta", "linux-x64", "\u3000", "", ""},
      {"stable", "darwin-arm64", "beta", "darwin-arm64", "manifest channel \"stable\" does not match \"beta\""},
      {"stable", "darwin-arm64", "Stable", "", "manifest channel \"stable\" does not match \"Stable\""},
      // A blank channel is present, so it passes Validate but matches nothing.
      {" ", "darwin-arm64", "stable", "", "manifest channel \" \" does not match \"stable\""},
      // The expected value is compared as given, blanks and all.
      {"stable", "darwin-arm64", " stable ", "", "manifest channel \"stable\" does not match \" stable \""},
      {" stable ", "darwin-arm64", " stable ", "", ""},
      {"stable", "darwin-arm64", "stable", "darwin-x64",
       "manifest platform \"darwin-arm64\" does not match \"darwin-x64\""},
      {"stable", "darwin-arm64", "", "darwin-arm64\n",
       "manifest platform \"darwin-arm64\" does not match \"darwin-arm64\\n\""},
      // The channel is checked before the platform.
      {"beta", "linux-x64", "stable", "darwin-arm64", "manifest channel \"beta\" does not match \"stable\""},
      // A remote value of any length gives a short error: a prefix, marked as cut.
      // Validate refuses texts that long before any comparison.
      {long_channel.c_str(), "darwin-arm64", "stable", "",
       "manifest channel \"" + std::string(64, 'c') + "\"... does not match \"stable\"",
       "channel is longer than 128 bytes"},
      {"stable", long_platform.c_str(), "", "darwin-arm64",
       "manifest platform \"" + std::string(64, 'p') + "\"... does not match \"darwin-arm64\"",
       "platform is longer than 128 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + "|" + c.platform + "|" + c.wantChannel + "|" + c.wantPlatform);
    Manifest m = ValidManifest();
    m.Channel = c.channel;
    m.Platform = c.platform;
    // MatchesTarget is the comparison alone, which ValidateFor ends with.
    const std::string& validate_want = c.wantValidate.empty() ? c.want : c.wantValidate;
    // Runs both functions on the same record, each with its own expectation. They differ only for
    // the two oversized rows: for 200 KB of channel, ValidateFor stops at the length rule, while
    // MatchesTarget reaches the comparison and quotes 64 bytes of it.
    for (const auto& [err, want] : {std::pair{m.ValidateFor(c.wantChannel, c.wantPlatform), validate_want},
                                    std::pair{m.MatchesTarget(c.wantChannel, c.wantPlatform), c.want}}) {
      if (want.empty()) {
        EXPECT_FALSE(err) << err.text();
      } else {
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text(), want);
      }
    }
  }
}

// The record is wrong in three ways: its artifact type, its channel and its platform. The artifact
// type must be reported, which shows that the comparison starts only after Validate has passed.
TEST(ManifestValidateFor, ValidateDecidesFirst) {
  Manifest m = ValidManifest();
  m.Channel = "beta";
  m.ArtifactType = "tar";
  Error err = m.ValidateFor("stable", "windows");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "unsupported artifactType \"tar\"");
}

// For a record that was validated already: MatchesTarget looks at nothing
// but the channel and the platform.
TEST(ManifestValidateFor, MatchesTargetComparesOnly) {
  Manifest m = ValidManifest();
  m.ArtifactType = "tar";
  // Validate would refuse "tar", but the record is compared with its own channel and platform, so
  // no error may appear.
  EXPECT_FALSE(m.MatchesTarget(m.Channel, m.Platform));
  // The empty platform is skipped, so the channel is the only thing that can differ here.
  EXPECT_EQ(m.MatchesTarget("beta", "").text(), "manifest channel \"stable\" does not match \"beta\"");
}

// ---- Parse ----

using Members = std::vector<std::pair<std::string, std::string>>;  // key, raw JSON value

// The JSON counterpart of the valid record, with a publishing time added. It is a list of pairs
// and not a map, because the tests rely on member order and on adding the same key twice. The
// values are raw JSON, so strings carry their own quotes and a case can put in a value of the
// wrong type.
Members BaseMembers() {
  return {
      {"schemaVersion", "1"},
      {"channel", "\"stable\""},
      {"platform", "\"darwin-arm64\""},
      {"version", "\"1.2.3\""},
      {"publishedAt", "\"2024-05-06T07:08:09.5+02:00\""},
      {"url", "\"https://releases.example.test/desktop/kestrilo-1.2.3.zip\""},
      {"sha256", "\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\""},
      {"size", "104857600"},
      {"packageKind", "\"zip\""},
      {"artifactType", "\"zip\""},
  };
}

// Joins the members as they are, without escaping or checking them. This lets the tests write
// documents that an encoder would refuse, but a key or value that needs escapes must arrive
// already escaped.
std::string Document(const Members& members) {
  std::string out = "{";
  for (const auto& [key, raw] : members) {
    // The string holds just "{" before the first member, so a length above 1 means that something
    // precedes this one and a comma is due. An empty list gives "{}".
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + raw;
  }
  return out + "}";
}

// The base document with `key` set to `raw` (appended when new).
std::string DocumentWith(const std::string& key, const std::string& raw) {
  Members members = BaseMembers();
  bool found = false;
  for (auto& [k, v] : members) {
    // The match is exact on purpose: "Size" does not replace "size" but is appended after it,
    // giving a document with two spellings of one key.
    if (k == key) {
      v = raw;
      found = true;
    }
  }
  if (!found) members.emplace_back(key, raw);
  return Document(members);
}

// Looks at each decoded field separately, where a comparison through the encoder could hide a
// mistake made the same way in both directions.
TEST(ManifestParse, DecodesEveryField) {
  Members members = BaseMembers();
  members.emplace_back("signature", "\"c2lnbmF0dXJl\"");
  members.emplace_back("signatureKey", "\"key-2024\"");
  members.emplace_back("expiresAt", "\"2024-06-06T07:08:09+02:00\"");
  members.emplace_back("manifestSignature", "\"d2hvbGU=\"");
  ParseResult r = Parse(Document(members));
  ASSERT_FALSE(r.error) << r.error.text();
  const Manifest& m = r.manifest;
  EXPECT_EQ(m.SchemaVersion, 1);
  EXPECT_EQ(m.Channel, "stable");
  EXPECT_EQ(m.Platform, "darwin-arm64");
  EXPECT_EQ(m.Version, "1.2.3");
  // The time keeps the offset it was written with, so formatting gives back +02:00 and the half
  // second. Only the conversion on the next line moves it: 07:08:09.5 less two hours is
  // 05:08:09.5Z.
  EXPECT_EQ(m.PublishedAt.Format(), "2024-05-06T07:08:09.5+02:00");
  EXPECT_EQ(m.PublishedAt.UTC().Format(), "2024-05-06T05:08:09.5Z");
  EXPECT_EQ(m.URL, "https://releases.example.test/desktop/kestrilo-1.2.3.zip");
  EXPECT_EQ(m.SHA256, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  EXPECT_EQ(m.Size, 104857600);
  EXPECT_EQ(m.PackageKind, "zip");
  EXPECT_EQ(m.ArtifactType, "zip");
  EXPECT_EQ(m.Signature, "c2lnbmF0dXJl");
  EXPECT_EQ(m.SignatureKey, "key-2024");
  EXPECT_EQ(m.ExpiresAt.UTC().Format(), "2024-06-06T05:08:09Z");
  EXPECT_EQ(m.ManifestSignature, "d2hvbGU=");
}

// Pins the exact keys (decoding alone would hide a key in the wrong case) and
// their order.
TEST(ManifestParse, FieldKeys) {
  Manifest m = ValidManifest();
  m.PublishedAt = Time::FromUnix(1700000000);
  m.Signature = "s";
  m.SignatureKey = "k";
  // The whole text is compared, so it also proves that the optional members left unset, such as
  // expiresAt, deltas and rolloutPercent, do not appear at all, not even as null.
  EXPECT_EQ(json::Encode(m),
            "{\"schemaVersion\":1,\"channel\":\"stable\",\"platform\":\"darwin-arm64\",\"version\":\"1.2.3\","
            "\"publishedAt\":\"2023-11-14T22:13:20Z\","
            "\"url\":\"https://releases.example.test/desktop/kestrilo-1.2.3.zip\","
            "\"sha256\":\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\",\"size\":104857600,"
            "\"packageKind\":\"zip\",\"artifactType\":\"zip\",\"signature\":\"s\",\"signatureKey\":\"k\"}");
  // The two members added from here on were absent from the text above. Each has a fixed place:
  // expiresAt directly after publishedAt, and manifestSignature last of all.
  m.ExpiresAt = Time::FromUnix(1800000000);
  m.ManifestSignature = "w";
  const std::string both = json::Encode(m);
  EXPECT_NE(both.find("\"publishedAt\":\"2023-11-14T22:13:20Z\",\"expiresAt\":\"2027-01-15T08:00:00Z\",\"url\""),
            std::string::npos)
      << both;
  EXPECT_TRUE(both.ends_with(",\"signatureKey\":\"k\",\"manifestSignature\":\"w\"}")) << both;
}

// The release controls: absent they are no value at all (the wire stays as
// it was), present they must make sense, and a present 0 is not "absent".
TEST(ManifestParse, ReleaseControls) {
  struct Case {
    const char* name;
    // Members appended to the base document, in the same form of key and raw JSON value.
    std::vector<std::pair<std::string, std::string>> add;
    std::string error;          // empty: valid
    // The defaults describe a manifest without controls: everyone is served, no minimum applies
    // and nothing is halted. The error cases leave them unused.
    int64_t share = 100;        // RolloutShare when valid
    bool requires_1_2 = false;  // Requires("1.2") when valid
    bool halted = false;        // RolloutHalted when valid
  };
  // Null counts as absent, so the share is 100, while a written 0 gives a share of 0 and a halt.
  // For the minimum, "1.2" orders as 1.2.0 and is below "1.2.1", so Requires("1.2") is true. A
  // minimum equal to the release is allowed, also when it is spelled "v1.2.3"; only a newer one,
  // such as 1.2.4, is refused.
  const Case cases[] = {
      {"absent", {}, "", 100, false},
      {"null", {{"rolloutPercent", "null"}, {"minimumVersion", "null"}}, "", 100, false},
      {"1 percent", {{"rolloutPercent", "1"}}, "", 1, false},
      {"100 percent", {{"rolloutPercent", "100"}}, "", 100, false},
      {"0 percent halts", {{"rolloutPercent", "0"}}, "", 0, false, true},
      {"0 percent with a minimum", {{"rolloutPercent", "0"}, {"minimumVersion", "\"1.2.1\""}}, "", 0, true, true},
      {"101 percent", {{"rolloutPercent", "101"}}, "rolloutPercent must be between 0 and 100"},
      {"negative", {{"rolloutPercent", "-5"}}, "rolloutPercent must be between 0 and 100"},
      {"huge", {{"rolloutPercent", "9223372036854775807"}}, "rolloutPercent must be between 0 and 100"},
      {"minimum below", {{"minimumVersion", "\"1.2.1\""}}, "", 100, true},
      {"minimum equal", {{"minimumVersion", "\"v1.2.3\""}}, "", 100, true},
      {"minimum above", {{"minimumVersion", "\"1.2.4\""}}, "minimumVersion \"1.2.4\" is newer than version \"1.2.3\""},
      {"minimum with NUL", {{"minimumVersion", "\"1.2\\u0000x\""}}, "", 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Members members = BaseMembers();
    for (const auto& [k, v] : c.add) members.emplace_back(k, v);
    ParseResult r = Parse(Document(members));
    if (!c.error.empty()) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error.text(), c.error);
      continue;
    }
    ASSERT_FALSE(r.error) << r.error.text();
    EXPECT_EQ(r.manifest.RolloutShare(), c.share);
    EXPECT_EQ(r.manifest.RolloutHalted(), c.halted);
    EXPECT_EQ(r.manifest.Requires("1.2"), c.requires_1_2);
    // Holds for each accepted case: validation refuses a minimum newer than the release, which is
    // 1.2.3 here, so an installation already at that version cannot be below the minimum.
    EXPECT_FALSE(r.manifest.Requires("1.2.3"));
    // Written back only when present.
    const std::string encoded = json::Encode(r.manifest);
    // Presence is decided by has_value() and not by the number. A test for non-zero would drop a
    // written 0 on encoding, and the halted release would come back as one with a share of 100.
    EXPECT_EQ(encoded.find("rolloutPercent") != std::string::npos, r.manifest.RolloutPercent.has_value());
    EXPECT_EQ(encoded.find("minimumVersion") != std::string::npos, !r.manifest.MinimumVersion.empty());
  }
}

// The release notes are carried as they are, line breaks and all, and
// written back only when present; their limits are exact.
TEST(ManifestParse, ReleaseNotes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> add;
    std::string error;  // empty: valid
    // Both have defaults, so that an error case can end after its message.
    std::string notes = "";
    std::string url = "";
  };
  // Exactly the accepted length; the case past the limit adds one more byte to it.
  const std::string at_limit(16384, 'n');
  // The prefix is 23 bytes long, so 8169 further bytes bring the URL to exactly 8192.
  const std::string long_url = "https://r.example.test/" + std::string(8192 - 23, 'p');
  const Case cases[] = {
      {"absent", {}, "", "", ""},
      {"null", {{"releaseNotes", "null"}, {"releaseNotesURL", "null"}}, "", "", ""},
      {"both",
       {{"releaseNotes", R"("Fixes:\n- the crash at start\n\u00e9t\u00e9")"},
        {"releaseNotesURL", R"("https://r.example.test/notes/1.2.3")"}},
       "",
       "Fixes:\n- the crash at start\n\u00e9t\u00e9",
       "https://r.example.test/notes/1.2.3"},
      {"notes at the limit", {{"releaseNotes", "\"" + at_limit + "\""}}, "", at_limit, ""},
      {"notes past the limit", {{"releaseNotes", "\"" + at_limit + "n\""}}, "releaseNotes is longer than 16384 bytes"},
      {"url at the limit", {{"releaseNotesURL", "\"" + long_url + "\""}}, "", "", long_url},
      {"url past the limit",
       {{"releaseNotesURL", "\"" + long_url + "p\""}},
       "releaseNotesURL is longer than 8192 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Members members = BaseMembers();
    for (const auto& [k, v] : c.add) members.emplace_back(k, v);
    ParseResult r = Parse(Document(members));
    if (!c.error.empty()) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error.text(), c.error);
      continue;
    }
    ASSERT_FALSE(r.error) << r.error.text();
    EXPECT_EQ(r.manifest.ReleaseNotes, c.notes);
    EXPECT_EQ(r.manifest.ReleaseNotesURL, c.url);
    const std::string encoded = json::Encode(r.manifest);
    // The quotes around the key matter: a search for the bare word releaseNotes would also find
    // releaseNotesURL, and the case with only a URL would fail.
    EXPECT_EQ(encoded.find("\"releaseNotes\"") != std::string::npos, !c.notes.empty());
    EXPECT_EQ(encoded.find("\"releaseNotesURL\"") != std::string::npos, !c.url.empty());
    // A second pass through the decoder shows that line breaks and non-ASCII letters survive being
    // written out, and that the longest accepted notes are accepted again.
    ParseResult again = Parse(encoded);
    ASSERT_FALSE(again.error) << again.error.text();
    EXPECT_EQ(again.manifest.ReleaseNotes, c.notes);
  }
}

TEST(ManifestParse, Deltas) {
  // Two complete entries with different sizes and digests, so that swapped entries or mixed-up
  // fields would be noticed.
  const std::string d120 = R"({"fromVersion":"1.2.0","url":"https://r.example.test/d0","sha256":"aa","size":7})";
  const std::string d121 = R"({"fromVersion":"1.2.1","url":"https://r.example.test/d1","sha256":"bb","size":9})";
  struct Case {
    const char* name;
    // Absent and null are separate cases, as the first adds no member and the second adds one with
    // the value null. Both must give an empty list.
    std::string deltas;  // the member's JSON value; empty: absent
    std::string error;   // empty: valid
    size_t count = 0;
  };
  // The duplicate rule compares versions by order and not by text: "v1.2" repeats "1.2.0", since
  // missing fields count as 0. With the versions 2, 1, 1.0, 2.0.0 there are two repeats, at index
  // 2 and at index 3. The error names index 2, the first entry that repeats an earlier one,
  // although the twin of the very first entry comes later.
  const Case cases[] = {
      {"absent", "", "", 0},
      {"null", "null", "", 0},
      {"empty", "[]", "", 0},
      {"two", "[" + d120 + "," + d121 + "]", "", 2},
      {"no fromVersion", R"([{"url":"u","sha256":"s","size":1}])", "deltas[0]: fromVersion is required"},
      {"no url", "[" + d120 + R"(,{"fromVersion":"1.1","sha256":"s","size":1}])", "deltas[1]: url is required"},
      {"no sha256", R"([{"fromVersion":"1.1","url":"u","size":1}])", "deltas[0]: sha256 is required"},
      {"no size", R"([{"fromVersion":"1.1","url":"u","sha256":"s"}])", "deltas[0]: size must be positive"},
      {"negative size", R"([{"fromVersion":"1.1","url":"u","sha256":"s","size":-3}])",
       "deltas[0]: size must be positive"},
      // Versions that order equal are the same version.
      {"listed twice", "[" + d120 + "," + d121 + R"(,{"fromVersion":"v1.2","url":"u","sha256":"s","size":1}])",
       "deltas[2]: fromVersion \"v1.2\" is listed twice"},
      {"the first repeat is named",
       R"([{"fromVersion":"2","url":"u","sha256":"s","size":1},{"fromVersion":"1","url":"u","sha256":"s","size":1},)"
       R"({"fromVersion":"1.0","url":"u","sha256":"s","size":1},{"fromVersion":"2.0.0","url":"u","sha256":"s","size":1}])",
       "deltas[2]: fromVersion \"1.0\" is listed twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Members members = BaseMembers();
    if (!c.deltas.empty()) members.emplace_back("deltas", c.deltas);
    ParseResult r = Parse(Document(members));
    if (!c.error.empty()) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error.text(), c.error);
      continue;
    }
    ASSERT_FALSE(r.error) << r.error.text();
    ASSERT_EQ(r.manifest.Deltas.size(), c.count);
    // Written back only when there are any, and read back the same.
    const std::string encoded = json::Encode(r.manifest);
    EXPECT_EQ(encoded.find("deltas") != std::string::npos, c.count > 0);
    // The encoded text serves as the expected value, so decoding and encoding it again must change
    // nothing, the delta list and its order included.
    EXPECT_EQ(Fields(Parse(encoded).manifest), encoded);
  }
  // The table above checks only the number of entries, so this looks at the decoded fields. The
  // lambda is called on the spot and builds the member list inside the expression.
  ParseResult two = Parse(Document([&] {
    Members m = BaseMembers();
    m.emplace_back("deltas", "[" + d120 + "," + d121 + "]");
    return m;
  }()));
  // Guards the indexing below: with fewer entries the test ends here and does not read past the
  // list.
  ASSERT_EQ(two.manifest.Deltas.size(), 2u);
  const Delta& first = two.manifest.Deltas[0];
  EXPECT_EQ(first.FromVersion, "1.2.0");
  EXPECT_EQ(first.URL, "https://r.example.test/d0");
  EXPECT_EQ(first.SHA256, "aa");
  EXPECT_EQ(first.Size, 7);
  EXPECT_EQ(two.manifest.Deltas[1].FromVersion, "1.2.1");
}

TEST(ManifestParse, KeysMatchRegardlessOfLetterCase) {
  // Each key is spelled differently from the form the encoder writes, in all capitals, all lower
  // case or with a capital first letter. Only keys are matched this loosely: the digest value "AB"
  // must keep its capitals.
  ParseResult r = Parse(
      "{\"SchemaVersion\":3,\"CHANNEL\":\"beta\",\"Platform\":\"linux-x64\",\"VERSION\":\"2.0.0\","
      "\"PUBLISHEDAT\":\"2024-01-02T03:04:05Z\",\"URL\":\"https://h/a.zip\",\"SHA256\":\"AB\",\"Size\":7,"
      "\"packagekind\":\"zip\",\"ARTIFACTTYPE\":\"zip\",\"SIGNATURE\":\"s\",\"signaturekey\":\"k\"}");
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.manifest.SchemaVersion, 3);
  EXPECT_EQ(r.manifest.Channel, "beta");
  EXPECT_EQ(r.manifest.Platform, "linux-x64");
  EXPECT_EQ(r.manifest.Version, "2.0.0");
  EXPECT_EQ(r.manifest.PublishedAt.Format(), "2024-01-02T03:04:05Z");
  EXPECT_EQ(r.manifest.URL, "https://h/a.zip");
  EXPECT_EQ(r.manifest.SHA256, "AB");
  EXPECT_EQ(r.manifest.Size, 7);
  EXPECT_EQ(r.manifest.PackageKind, "zip");
  EXPECT_EQ(r.manifest.ArtifactType, "zip");
  EXPECT_EQ(r.manifest.Signature, "s");
  EXPECT_EQ(r.manifest.SignatureKey, "k");
}

TEST(ManifestParse, LaterDuplicateWins) {
  // After the appends, version occurs three times with the values 1.2.3, 2.0.0 and 3.0.0, and the
  // last one counts although its key is in capitals. packageKind goes from zip to tar and back to
  // zip, so the document is valid only because validation looks at the final record and not at
  // each value as it is read.
  Members members = BaseMembers();
  members.emplace_back("version", "\"2.0.0\"");
  members.emplace_back("VERSION", "\"3.0.0\"");
  members.emplace_back("packageKind", "\"tar\"");
  members.emplace_back("PackageKind", "\"zip\"");
  ParseResult r = Parse(Document(members));
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.manifest.Version, "3.0.0");
  EXPECT_EQ(r.manifest.PackageKind, "zip");
}

// Neither a missing member nor a null is a decoding error. The field keeps its empty value, and
// the validation rule for that field then gives the message.
TEST(ManifestParse, MissingOrNullLeavesTheFieldToValidate) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // Removes the member altogether, since DocumentWith can only replace or append one. A manifest
  // without a publishing time is valid.
  Members noPublished = BaseMembers();
  std::erase_if(noPublished, [](const auto& m) { return m.first == "publishedAt"; });
  const Case cases[] = {
      {"{}", "schemaVersion is required"},
      {" \n{ } \n", "schemaVersion is required"},
      {DocumentWith("schemaVersion", "null"), "schemaVersion is required"},
      {DocumentWith("sha256", "null"), "sha256 is required"},
      {DocumentWith("size", "0"), "size must be positive"},
      {DocumentWith("size", "-5"), "size must be positive"},
      {DocumentWith("artifactType", "null"), "artifactType is required"},
      {DocumentWith("publishedAt", "null"), ""},
      {Document(noPublished), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    ParseResult r = Parse(c.doc);
    if (c.want.empty()) {
      EXPECT_FALSE(r.error) << r.error.text();
      // The accepted cases in this table are those without a publishing time, so the check needs
      // no column of its own. A new valid case that has one would fail here.
      EXPECT_TRUE(r.manifest.PublishedAt.IsZero());
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error.text(), c.want);
    }
  }
}

// A caller gets the decoded record along with a validation error and can still read the other
// fields from it. This differs from a decoding error, after which the record is empty, as
// DecodingErrors checks.
TEST(ManifestParse, ReturnsTheRecordEvenWhenInvalid) {
  ParseResult r = Parse(DocumentWith("packageKind", "\"ZIP\""));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.text(), "unsupported packageKind \"ZIP\"");
  EXPECT_EQ(r.manifest.Version, "1.2.3");
  EXPECT_EQ(r.manifest.PackageKind, "ZIP");
  EXPECT_EQ(r.manifest.Size, 104857600);
}

TEST(ManifestParse, UnknownKeysAndSignaturesChangeNothing) {
  Members extra = BaseMembers();
  extra.emplace_back("signature", "\"MEUCIQDx\"");
  extra.emplace_back("signatureKey", "\"release-key-1\"");
  // Unknown members are skipped whatever their value is: a nested object here, then a number, then
  // a member whose key is the empty string.
  extra.emplace_back("changeLog", "{\"en\":[\"fixes\",1,null,true]}");
  extra.emplace_back("minimumOsVersion", "13.0");
  extra.emplace_back("", "\"\"");
  ParseResult plain = Parse(Document(BaseMembers()));
  ParseResult withExtra = Parse(Document(extra));
  ASSERT_FALSE(plain.error) << plain.error.text();
  ASSERT_FALSE(withExtra.error) << withExtra.error.text();
  // The signatures are known fields and are kept by the decoder, so they are cleared on a copy
  // first. What remains must equal the plain document, which proves that no unknown member reached
  // the record.
  Manifest stripped = withExtra.manifest;
  stripped.Signature.clear();
  stripped.SignatureKey.clear();
  EXPECT_EQ(Fields(stripped), Fields(plain.manifest));
  EXPECT_FALSE(withExtra.manifest.ValidateFor("stable", "darwin-arm64"));
}

TEST(ManifestParse, LargestSizeAndTrailingWhiteSpace) {
  // 9223372036854775807 is the largest int64_t and must arrive without loss, as it could not if it
  // passed through a double. The same digits ending in 8 are refused in DecodingErrors. White
  // space after the closing brace is allowed, in contrast to any other trailing byte.
  ParseResult r = Parse(DocumentWith("size", "9223372036854775807") + " \t\r\n");
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.manifest.Size, std::numeric_limits<int64_t>::max());
}

// Each document would pass validation if the decoder were lenient, so only
// the decoding rules can reject it.
// The limits through the reader, as a server sends it: a 100,000-byte text in
// any text member, publishedAt included, fails with a short error.
TEST(ManifestParse, HugeTextsGiveShortErrors) {
  const std::string huge(100000, 'x');
  // Digits only, so that the text still has the shape of a version and is refused for its length.
  const std::string huge_version(100000, '1');
  // A valid first entry, used to place the oversized URL in the second one and check that the
  // message says deltas[1].
  const std::string delta = R"({"fromVersion":"1.0.0","url":"https://r.example.test/d","sha256":"ab","size":1})";
  struct Case {
    std::string key;
    std::string raw;
    std::string want;
  };
  // Three kinds of answer appear. Fields with a limit name the limit, the two kind fields quote
  // the first 64 bytes of the unsupported value, and times fail in the decoder with a prefix of
  // the same length. For the overlong time, "2024-05-06T07:08:09." takes 20 of the 64 bytes, which
  // leaves 44 fives before the cut.
  const Case cases[] = {
      {"channel", "\"" + huge + "\"", "channel is longer than 128 bytes"},
      {"platform", "\"" + huge + "\"", "platform is longer than 128 bytes"},
      {"version", "\"" + huge_version + "\"", "version is longer than 128 bytes"},
      {"url", "\"https://r.example.test/" + huge + "\"", "url is longer than 8192 bytes"},
      {"sha256", "\"" + huge + "\"", "sha256 is longer than 256 bytes"},
      {"packageKind", "\"" + huge + "\"", "unsupported packageKind \"" + std::string(64, 'x') + "\"..."},
      {"artifactType", "\"" + huge + "\"", "unsupported artifactType \"" + std::string(64, 'x') + "\"..."},
      {"signature", "\"" + huge + "\"", "signature is longer than 1024 bytes"},
      {"signatureKey", "\"" + huge + "\"", "signatureKey is longer than 1024 bytes"},
      {"minimumVersion", "\"" + huge_version + "\"", "minimumVersion is longer than 128 bytes"},
      {"deltasSignature", "\"" + huge + "\"", "deltasSignature is longer than 1024 bytes"},
      {"manifestSignature", "\"" + huge + "\"", "manifestSignature is longer than 1024 bytes"},
      {"expiresAt", "\"" + huge + "\"", "invalid time \"" + std::string(64, 'x') + "\"..."},
      {"deltas", R"([{"fromVersion":")" + huge_version + R"(","url":"u","sha256":"s","size":1}])",
       "deltas[0]: fromVersion is longer than 128 bytes"},
      {"deltas", "[" + delta + R"(,{"fromVersion":"1.1","url":")" + huge + R"(","sha256":"s","size":1}])",
       "deltas[1]: url is longer than 8192 bytes"},
      {"deltas", R"([{"fromVersion":"1.1","url":"u","sha256":")" + huge + R"(","size":1}])",
       "deltas[0]: sha256 is longer than 256 bytes"},
      // Not a time, and a time too long to be one: the reader's error quotes
      // a short prefix.
      {"publishedAt", "\"" + huge + "\"", "invalid time \"" + std::string(64, 'x') + "\"..."},
      {"publishedAt", "\"2024-05-06T07:08:09." + std::string(100000, '5') + "Z\"",
       "invalid time \"2024-05-06T07:08:09." + std::string(44, '5') + "\"..."},
  };
  for (const Case& c : cases) {
    // Traces the expected error and not the document, which would put 100,000 bytes into the
    // output of a failing case.
    SCOPED_TRACE(c.want);
    ParseResult r = Parse(DocumentWith(c.key, c.raw));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error.text(), c.want);
  }
  // A time at the limit is still a time.
  const std::string longest_time = "2024-05-06T07:08:09." + std::string(kMaxTimeTextBytes - 21, '5') + "Z";
  ParseResult r = Parse(DocumentWith("publishedAt", "\"" + longest_time + "\""));
  EXPECT_FALSE(r.error) << r.error.text();
  // The result keeps nine digits of the fraction, which is nanoseconds. Further digits are read
  // but dropped, without an error.
  EXPECT_EQ(r.manifest.PublishedAt.Format(), "2024-05-06T07:08:09.555555555Z");
}

TEST(ManifestParse, DecodingErrors) {
  const std::string valid = Document(BaseMembers());
  // An integer must be written as one: 1.0 and 1e3 are refused although their values are whole.
  // 18446744073709551617 is 2^64 + 1 and would become 1, a plausible size, if it were allowed to
  // wrap. The member "Size" comes after a good "size" and still fails the document. After the
  // closing brace nothing but white space may follow, and the NUL byte is built with an explicit
  // length because a literal would end before it.
  const std::string docs[] = {
      DocumentWith("size", "1.5"),
      DocumentWith("size", "1.0"),
      DocumentWith("size", "1e3"),
      DocumentWith("size", "1E3"),
      DocumentWith("size", "\"1024\""),
      DocumentWith("size", "9223372036854775808"),
      DocumentWith("size", "18446744073709551617"),
      DocumentWith("size", "-9223372036854775809"),
      DocumentWith("size", "true"),
      DocumentWith("size", "[1]"),
      DocumentWith("schemaVersion", "1.5"),
      DocumentWith("schemaVersion", "\"1\""),
      DocumentWith("channel", "5"),
      DocumentWith("channel", "true"),
      DocumentWith("platform", "{}"),
      DocumentWith("version", "1.2"),
      DocumentWith("url", "[\"https://h/a.zip\"]"),
      DocumentWith("publishedAt", "\"yesterday\""),
      DocumentWith("publishedAt", "\"2024-05-06\""),
      DocumentWith("publishedAt", "\"2024-13-06T07:08:09Z\""),
      DocumentWith("publishedAt", "1714972089"),
      DocumentWith("expiresAt", "\"tomorrow\""),
      DocumentWith("expiresAt", "\"2024-05-06\""),
      DocumentWith("expiresAt", "1714972089"),
      DocumentWith("manifestSignature", "5"),
      DocumentWith("signature", "5"),
      DocumentWith("signatureKey", "{\"kid\":\"a\"}"),
      DocumentWith("rolloutPercent", "\"50\""),
      DocumentWith("rolloutPercent", "50.5"),
      DocumentWith("rolloutPercent", "true"),
      DocumentWith("minimumVersion", "2"),
      DocumentWith("deltas", R"({"fromVersion":"1","url":"u","sha256":"s","size":1})"),
      DocumentWith("deltas", R"([{"fromVersion":"1","url":"u","sha256":"s","size":1.5}])"),
      DocumentWith("deltas", R"([{"fromVersion":1,"url":"u","sha256":"s","size":1}])"),
      DocumentWith("deltas", "[5]"),
      DocumentWith("Size", "\"big\""),
      valid + "x",
      valid + "{}",
      valid + ",",
      valid + "\n1",
      valid + std::string(1, '\0'),
      "\xEF\xBB\xBF" + valid,
      valid.substr(0, valid.size() - 1),
      "",
      "   ",
      "{",
      "{\"size\":}",
      "{'size':1}",
      "[" + valid + "]",
      "\"" + valid + "\"",
      "42",
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    ParseResult r = Parse(doc);
    ASSERT_TRUE(r.error);
    // The exact wording of a decoding error is left open here. It must only differ from each
    // validation text, since one of those would mean that the decoder had let the document
    // through.
    for (const Breaker& rule : RulesInOrder()) EXPECT_NE(r.error.text(), rule.text);
    // Nothing decoded before the error may remain. In the cases with a bad size, channel and
    // version come earlier in the document, and yet the record must equal a newly made one.
    EXPECT_EQ(Fields(r.manifest), Fields(Manifest{}));
  }
}

// ---- Version order ----

TEST(ManifestVersion, SplitVersion) {
  // The largest value a field can hold. One more, and the field counts as 0.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string version;
    std::vector<int64_t> want;
  };
  // The rules in their order: trim white space, Unicode space included; remove one lower-case v;
  // split at dot, hyphen and plus; drop empty fields; read each remaining field as a decimal
  // int64_t, or as 0 if it is not entirely ASCII digits or does not fit. So "vv1.2" becomes
  // "v1.2", whose first field is no number, giving {0, 2}. In "v 1.2" the blank after the v is not
  // trimmed again, which also gives 0. Leading zeros do not count towards the size of a number.
  const Case cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"v1.2.3", {1, 2, 3}},
      {"V1.2.3", {0, 2, 3}},
      {"vv1.2", {0, 2}},
      {"v", {}},
      {"v.", {}},
      {" \t1.2.3\n", {1, 2, 3}},
      {" v1.2.3 ", {1, 2, 3}},
      {"v 1.2", {0, 2}},
      {"\u00a01.2\u3000", {1, 2}},
      {"", {}},
      {"   ", {}},
      {".-+", {}},
      {"1..2", {1, 2}},
      {".1-+2+", {1, 2}},
      {"01.2", {1, 2}},
      {"1.2.3-beta", {1, 2, 3, 0}},
      {"1.2.3-rc.1", {1, 2, 3, 0, 1}},
      {"1.2.3+5", {1, 2, 3, 5}},
      {"1.2a.3", {1, 0, 3}},
      {"1_000.2", {0, 2}},
      {"1 .2", {0, 2}},
      {"\xff.7", {0, 7}},
      {"٣.1", {0, 1}},  // only ASCII digits count
      {"9223372036854775807", {kMax}},
      {"9223372036854775808", {0}},
      {"99999999999999999999999.1", {0, 1}},
      {"0000000000000000000000009223372036854775807", {kMax}},
      {"abc", {0}},
      {"0", {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(splitVersion(c.version), c.want);
  }
}

TEST(ManifestVersion, OrderingConsequences) {
  struct Case {
    const char* a;
    const char* b;
    // Exactly -1, 0 or 1, as the test compares for equality and negates the value for the swapped
    // pair.
    int want;  // compareVersions(a, b)
  };
  // Follows from splitting and padding with zeros. "1.2.3-beta" is {1, 2, 3, 0} and equals 1.2.3,
  // while "1.2.3-rc.1" is {1, 2, 3, 0, 1} and orders after it. "V1.2.3" starts with 0 and is below
  // 1.0.0. A number that does not fit also reads as 0, so 9223372036854775808 is below 1.
  const Case cases[] = {
      {"v1.2.3", "1.2.3", 0},
      {" 1.2.3 ", "1.2.3", 0},
      {"1.2", "1.2.0", 0},
      {"1.2", "1.2.0.0", 0},
      {"1.10.0", "1.9.9", 1},
      {"01.2", "1.2", 0},
      {"1..2", "1.2", 0},
      {"1.2.3-beta", "1.2.3", 0},
      {"1.2.3-rc.1", "1.2.3", 1},
      {"1.2.3+5", "1.2.3", 1},
      {"V1.2.3", "1.0.0", -1},
      {"", "abc", 0},
      {"", "0", 0},
      {"abc", "0", 0},
      {"1.2.4", "1.2.3", 1},
      {"1.2.3", "", 1},
      {"2", "1.99.99", 1},
      {"1.2.3.1", "1.2.3", 1},
      {"9223372036854775807", "9223372036854775806", 1},
      {"9223372036854775808", "1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.want);
    // Swapping the arguments must flip the sign, and an equal pair must stay 0, since a sort or a
    // duplicate check cannot work with an order that depends on which side comes first.
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want);
    // The first argument is the offered version and the second the installed one. Equal versions
    // give false in both directions.
    EXPECT_EQ(IsUpdateAvailable(c.a, c.b), c.want > 0);
    EXPECT_EQ(IsUpdateAvailable(c.b, c.a), c.want < 0);
  }
}

TEST(ManifestVersion, IsUpdateAvailable) {
  // The offered text differs from the installed one but orders equal to it, so it is not an
  // update.
  EXPECT_FALSE(IsUpdateAvailable("1.2.3-beta", "1.2.3"));
  EXPECT_TRUE(IsUpdateAvailable("1.2.4", "1.2.3"));
  // An empty installed version has no fields and counts as all zeros, so a release with any field
  // above 0 is an update to it. Two empty versions are equal.
  EXPECT_TRUE(IsUpdateAvailable("1.2.3", ""));
  EXPECT_FALSE(IsUpdateAvailable("", ""));
  EXPECT_FALSE(IsUpdateAvailable("1.2.3", "1.2.3"));
}

// compareVersions walks the fields without building the lists; it must agree
// with comparing splitVersion's lists padded with zeros.
TEST(ManifestVersion, CompareAgreesWithSplit) {
  const std::vector<std::string> versions = {
      "",
      "0",
      "v",
      "1",
      "1.0",
      "1.0.0.0.0",
      "v1.2.3",
      "V1.2.3",
      "1.2.3-beta",
      "1.2.3-rc.1",
      "1.2.3-rc.2",
      "1.2.3+5",
      "1.10",
      "1.9.9",
      "2",
      "01.02.03",
      "9223372036854775807",
      "9223372036854775808",
      "-1",
      "1.-2",
      " 1.2 ",
      "x.1",
      "1.x",
      "0.0.1",
      "0.0.0.1",
  };
  // The plain definition of the order, built on splitVersion, which has its own test above. If the
  // rules for splitting change, both the walk in compareVersions and splitVersion have to follow.
  auto reference = [](const std::string& a, const std::string& b) {
    std::vector<int64_t> x = splitVersion(a);
    std::vector<int64_t> y = splitVersion(b);
    // Runs to the longer list and takes 0 for a missing field: {1} against {1, 0} stays equal to
    // the end, while {0} against {0, 0, 0, 1} is decided at the fourth field.
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
      int64_t p = i < x.size() ? x[i] : 0;
      int64_t q = i < y.size() ? y[i] : 0;
      if (p != q) return p > q ? 1 : -1;
    }
    return 0;
  };
  // Takes the full square of the list, so each pair is compared in both orders and each version
  // also with itself.
  for (const std::string& a : versions) {
    for (const std::string& b : versions) {
      SCOPED_TRACE("\"" + a + "\" vs \"" + b + "\"");
      EXPECT_EQ(compareVersions(a, b), reference(a, b));
    }
  }
}

}  // namespace
}  // namespace kestrilo::manifest
