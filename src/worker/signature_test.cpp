// Release signatures: the signed message, and every way a manifest's
// signature can fail against the trusted keys.
#include "worker/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/context.h"
#include "update/service.h"

namespace kestrilo::worker {
namespace {

// A fresh Ed25519 key pair, made in the test.
class TestKey {
 public:
  // The two null arguments select libcrypto's default context and no property query. The key
  // belongs to this object until the destructor frees it.
  TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~TestKey() { EVP_PKEY_free(key_); }
  // A copy would hold the same pointer, and the two destructors would free one key twice.
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  // Gives the key in the form that `trusted_keys` and `SignatureKey` use, so the result can go
  // straight into either.
  std::string Public() const {
    unsigned char raw[32];
    // Goes in as the room in the buffer and comes back as the number of bytes written, which is
    // what gets encoded.
    size_t len = sizeof raw;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_, raw, &len), 1);
    return base64::Encode(std::string_view(reinterpret_cast<const char*>(raw), len));
  }
  // The counterpart of verifyEd25519: a null digest and a single one-shot call, as Ed25519
  // demands. The 64 raw bytes are returned as base64, ready for a manifest's signature field.
  std::string Sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = sizeof sig;
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    EVP_MD_CTX_free(ctx);
    return base64::Encode(std::string_view(reinterpret_cast<const char*>(sig), len));
  }
  // `m` signed by this key, naming it, its deltas too when it lists any, and
  // whole.
  manifest::Manifest Signed(manifest::Manifest m) const {
    Result<std::string> message = SignedMessage(m);
    EXPECT_TRUE(message);
    // If the message could not be built, the expectation above has already failed the test; the
    // empty fallback only lets the function run to its end.
    m.Signature = Sign(message.value_or(""));
    // May be set after the first signature is made, since none of the three forms contains the
    // key.
    m.SignatureKey = Public();
    // A manifest without deltas keeps its `DeltasSignature` as it was, so for a plain Release() it
    // stays empty and the deltas check reports it as missing.
    if (!m.Deltas.empty()) {
      Result<std::string> deltas = DeltasSignedMessage(m);
      EXPECT_TRUE(deltas);
      m.DeltasSignature = Sign(deltas.value_or(""));
    }
    // The third form leaves out the signatures, so it makes no difference that two of them may
    // already be filled in by now.
    Result<std::string> whole = ManifestSignedMessage(m);
    EXPECT_TRUE(whole);
    m.ManifestSignature = Sign(whole.value_or(""));
    return m;
  }

 private:
  EVP_PKEY* key_;
};

// The common starting point: unsigned, without dates, rollout, minimum version, notes or deltas.
// Tests set what they need on their own copy, and several expected texts spell out these values,
// so a change here has to be made there too.
manifest::Manifest Release() {
  manifest::Manifest m;
  m.SchemaVersion = 1;
  m.Channel = "stable";
  m.Platform = "darwin-arm64";
  m.Version = "1.2.3";
  m.URL = "http://127.0.0.1:1/kestrilo-1.2.3-darwin-arm64.zip";
  m.SHA256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  m.Size = 4096;
  m.PackageKind = "zip";
  m.ArtifactType = "zip";
  return m;
}

TEST(SignedMessage, IsTheFixedTextOfTheFiveFields) {
  manifest::Manifest m = Release();
  // Upper case, a blank in front and a tab behind: the expected line shows the digest trimmed and
  // in lower case.
  m.SHA256 = " 9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08\t";
  Result<std::string> message = SignedMessage(m);
  ASSERT_TRUE(message);
  // Compared byte for byte, down to the line feed after the last field, because a signature covers
  // precisely these bytes.
  EXPECT_EQ(*message,
            "kestrilo-release-signature-v1\n"
            "channel=stable\n"
            "platform=darwin-arm64\n"
            "version=1.2.3\n"
            "sha256=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n"
            "size=4096\n");
}

