// The release manifest as the release server sends it: decoding, validation
// for the expected channel and platform, and the version ordering.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "manifest/manifest.h"

using kestrilo::manifest::Manifest;
using kestrilo::manifest::ParseResult;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ParseResult r = kestrilo::manifest::Parse(text);
  const Manifest& m = r.manifest;

  // An error never carries a whole text of the document.
  FUZZ_CHECK(r.error.text().size() <= 512, "a manifest error longer than 512 bytes");

  // The record's own channel and platform always match it; fixed ones may not.
  kestrilo::Error own = m.ValidateFor(m.Channel, m.Platform);
  FUZZ_CHECK(own.text() == m.Validate().text(), "ValidateFor with the record's own names differs from Validate");
  (void)m.ValidateFor("stable", "darwin-arm64");

  // A record that decoded (valid or not) reads back the same from its own JSON.
  bool decoded = !r.error || r.error.text() == m.Validate().text();
  if (decoded) {
    std::string encoded = kestrilo::json::Encode(m);
    ParseResult again = kestrilo::manifest::Parse(encoded);
    FUZZ_CHECK(again.error.text() == r.error.text(), "re-read manifest validates differently");
    FUZZ_CHECK(kestrilo::json::Encode(again.manifest) == encoded, "manifest does not survive its own JSON");
  }

  // A valid release's controls make sense: a share of installs, and a
  // minimum that the release itself meets.
  if (!r.error) {
    using namespace kestrilo::manifest;
    FUZZ_CHECK(m.Channel.size() <= kMaxNameBytes && m.Platform.size() <= kMaxNameBytes &&
                   m.Version.size() <= kMaxVersionBytes && m.MinimumVersion.size() <= kMaxVersionBytes &&
                   m.URL.size() <= kMaxURLBytes && m.SHA256.size() <= kMaxDigestBytes &&
                   m.Signature.size() <= kMaxSignatureBytes && m.SignatureKey.size() <= kMaxSignatureBytes &&
                   m.DeltasSignature.size() <= kMaxSignatureBytes && m.ReleaseNotes.size() <= kMaxReleaseNotesBytes &&
                   m.ReleaseNotesURL.size() <= kMaxURLBytes,
               "valid manifest with a text past its limit");
    for (const kestrilo::manifest::Delta& d : m.Deltas) {
      FUZZ_CHECK(d.FromVersion.size() <= kMaxVersionBytes && d.URL.size() <= kMaxURLBytes &&
                     d.SHA256.size() <= kMaxDigestBytes,
                 "valid manifest with a delta's text past its limit");
    }
    FUZZ_CHECK(m.RolloutShare() >= 1 && m.RolloutShare() <= 100, "valid manifest with a rollout share outside 1..100");
    FUZZ_CHECK(!m.Requires(m.Version), "valid manifest below its own minimum version");
    // Each delta names one version; a short list is compared pair by pair.
    if (m.Deltas.size() <= 64) {
      for (size_t i = 0; i < m.Deltas.size(); ++i) {
        FUZZ_CHECK(m.Deltas[i].Size > 0, "valid manifest with a delta of no size");
        for (size_t j = 0; j < i; ++j) {
          FUZZ_CHECK(kestrilo::manifest::compareVersions(m.Deltas[i].FromVersion, m.Deltas[j].FromVersion) != 0,
                     "valid manifest with two deltas from one version");
        }
      }
    }
  }

  // The version ordering is antisymmetric and reflexive on any text.
  std::string_view a = text.substr(0, size / 2);
  std::string_view b = text.substr(size / 2);
  int ab = kestrilo::manifest::compareVersions(a, b);
  FUZZ_CHECK(ab == -kestrilo::manifest::compareVersions(b, a), "compareVersions is not antisymmetric");
  FUZZ_CHECK(kestrilo::manifest::compareVersions(a, a) == 0, "compareVersions is not reflexive");
  FUZZ_CHECK(kestrilo::manifest::IsUpdateAvailable(a, b) == (ab > 0), "IsUpdateAvailable disagrees");
  (void)kestrilo::manifest::compareVersions(m.Version, a);
  return 0;
}
