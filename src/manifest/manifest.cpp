#include "manifest/manifest.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace kestrilo::manifest {

namespace {

constexpr std::string_view kZip = "zip";

// The length check of one text: its error names the field and the limit,
// never the text, which may be of any length.
Error tooLong(std::string_view at, std::string_view key, const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return {};
  return Error::New(std::string(at) + std::string(key) + " is longer than " + std::to_string(max_bytes) + " bytes");
}

bool isSeparator(char c) { return c == '.' || c == '-' || c == '+'; }

// A field counts only when it is a whole decimal number that fits; anything
// else ("beta", "3a", a number too large) orders as 0 rather than failing,
// so that no version text can stop a check.
int64_t fieldValue(std::string_view field) { return ascii::ParseDecimal(field).value_or(0); }

// Hands out the numeric fields of a version one at a time. Comparing walks two
// of these side by side, so the ordering needs no allocation and stops at the
// first differing field.
class FieldReader {
 public:
  explicit FieldReader(std::string_view version) : rest_(utf8::TrimSpace(version)) {
    // Only the lower-case prefix is a version marker; "V1" is a text field.
    if (rest_.starts_with('v')) rest_.remove_prefix(1);
  }

  // Stores the next field's value and returns true, or returns false (leaving
  // `value` alone) when no field is left.
  bool Next(int64_t& value) {
    size_t start = 0;
    while (start < rest_.size() && isSeparator(rest_[start])) ++start;
    if (start == rest_.size()) {
      rest_ = {};
      return false;
    }
    size_t end = start;
    while (end < rest_.size() && !isSeparator(rest_[end])) ++end;
    value = fieldValue(rest_.substr(start, end - start));
    rest_.remove_prefix(end);
    return true;
  }

 private:
  std::string_view rest_;
};

Error validateDeltas(const std::vector<Delta>& deltas) {
  for (size_t i = 0; i < deltas.size(); ++i) {
    const Delta& d = deltas[i];
    const std::string at = "deltas[" + std::to_string(i) + "]: ";
    if (d.FromVersion.empty()) return Error::New(at + "fromVersion is required");
    if (Error err = tooLong(at, "fromVersion", d.FromVersion, kMaxVersionBytes)) return err;
    if (d.URL.empty()) return Error::New(at + "url is required");
    if (Error err = tooLong(at, "url", d.URL, kMaxURLBytes)) return err;
    if (d.SHA256.empty()) return Error::New(at + "sha256 is required");
    if (Error err = tooLong(at, "sha256", d.SHA256, kMaxDigestBytes)) return err;
    if (d.Size <= 0) return Error::New(at + "size must be positive");
  }
  // Two deltas from versions that order equal would leave it open which one
  // an install of that version takes. Sorting by the numeric fields (trailing
  // zeros dropped, as compareVersions ignores them) keeps a long list cheap.
  std::vector<std::pair<std::vector<int64_t>, size_t>> keys;
  keys.reserve(deltas.size());
  for (size_t i = 0; i < deltas.size(); ++i) {
    std::vector<int64_t> fields = splitVersion(deltas[i].FromVersion);
    while (!fields.empty() && fields.back() == 0) fields.pop_back();
    keys.emplace_back(std::move(fields), i);
  }
  std::sort(keys.begin(), keys.end());
  size_t repeat = deltas.size();
  for (size_t k = 1; k < keys.size(); ++k) {
    if (keys[k].first == keys[k - 1].first) repeat = std::min(repeat, keys[k].second);
  }
  if (repeat < deltas.size()) {
    return Error::New("deltas[" + std::to_string(repeat) + "]: fromVersion " + QuoteShort(deltas[repeat].FromVersion) +
                      " is listed twice");
  }
  return {};
}

}  // namespace