// The deltas' message is the second form: the first form's fields under its
// own header, then each delta's version, digest and size. The first form
// ignores the deltas.
TEST(SignedMessage, DeltasAreTheSecondFormAndTheFirstIgnoresThem) {
  manifest::Manifest m = Release();
  // The initialisers run version, URL, digest, size. The second form has no line for the URL, so
  // neither "d1" nor "d2" turns up in the expected text, and " AB12\t" comes out as "ab12".
  m.Deltas = {{"1.2.1", "http://127.0.0.1:1/d1", " AB12\t", 300}, {"1.2.2", "http://127.0.0.1:1/d2", "cd34", 7}};
  Result<std::string> message = DeltasSignedMessage(m);
  ASSERT_TRUE(message);
  EXPECT_EQ(*message,
            "kestrilo-release-signature-v2\n"
            "channel=stable\n"
            "platform=darwin-arm64\n"
            "version=1.2.3\n"
            "sha256=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n"
            "size=4096\n"
            "delta-from=1.2.1\n"
            "delta-sha256=ab12\n"
            "delta-size=300\n"
            "delta-from=1.2.2\n"
            "delta-sha256=cd34\n"
            "delta-size=7\n");
  // The fallbacks differ on purpose: if both calls failed, "" and "?" would still be unequal and
  // the test would not pass by accident.
  EXPECT_EQ(SignedMessage(m).value_or(""), SignedMessage(Release()).value_or("?"));
  EXPECT_TRUE(SignedMessage(m).value_or("").starts_with("kestrilo-release-signature-v1\n"));
}

