/*
 * Builds the exact texts that release signatures cover and checks a manifest's signatures against
 * the trusted keys. message() lays out the first two forms and wholeMessage() the third; the
 * public builders and verify() share them, so the text handed out for signing is the text that
 * gets checked. verify() goes from the presence of signature and key, through trust and decoding,
 * to the Ed25519 check, with a Form value choosing signature, layout and wording. The public
 * Verify functions skip all this when no keys are trusted.
 */
#include "worker/signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/utf8.h"

namespace kestrilo::worker {

// One shared object, so that a caller can recognise it with Is. Only the archive form returns it;
// the other two build their own "is missing" text.
const Error ErrSignatureMissing = Error::New("release signature is missing", ErrorCode::kVerification);

namespace {

constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// False stands for a wrong length, a libcrypto failure and a signature that does not fit alike, so
// the caller has one outcome to report.
bool verifyEd25519(std::string_view raw_key, std::string_view message, std::string_view signature) {
  if (raw_key.size() != kPublicKeyBytes || signature.size() != kSignatureBytes) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_key.data()), raw_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The null digest is required: Ed25519 hashes the message itself and takes no separate digest.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Ed25519 works in this one-shot call only, not in pieces. The result must be compared with 1,
  // since libcrypto may also return a negative value, which would count as true.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

namespace {

// One line of a signed message, "name=value"; a value with a line break in
// it could pass for further lines, and is refused.
Error appendField(std::string& message, std::string_view name, std::string_view value) {
  // Version "1.2.3\nsize=1" would otherwise put a "size=1" line ahead of the real one. The check
  // precedes the first append, so a refused value leaves the message untouched.
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return Error::New("release field " + std::string(name) + " holds a line break");
  }
  message += name;
  message += '=';
  message += value;
  message += '\n';
  return {};
}

Result<std::string> message(const manifest::Manifest& release, bool with_deltas) {
  std::string message(with_deltas ? kSignedMessageHeaderV2 : kSignedMessageHeader);
  message += '\n';
  auto add = [&message](std::string_view name, std::string_view value) { return appendField(message, name, value); };
  // Normalised before signing and before checking, so " 9F86" and "9f86" give the same line.
  const std::string sha256 = ascii::ToLower(utf8::TrimSpace(release.SHA256));
  // These are views into `release` and the local `sha256`, which both outlive the loop.
  const std::pair<const char*, std::string_view> fields[] = {
      {"channel", release.Channel}, {"platform", release.Platform}, {"version", release.Version}, {"sha256", sha256}};
  for (const auto& [name, value] : fields) {
    if (Error err = add(name, value)) return Fail(err);
  }
  message += "size=" + std::to_string(release.Size) + "\n";
  if (!with_deltas) return message;
  for (size_t i = 0; i < release.Deltas.size(); ++i) {
    const manifest::Delta& d = release.Deltas[i];
    const std::string at = "deltas[" + std::to_string(i) + "].";
    // Checked here and not through appendField, because the error uses the manifest's name,
    // "deltas[0].fromVersion", while the line begins with "delta-from".
    if (d.FromVersion.find_first_of("\r\n") != std::string::npos) {
      return Fail(Error::New("release field " + at + "fromVersion holds a line break"));
    }
    const std::string digest = ascii::ToLower(utf8::TrimSpace(d.SHA256));
    if (digest.find_first_of("\r\n") != std::string::npos) {
      return Fail(Error::New("release field " + at + "sha256 holds a line break"));
    }
    message += "delta-from=" + d.FromVersion + "\n";
    message += "delta-sha256=" + digest + "\n";
    message += "delta-size=" + std::to_string(d.Size) + "\n";
  }
  return message;
}

// The digest of the release notes in lower-case hexadecimal; nothing for
// none.
std::string notesDigest(const std::string& notes) {
  if (notes.empty()) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The qualified name selects the digest function of the outer namespace, not the worker's hasher
  // class. Each byte gives its high half first: 0x9f becomes "9" and then "f".
  for (const uint8_t byte : kestrilo::Sha256(notes)) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// The third form: every field of the manifest but the signatures, in a
// fixed order, each on a line of its own whether or not it is set.
Result<std::string> wholeMessage(const manifest::Manifest& release) {
  std::string message(kSignedMessageHeaderV3);
  message += '\n';
  auto add = [&message](std::string_view name, std::string_view value) { return appendField(message, name, value); };
  // An unset time becomes an empty value. Conversion to UTC makes two spellings of one instant
  // sign alike.
  auto time = [](const Time& t) { return t.IsZero() ? std::string() : t.UTC().Format(); };
  const std::string sha256 = ascii::ToLower(utf8::TrimSpace(release.SHA256));
  // An absent percentage gives an empty value, which stays distinct from a set 0, written as "0".
  const std::string rollout = release.RolloutPercent ? std::to_string(*release.RolloutPercent) : "";
  // The pairs own their strings, unlike those in message(), because several values are temporaries
  // that a view would outlive. The order is part of the signed format: moving a row breaks
  // existing signatures.
  const std::pair<std::string_view, std::string> fields[] = {
      {"schemaVersion", std::to_string(release.SchemaVersion)},
      {"channel", release.Channel},
      {"platform", release.Platform},
      {"version", release.Version},
      {"publishedAt", time(release.PublishedAt)},
      {"expiresAt", time(release.ExpiresAt)},
      {"url", release.URL},
      {"sha256", sha256},
      {"size", std::to_string(release.Size)},
      {"packageKind", release.PackageKind},
      {"artifactType", release.ArtifactType},
      {"rolloutPercent", rollout},
      {"minimumVersion", release.MinimumVersion},
      // The notes may hold line breaks of their own: their digest stands
      // in for them.
      {"releaseNotes-sha256", notesDigest(release.ReleaseNotes)},
      {"releaseNotesURL", release.ReleaseNotesURL},
  };
  for (const auto& [name, value] : fields) {
    if (Error err = add(name, value)) return Fail(err);
  }
  for (size_t i = 0; i < release.Deltas.size(); ++i) {
    const manifest::Delta& d = release.Deltas[i];
    const std::string at = "deltas[" + std::to_string(i) + "].";
    const std::string digest = ascii::ToLower(utf8::TrimSpace(d.SHA256));
    const std::pair<std::string_view, std::string> lines[] = {
        {"fromVersion", d.FromVersion}, {"url", d.URL}, {"sha256", digest}, {"size", std::to_string(d.Size)}};
    for (const auto& [name, value] : lines) {
      if (value.find_first_of("\r\n") != std::string_view::npos) {
        return Fail(Error::New("release field " + at + std::string(name) + " holds a line break"));
      }
      message += "delta-";
      // Only this name is shortened on the line; the error above keeps the manifest's full
      // "fromVersion".
      message += name == "fromVersion" ? std::string_view("from") : name;
      message += '=';
      message += value;
      message += '\n';
    }
  }
  return message;
}

// kArchive selects the first form, kDeltas the second and kWhole the third.
enum class Form { kArchive, kDeltas, kWhole };

// The errors name the signature as `what` does.
Error verify(const manifest::Manifest& release, const std::vector<std::string>& trusted_keys, Form form) {
  const std::string what = form == Form::kArchive  ? "release signature"
                           : form == Form::kDeltas ? "release deltas signature"
                                                   : "release manifest signature";
  const std::string& signature_text = form == Form::kArchive  ? release.Signature
                                      : form == Form::kDeltas ? release.DeltasSignature
                                                              : release.ManifestSignature;
  if (signature_text.empty() || release.SignatureKey.empty()) {
    return form == Form::kArchive ? ErrSignatureMissing : Error::New(what + " is missing");
  }
  // Keys are compared as base64 text, before any decoding, so a trusted entry has to be spelled
  // exactly as in the manifest.
  if (std::find(trusted_keys.begin(), trusted_keys.end(), release.SignatureKey) == trusted_keys.end()) {
    return Error::New("release signature key " + QuoteShort(release.SignatureKey) + " is not trusted");
  }
  Result<std::string> signature = base64::Decode(signature_text);
  if (!signature) return Error::New(what + " is not valid base64");
  Result<std::string> signed_text =
      form == Form::kWhole ? wholeMessage(release) : message(release, form == Form::kDeltas);
  if (!signed_text) return signed_text.error();
  Result<std::string> key = base64::Decode(release.SignatureKey);
  // A trusted key that does not decode is reported as a mismatch too, not as bad base64, which is
  // kept for the signature.
  if (!key || !verifyEd25519(*key, *signed_text, *signature)) return Error::New(what + " does not match");
  return {};
}

}  // namespace

Result<std::string> SignedMessage(const manifest::Manifest& release) { return message(release, false); }

// With no deltas listed the result still has the second header, followed by the five fields alone,
// so it never equals the first form.
Result<std::string> DeltasSignedMessage(const manifest::Manifest& release) { return message(release, true); }

Result<std::string> ManifestSignedMessage(const manifest::Manifest& release) { return wholeMessage(release); }

Error VerifyReleaseSignature(const manifest::Manifest& release, const std::vector<std::string>& trusted_keys) {
  if (trusted_keys.empty()) return {};
  // Every failure is the release's: it is not what its publisher signed.
  return Error::WithCode(ErrorCode::kVerification, verify(release, trusted_keys, Form::kArchive));
}

Error VerifyDeltasSignature(const manifest::Manifest& release, const std::vector<std::string>& trusted_keys) {
  if (trusted_keys.empty()) return {};
  // A successful check passes through WithCode as success; only a failure takes the code.
  return Error::WithCode(ErrorCode::kVerification, verify(release, trusted_keys, Form::kDeltas));
}

Error VerifyManifestSignature(const manifest::Manifest& release, const std::vector<std::string>& trusted_keys) {
  if (trusted_keys.empty()) return {};
  return Error::WithCode(ErrorCode::kVerification, verify(release, trusted_keys, Form::kWhole));
}

}  // namespace kestrilo::worker