Error Manifest::Validate() const {
  // The order is part of the contract: the first failing rule names the error.
  if (SchemaVersion <= 0) return Error::New("schemaVersion is required");
  if (Channel.empty()) return Error::New("channel is required");
  if (Error err = tooLong("", "channel", Channel, kMaxNameBytes)) return err;
  if (Platform.empty()) return Error::New("platform is required");
  if (Error err = tooLong("", "platform", Platform, kMaxNameBytes)) return err;
  if (Version.empty()) return Error::New("version is required");
  if (Error err = tooLong("", "version", Version, kMaxVersionBytes)) return err;
  if (URL.empty()) return Error::New("url is required");
  if (Error err = tooLong("", "url", URL, kMaxURLBytes)) return err;
  if (SHA256.empty()) return Error::New("sha256 is required");
  if (Error err = tooLong("", "sha256", SHA256, kMaxDigestBytes)) return err;
  if (Size <= 0) return Error::New("size must be positive");
  if (PackageKind.empty()) return Error::New("packageKind is required");
  if (PackageKind != kZip) return Error::New("unsupported packageKind " + QuoteShort(PackageKind));
  if (ArtifactType.empty()) return Error::New("artifactType is required");
  if (ArtifactType != kZip) return Error::New("unsupported artifactType " + QuoteShort(ArtifactType));
  if (Error err = tooLong("", "signature", Signature, kMaxSignatureBytes)) return err;
  if (Error err = tooLong("", "signatureKey", SignatureKey, kMaxSignatureBytes)) return err;
  if (Error err = tooLong("", "releaseNotes", ReleaseNotes, kMaxReleaseNotesBytes)) return err;
  if (Error err = tooLong("", "releaseNotesURL", ReleaseNotesURL, kMaxURLBytes)) return err;
  if (RolloutPercent && (*RolloutPercent < 0 || *RolloutPercent > 100)) {
    return Error::New("rolloutPercent must be between 0 and 100");
  }
  if (Error err = tooLong("", "minimumVersion", MinimumVersion, kMaxVersionBytes)) return err;
  // A release below its own minimum would be required and never satisfy it.
  if (!MinimumVersion.empty() && compareVersions(MinimumVersion, Version) > 0) {
    return Error::New("minimumVersion " + QuoteShort(MinimumVersion) + " is newer than version " + QuoteShort(Version));
  }
  if (Error err = tooLong("", "deltasSignature", DeltasSignature, kMaxSignatureBytes)) return err;
  if (Error err = tooLong("", "manifestSignature", ManifestSignature, kMaxSignatureBytes)) return err;
  return validateDeltas(Deltas);
}

Error ValidateChannelName(std::string_view channel) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '+';
  };
  if (channel.empty() || channel.size() > kMaxChannelNameBytes || channel == "." || channel == ".." ||
      !std::all_of(channel.begin(), channel.end(), allowed)) {
    return Error::New("channel " + QuoteShort(channel) +
                      " is not a single safe name: use letters, digits, \".\", \"_\", \"-\" and \"+\"");
  }
  return {};
}

bool Manifest::Requires(std::string_view version) const {
  return !MinimumVersion.empty() && compareVersions(version, MinimumVersion) < 0;
}

Error Manifest::ValidateFor(std::string_view channel, std::string_view platform) const {
  if (Error err = Validate()) return err;
  return MatchesTarget(channel, platform);
}

Error Manifest::MatchesTarget(std::string_view channel, std::string_view platform) const {
  // Blankness decides only whether to compare; the comparison itself uses the
  // expected value as given, so " stable" never matches "stable".
  if (!utf8::TrimSpace(channel).empty() && Channel != channel) {
    return Error::New("manifest channel " + QuoteShort(Channel) + " does not match " + QuoteShort(channel));
  }
  if (!utf8::TrimSpace(platform).empty() && Platform != platform) {
    return Error::New("manifest platform " + QuoteShort(Platform) + " does not match " + QuoteShort(platform));
  }
  return {};
}

ParseResult Parse(std::string_view data) {
  Result<Manifest> decoded = json::Decode<Manifest>(data, json::kMaxDepthDefault);
  if (!decoded) return {Manifest{}, decoded.error()};
  Error err = decoded->Validate();
  return {std::move(*decoded), std::move(err)};
}

bool IsUpdateAvailable(std::string_view candidate, std::string_view current) {
  return compareVersions(candidate, current) > 0;
}

int compareVersions(std::string_view a, std::string_view b) {
  FieldReader fields_a(a);
  FieldReader fields_b(b);
  for (;;) {
    // A list that has ended contributes 0, so "1.2" equals "1.2.0.0".
    int64_t x = 0;
    int64_t y = 0;
    bool more_a = fields_a.Next(x);
    bool more_b = fields_b.Next(y);
    if (!more_a && !more_b) return 0;
    if (x != y) return x > y ? 1 : -1;
  }
}

std::vector<int64_t> splitVersion(std::string_view version) {
  std::vector<int64_t> fields;
  FieldReader reader(version);
  for (int64_t value = 0; reader.Next(value);) fields.push_back(value);
  return fields;
}

}  // namespace kestrilo::manifest