TEST(SignedMessage, RefusesAFieldHoldingALineBreak) {
  const struct {
    // A pointer to member lets each row of the table name the field it spoils.
    std::string manifest::Manifest::* field;
    std::string value;
    std::string error;
  } cases[] = {
      {&manifest::Manifest::Version, "1.2.3\nsize=1", "release field version holds a line break"},
      {&manifest::Manifest::Channel, "stable\r", "release field channel holds a line break"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    manifest::Manifest m = Release();
    // The dot binds tighter than ".*", so this reads c.field first and then applies it to `m`.
    m.*c.field = c.value;
    Result<std::string> message = SignedMessage(m);
    // Has to be an ASSERT, because the next line reads the error, which exists only on failure.
    // The streamed text is evaluated only when the assertion fails, so reading *message there is
    // in order.
    ASSERT_FALSE(message.has_value()) << "signed as " << *message;
    EXPECT_EQ(message.error().text(), c.error);
  }
}

TEST(VerifyReleaseSignature, AcceptsOnlyAValidSignatureByATrustedKey) {
  TestKey trusted, other;
  // The trusted key comes second, so acceptance also shows that the search goes past the first
  // entry.
  const std::vector<std::string> keys = {other.Public(), trusted.Public()};
  const manifest::Manifest good = trusted.Signed(Release());
  // An Error is true when it holds a failure, so EXPECT_FALSE here means that the signature
  // verified.
  EXPECT_FALSE(VerifyReleaseSignature(good, keys));
  // Letter case and blanks in the digest do not change what was signed.
  manifest::Manifest spelled = good;
  spelled.SHA256 = " " + ascii::ToLower(good.SHA256) + " ";
  EXPECT_FALSE(VerifyReleaseSignature(spelled, keys));

  // Each case makes one change to a fresh copy of the good manifest and names the whole error text
  // expected.
  struct Case {
    std::string name;
    std::function<void(manifest::Manifest&)> change;
    std::string error;
  };
  const std::string mismatch = "release signature does not match";
  // The row with "short" is proper base64 for five bytes, so it passes decoding and is stopped by
  // the length check, giving a mismatch. The row with a blank keeps the signature's length and
  // replaces its first character, so it fails earlier, in decoding.
  const std::vector<Case> cases = {
      {"channel tampered", [](auto& m) { m.Channel = "beta"; }, mismatch},
      {"platform tampered", [](auto& m) { m.Platform = "linux-x64"; }, mismatch},
      {"version tampered", [](auto& m) { m.Version = "1.2.4"; }, mismatch},
      {"sha256 tampered", [](auto& m) { m.SHA256[0] = '0'; }, mismatch},
      {"size tampered", [](auto& m) { m.Size = 4097; }, mismatch},
      {"signed by another key, naming the trusted one",
       [&](auto& m) { m.Signature = other.Signed(Release()).Signature; }, mismatch},
      {"signature of the wrong length", [](auto& m) { m.Signature = base64::Encode("short"); }, mismatch},
      {"signed by an untrusted key",
       [](auto& m) {
         // This key is in no trusted list. The signature itself is valid, so the refusal rests on
         // the key alone.
         TestKey stranger;
         m = stranger.Signed(Release());
       },
       "release signature key \"%KEY%\" is not trusted"},
      {"no signature", [](auto& m) { m.Signature.clear(); }, "release signature is missing"},
      {"no key", [](auto& m) { m.SignatureKey.clear(); }, "release signature is missing"},
      {"malformed base64", [](auto& m) { m.Signature = "not base64!"; }, "release signature is not valid base64"},
      {"base64 with a blank", [](auto& m) { m.Signature = " " + m.Signature.substr(1); },
       "release signature is not valid base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manifest::Manifest m = good;
    c.change(m);
    std::string want = c.error;
    // The key is generated on each run, so the table holds a five-character placeholder, filled in
    // here from the changed manifest. A 32-byte key is 44 characters of base64, and the error is
    // expected to quote it uncut.
    if (size_t at = want.find("%KEY%"); at != std::string::npos) want.replace(at, 5, m.SignatureKey);
    Error err = VerifyReleaseSignature(m, keys);
    EXPECT_EQ(err.text(), want);
    // Without trusted keys nothing is checked.
    EXPECT_FALSE(VerifyReleaseSignature(m, {}));
  }
  // Checks the identity of the error and not just its text: the added verification code must not
  // keep Is from recognising it.
  EXPECT_TRUE(Is(VerifyReleaseSignature(Release(), keys), ErrSignatureMissing));
}

TEST(SignedMessage, RefusesADeltaFieldHoldingALineBreak) {
  const struct {
    manifest::Delta delta;
    std::string error;
  } cases[] = {
      {{"1.2.1\ndelta-size=1", "u", "ab", 1}, "release field deltas[1].fromVersion holds a line break"},
      {{"1.2.1", "u", "ab\rcd", 1}, "release field deltas[1].sha256 holds a line break"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    manifest::Manifest m = Release();
    // The spoiled delta follows a good one, so the index 1 in the expected error shows that the
    // position is counted from zero and is not a constant.
    m.Deltas = {{"1.0.0", "u", "ef", 2}, c.delta};
    Result<std::string> message = DeltasSignedMessage(m);
    ASSERT_FALSE(message.has_value()) << "signed as " << *message;
    EXPECT_EQ(message.error().text(), c.error);
  }
}

// The archive's signature stays what it always was: a manifest that gains
// deltas, or loses them, still verifies, so launchers that know nothing of
// deltas take such a manifest. The deltas' signature covers each delta's
// version, digest and size, and which deltas are listed. A URL is covered by
// neither: the digest decides what is installed.
TEST(VerifyReleaseSignature, TheArchiveAndTheDeltasAreSignedApart) {
  TestKey trusted;
  const std::vector<std::string> keys = {trusted.Public()};
  manifest::Manifest withDeltas = Release();
  withDeltas.Deltas = {{"1.2.1", "http://127.0.0.1:1/d1", "ab12", 300}, {"1.2.2", "http://127.0.0.1:1/d2", "cd34", 7}};
  const manifest::Manifest good = trusted.Signed(withDeltas);
  EXPECT_FALSE(VerifyReleaseSignature(good, keys));
  EXPECT_FALSE(VerifyDeltasSignature(good, keys));
  // `withDeltas` carries no signature whatever, yet passes, because an empty list of keys ends the
  // check before any field is read.
  EXPECT_FALSE(VerifyDeltasSignature(withDeltas, {}));

  struct Case {
    std::string name;
    std::function<void(manifest::Manifest&)> change;
    std::string archive;  // VerifyReleaseSignature's error; empty: verifies
    std::string deltas;   // VerifyDeltasSignature's
  };
  const std::string archive_bad = "release signature does not match";
  const std::string deltas_bad = "release deltas signature does not match";
  // The third column is the archive's result and the fourth the deltas'. Changes to the list leave
  // the archive's empty, while a changed archive digest breaks both, since the second form repeats
  // the five archive fields. "CD34" still verifies because digests are put in lower case before
  // the check.
  const std::vector<Case> cases = {
      {"delta url moved", [](auto& m) { m.Deltas[0].URL = "http://127.0.0.1:2/elsewhere"; }, "", ""},
      {"delta digest in upper case", [](auto& m) { m.Deltas[1].SHA256 = "CD34"; }, "", ""},
      {"delta version tampered", [](auto& m) { m.Deltas[0].FromVersion = "1.2.0"; }, "", deltas_bad},
      {"delta digest tampered", [](auto& m) { m.Deltas[1].SHA256 = "cd35"; }, "", deltas_bad},
      {"delta size tampered", [](auto& m) { m.Deltas[1].Size = 8; }, "", deltas_bad},
      {"deltas reordered", [](auto& m) { std::swap(m.Deltas[0], m.Deltas[1]); }, "", deltas_bad},
      {"a delta dropped", [](auto& m) { m.Deltas.pop_back(); }, "", deltas_bad},
      {"a delta added", [](auto& m) { m.Deltas.push_back({"1.1.0", "u", "ef", 1}); }, "", deltas_bad},
      {"deltas stripped", [](auto& m) { m.Deltas.clear(); }, "", deltas_bad},
      {"deltas signature dropped", [](auto& m) { m.DeltasSignature.clear(); }, "",
       "release deltas signature is missing"},
      {"deltas signature not base64", [](auto& m) { m.DeltasSignature = "%%"; }, "",
       "release deltas signature is not valid base64"},
      // The archive's signature in the deltas' place: each signs its own form.
      {"signatures swapped", [](auto& m) { std::swap(m.Signature, m.DeltasSignature); }, archive_bad, deltas_bad},
      {"archive digest tampered", [](auto& m) { m.SHA256[0] = '0'; }, archive_bad, deltas_bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manifest::Manifest m = good;
    c.change(m);
    // A success has an empty text, so one comparison covers both the accepted and the refused
    // cases.
    EXPECT_EQ(VerifyReleaseSignature(m, keys).text(), c.archive);
    EXPECT_EQ(VerifyDeltasSignature(m, keys).text(), c.deltas);
  }
  // A signature made before deltas existed verifies as it did; deltas added
  // to that manifest are not signed.
  manifest::Manifest grown = trusted.Signed(Release());
  // Added after signing: Signed saw no deltas and made no signature for them, hence "is missing"
  // below and not a mismatch.
  grown.Deltas = withDeltas.Deltas;
  EXPECT_FALSE(VerifyReleaseSignature(grown, keys));
  EXPECT_EQ(VerifyDeltasSignature(grown, keys).text(), "release deltas signature is missing");
}

// The third form: every field but the signatures, each on its line whether
// set or not, times in UTC, then four lines per delta.
TEST(SignedMessage, TheWholeManifestIsTheThirdForm) {
  manifest::Manifest m = Release();
  // Nothing optional is set yet, so this shows that an absent field keeps its line, with nothing
  // after the "=".
  Result<std::string> bare = ManifestSignedMessage(m);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare,
            "kestrilo-release-signature-v3\n"
            "schemaVersion=1\n"
            "channel=stable\n"
            "platform=darwin-arm64\n"
            "version=1.2.3\n"
            "publishedAt=\n"
            "expiresAt=\n"
            "url=http://127.0.0.1:1/kestrilo-1.2.3-darwin-arm64.zip\n"
            "sha256=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n"
            "size=4096\n"
            "packageKind=zip\n"
            "artifactType=zip\n"
            "rolloutPercent=\n"
            "minimumVersion=\n"
            "releaseNotes-sha256=\n"
            "releaseNotesURL=\n");
  m.SHA256 = " 9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08\t";
  // 07:08:09.50 at two hours ahead of UTC is 05:08:09.5Z: the offset is taken off and the trailing
  // zero dropped. Should parsing fail, the zero time would give an empty line and the comparison
  // would catch it.
  m.PublishedAt = Time::Parse("2024-05-06T07:08:09.50+02:00").value_or(Time());
  // This count of seconds is noon UTC on 11 June 2024, and the expected line has no fraction.
  m.ExpiresAt = Time::FromUnix(1718107200);
  m.RolloutPercent = 25;
  m.MinimumVersion = "1.0.0";
  // The SHA-256 of "test" is the same digest that Release() carries, so the expected text shows it
  // twice: once as the manifest's own value, put in lower case, and once computed from the notes.
  m.ReleaseNotes = "test";
  m.ReleaseNotesURL = "https://127.0.0.1:1/notes";
  m.Deltas = {{"1.2.1", "http://127.0.0.1:1/d1", " AB12\t", 300}};
  // Set so that the comparison would fail if a signature ever found its way into the signed text.
  m.Signature = "a";
  m.DeltasSignature = "b";
  m.ManifestSignature = "c";
  Result<std::string> full = ManifestSignedMessage(m);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full,
            "kestrilo-release-signature-v3\n"
            "schemaVersion=1\n"
            "channel=stable\n"
            "platform=darwin-arm64\n"
            "version=1.2.3\n"
            "publishedAt=2024-05-06T05:08:09.5Z\n"
            "expiresAt=2024-06-11T12:00:00Z\n"
            "url=http://127.0.0.1:1/kestrilo-1.2.3-darwin-arm64.zip\n"
            "sha256=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n"
            "size=4096\n"
            "packageKind=zip\n"
            "artifactType=zip\n"
            "rolloutPercent=25\n"
            "minimumVersion=1.0.0\n"
            "releaseNotes-sha256=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n"
            "releaseNotesURL=https://127.0.0.1:1/notes\n"
            "delta-from=1.2.1\n"
            "delta-url=http://127.0.0.1:1/d1\n"
            "delta-sha256=ab12\n"
            "delta-size=300\n");
  // The first two forms are what they were.
  EXPECT_EQ(SignedMessage(m).value_or(""), SignedMessage(Release()).value_or("?"));

  // Covers fields that the first two forms leave out, the delta's URL among them; here that URL
  // has a line of its own and so must be free of line breaks.
  const struct {
    std::function<void(manifest::Manifest&)> change;
    std::string error;
  } broken[] = {
      {[](auto& b) { b.URL += "\n"; }, "release field url holds a line break"},
      {[](auto& b) { b.MinimumVersion = "1\r"; }, "release field minimumVersion holds a line break"},
      {[](auto& b) { b.ReleaseNotesURL = "https://a/\n"; }, "release field releaseNotesURL holds a line break"},
      {[](auto& b) { b.Deltas[0].URL = "u\nv"; }, "release field deltas[0].url holds a line break"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.error);
    // A new copy for each row, so that only one field is broken at a time and the error can name
    // no other.
    manifest::Manifest b = m;
    c.change(b);
    Result<std::string> message = ManifestSignedMessage(b);
    ASSERT_FALSE(message.has_value()) << "signed as " << *message;
    EXPECT_EQ(message.error().text(), c.error);
  }
}

// Whatever changes in a manifest after signing breaks its manifest
// signature, the release controls and the dates included, which the first
// form leaves out: the first form still verifies (launchers built before the
// third form keep taking the manifest), and a launcher that knows the third
// form refuses it.
TEST(VerifyManifestSignature, CoversEveryFieldButTheSignatures) {
  TestKey trusted, other;
  const std::vector<std::string> keys = {trusted.Public()};
  manifest::Manifest full = Release();
  full.PublishedAt = Time::FromUnix(1718000000);
  full.ExpiresAt = Time::FromUnix(1718107200);
  full.RolloutPercent = 10;
  full.MinimumVersion = "1.0.0";
  // Line breaks are allowed in the notes, because only their digest goes into the signed text;
  // Signed would fail its expectations otherwise.
  full.ReleaseNotes = "Fixes:\n- the crash at start\r\n";
  full.ReleaseNotesURL = "https://127.0.0.1:1/notes/1.2.3";
  full.Deltas = {{"1.2.1", "http://127.0.0.1:1/d1", "ab12", 300}};
  const manifest::Manifest good = trusted.Signed(full);
  EXPECT_FALSE(VerifyManifestSignature(good, keys));
  manifest::Manifest spelled = good;
  spelled.SHA256 = " 9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08 ";
  // The signed time, 1718000000, is 06:13:20 UTC, and 08:13:20 at +02:00 is the same instant, so
  // the signed line does not change.
  spelled.PublishedAt = Time::Parse("2024-06-10T08:13:20+02:00").value_or(Time());
  EXPECT_FALSE(VerifyManifestSignature(spelled, keys)) << "the same instant and digest, written otherwise";

  struct Case {
    std::string name;
    std::function<void(manifest::Manifest&)> change;
    std::string error;
    // Whether VerifyReleaseSignature still accepts the changed manifest. It is false only in rows
    // that alter one of the five archive fields or the named key.
    bool first_form_holds = true;
  };
  const std::string mismatch = "release manifest signature does not match";
  // Unlike the digests, "ZIP" for "zip" counts as a change, since that field is signed as written.
  // In the row signed by another key, only the signature is taken over: it is a genuine one of the
  // same text, but `SignatureKey` still names the trusted key, so it does not match.
  const std::vector<Case> cases = {
      {"schemaVersion", [](auto& m) { m.SchemaVersion = 2; }, mismatch},
      {"channel", [](auto& m) { m.Channel = "beta"; }, mismatch, false},
      {"platform", [](auto& m) { m.Platform = "linux-x64"; }, mismatch, false},
      {"version", [](auto& m) { m.Version = "1.2.4"; }, mismatch, false},
      {"publishedAt", [](auto& m) { m.PublishedAt = Time::FromUnix(1718000001); }, mismatch},
      {"publishedAt dropped", [](auto& m) { m.PublishedAt = Time(); }, mismatch},
      {"expiresAt", [](auto& m) { m.ExpiresAt = m.ExpiresAt + std::chrono::hours(24 * 365); }, mismatch},
      {"expiresAt dropped", [](auto& m) { m.ExpiresAt = Time(); }, mismatch},
      {"url", [](auto& m) { m.URL = "http://127.0.0.1:2/kestrilo-1.2.3-darwin-arm64.zip"; }, mismatch},
      {"sha256", [](auto& m) { m.SHA256[0] = '0'; }, mismatch, false},
      {"size", [](auto& m) { m.Size = 4097; }, mismatch, false},
      {"packageKind", [](auto& m) { m.PackageKind = "ZIP"; }, mismatch},
      {"artifactType", [](auto& m) { m.ArtifactType = "tar"; }, mismatch},
      {"rolloutPercent", [](auto& m) { m.RolloutPercent = 100; }, mismatch},
      {"rolloutPercent dropped", [](auto& m) { m.RolloutPercent.reset(); }, mismatch},
      {"minimumVersion", [](auto& m) { m.MinimumVersion = "1.2.3"; }, mismatch},
      {"minimumVersion dropped", [](auto& m) { m.MinimumVersion.clear(); }, mismatch},
      {"releaseNotes", [](auto& m) { m.ReleaseNotes.back() = ' '; }, mismatch},
      {"releaseNotes dropped", [](auto& m) { m.ReleaseNotes.clear(); }, mismatch},
      {"releaseNotesURL", [](auto& m) { m.ReleaseNotesURL = "https://127.0.0.1:2/notes/1.2.3"; }, mismatch},
      {"releaseNotesURL dropped", [](auto& m) { m.ReleaseNotesURL.clear(); }, mismatch},
      {"delta fromVersion", [](auto& m) { m.Deltas[0].FromVersion = "1.2.0"; }, mismatch},
      {"delta url", [](auto& m) { m.Deltas[0].URL = "http://127.0.0.1:2/d1"; }, mismatch},
      {"delta sha256", [](auto& m) { m.Deltas[0].SHA256 = "ab13"; }, mismatch},
      {"delta size", [](auto& m) { m.Deltas[0].Size = 301; }, mismatch},
      {"delta added", [](auto& m) { m.Deltas.push_back({"1.1.0", "u", "ef", 1}); }, mismatch},
      {"deltas dropped", [](auto& m) { m.Deltas.clear(); }, mismatch},
      {"first form's signature in its place", [](auto& m) { m.ManifestSignature = m.Signature; }, mismatch},
      {"signed by another key, naming the trusted one",
       [&](auto& m) { m.ManifestSignature = other.Signed(m).ManifestSignature; }, mismatch},
      {"no manifest signature", [](auto& m) { m.ManifestSignature.clear(); }, "release manifest signature is missing"},
      {"no key", [](auto& m) { m.SignatureKey.clear(); }, "release manifest signature is missing", false},
      {"malformed base64", [](auto& m) { m.ManifestSignature = "not base64!"; },
       "release manifest signature is not valid base64"},
      {"signed whole by an untrusted key", [&](auto& m) { m = other.Signed(m); },
       "release signature key \"%KEY%\" is not trusted", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manifest::Manifest m = good;
    c.change(m);
    std::string want = c.error;
    if (size_t at = want.find("%KEY%"); at != std::string::npos) want.replace(at, 5, m.SignatureKey);
    Error err = VerifyManifestSignature(m, keys);
    EXPECT_EQ(err.text(), want);
    // Holds for each row, whether the signature is missing, malformed, from an untrusted key or
    // wrong, so a caller can go by the code without reading the text.
    EXPECT_EQ(err.code(), ErrorCode::kVerification);
    // The negation turns "no error" into true, to compare with the column.
    EXPECT_EQ(!VerifyReleaseSignature(m, keys), c.first_form_holds);
    // The same broken manifest passes once no keys are trusted.
    EXPECT_FALSE(VerifyManifestSignature(m, {}));
  }
  // A manifest signed before the third form existed verifies in the first
  // form and, here, not at all.
  manifest::Manifest old = good;
  // The other signatures and the key stay in place, so the two results below differ through this
  // field alone.
  old.ManifestSignature.clear();
  EXPECT_FALSE(VerifyReleaseSignature(old, keys));
  EXPECT_EQ(VerifyManifestSignature(old, keys).text(), "release manifest signature is missing");
}

// With trusted keys, a release that is not properly signed is refused before
// anything is fetched or written, and the service reports why.
TEST(VerifyReleaseSignature, ServiceRefusesToStageAnUnsignedRelease) {
  TestKey trusted;
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrilo-sig-XXXXXX").string();
  // mkdtemp replaces the six X in place, which is why it gets the writable buffer; from here on
  // `tmpl` is the path of the new, empty directory.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  update::Config config;
  config.AppRoot = tmpl;
  // A non-empty list is what switches the signature checks on; the manifest passed below is
  // Release() as it stands, unsigned.
  config.TrustedKeys = {trusted.Public()};
  std::shared_ptr<update::Service> service = update::NewService(config);
  Result<std::string> staged = service->DownloadAndStage(Context::Background(), Release());
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text(), "release signature is missing");
  // The refusal has to show in the service's state as well as in the returned error, with the same
  // text in both.
  EXPECT_EQ(service->State().state, update::kStateError);
  EXPECT_EQ(service->State().lastError, "release signature is missing");
  // The directory is the service's `AppRoot`, so finding it still empty shows that the refusal
  // came before anything was written there. This must run before the directory is removed.
  EXPECT_TRUE(std::filesystem::is_empty(tmpl));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace kestrilo::worker
