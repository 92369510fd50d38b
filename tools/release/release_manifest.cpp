#include "tools/release/release_manifest.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "tools/release/keys.h"
#include "update/worker.h"
#include "worker/signature.h"

namespace kestrilo::release {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

Result<std::string> signText(EVP_PKEY* key, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t len = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
          1) {
    return Fail(Error::New("signing failed"));
  }
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(sig), len));
}

// The archive's signature, and with deltas theirs, both by `key`.
Error sign(EVP_PKEY* key, manifest::Manifest& m) {
  Result<std::string> public_key = PublicKeyText(key);
  if (!public_key) return public_key.error();
  Result<std::string> message = worker::SignedMessage(m);
  if (!message) return message.error();
  Result<std::string> signature = signText(key, *message);
  if (!signature) return signature.error();
  if (!m.Deltas.empty()) {
    Result<std::string> deltas_message = worker::DeltasSignedMessage(m);
    if (!deltas_message) return deltas_message.error();
    Result<std::string> deltas_signature = signText(key, *deltas_message);
    if (!deltas_signature) return deltas_signature.error();
    m.DeltasSignature = *deltas_signature;
  }
  Result<std::string> whole_message = worker::ManifestSignedMessage(m);
  if (!whole_message) return whole_message.error();
  Result<std::string> whole_signature = signText(key, *whole_message);
  if (!whole_signature) return whole_signature.error();
  m.Signature = *signature;
  m.SignatureKey = *public_key;
  m.ManifestSignature = *whole_signature;
  return {};
}

// The members of `members` that the launcher reads as `name` (letter case
// aside) taken out; the index of the first of them, when there was one.
std::optional<size_t> takeMember(std::vector<json::Value::Member>& members, std::string_view name) {
  std::optional<size_t> at;
  std::vector<json::Value::Member> kept;
  for (json::Value::Member& m : members) {
    if (json::EqualFold(m.first, name)) {
      if (!at) at = kept.size();
      continue;
    }
    kept.push_back(std::move(m));
  }
  members = std::move(kept);
  return at;
}

}  // namespace

Result<manifest::Manifest> DescribeRelease(const PackOptions& options, const std::string& url,
                                           const worker::FileDigest& digest, std::vector<manifest::Delta> deltas,
                                           EVP_PKEY* signing_key) {
  manifest::Manifest m;
  m.SchemaVersion = 1;
  m.Channel = options.Channel;
  m.Platform = options.Platform;
  m.Version = options.Version;
  m.PublishedAt = options.PublishedAt.UTC();
  if (options.ExpiresIn) m.ExpiresAt = m.PublishedAt + *options.ExpiresIn;
  m.URL = url;
  m.SHA256 = digest.SHA256;
  m.Size = digest.Size;
  m.PackageKind = "zip";
  m.ArtifactType = "zip";
  m.RolloutPercent = options.RolloutPercent;
  m.MinimumVersion = options.MinimumVersion;
  m.ReleaseNotes = options.ReleaseNotes;
  m.ReleaseNotesURL = options.ReleaseNotesURL;
  // The controls are not part of the first form, so setting them here or
  // later (SetRolloutPercent) leaves `signature` as it is; the whole
  // manifest's signature covers them.
  m.Deltas = std::move(deltas);
  if (signing_key != nullptr) {
    if (Error err = sign(signing_key, m)) return Fail(err);
  }
  return m;
}

Result<RolloutChange> SetRolloutPercent(const std::string& path, int64_t percent, EVP_PKEY* signing_key) {
  if (percent < 0 || percent > 100) return Fail(Error::New(RolloutPercentError("percent", std::to_string(percent))));
  if (path.find('\0') != std::string::npos) return Fail(Error::FromErrno("open", path, EINVAL));
  // A manifest published through a link is changed where it lies; the
  // atomic write would otherwise put a plain file in the link's place.
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) return Fail(Error::FromErrno("open", path, errno));
  const std::string target = resolved.get();
  struct stat st;
  if (stat(target.c_str(), &st) != 0) return Fail(Error::FromErrno("open", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("manifest " + path + " is not a regular file"));
  const std::string limit = std::to_string(update::kMaxManifestBytesDefault);
  const Error too_large = Error::New("manifest " + path + " is larger than the " + limit + " bytes a launcher reads");
  if (st.st_size > update::kMaxManifestBytesDefault) return Fail(too_large);
  Result<std::string> text = files::ReadFile(target);
  if (!text) return Fail(text.error());
  if (static_cast<int64_t>(text->size()) > update::kMaxManifestBytesDefault) return Fail(too_large);

  const std::string invalid = "manifest " + path + " is not valid: ";
  manifest::ParseResult before = manifest::Parse(*text);
  if (before.error) return Fail(Error::New(invalid + before.error.text()));
  // The object itself is edited, not the decoded record, which would drop
  // the members this tool does not know.
  Result<json::Value> doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return Fail(Error::New(invalid + "not a JSON object"));
  // A manifest signed whole cannot change without its key; one signed in
  // the first form only keeps that signature (the share is not in it) and,
  // with the key, is signed whole too.
  std::string public_key;
  if (signing_key != nullptr) {
    Result<std::string> text_key = PublicKeyText(signing_key);
    if (!text_key) return Fail(text_key.error());
    public_key = *text_key;
    if (before.manifest.SignatureKey != public_key) {
      return Fail(Error::New("manifest " + path + " is not signed by the --signing-key given"));
    }
  } else if (!before.manifest.ManifestSignature.empty()) {
    return Fail(Error::New("manifest " + path + " is signed whole (manifestSignature): --signing-key is needed"));
  }
  std::vector<json::Value::Member> members = std::move(doc->members());
  // Every member the launcher would read as the share, whatever its letter
  // case, so that exactly one value remains to be read.
  std::optional<size_t> at = takeMember(members, "rolloutPercent");
  if (!at) {
    // Where pack writes it, so that a later rollout gives the bytes that
    // packing with the share would have given.
    at = members.size();
    for (size_t i = 0; i < members.size() && *at == members.size(); ++i) {
      for (std::string_view later : {"minimumVersion", "deltas", "deltasSignature", "manifestSignature"}) {
        if (json::EqualFold(members[i].first, later)) at = i;
      }
    }
  }
  members.insert(members.begin() + static_cast<std::ptrdiff_t>(*at),
                 json::Value::Member("rolloutPercent", json::Value(percent)));
  if (signing_key != nullptr) {
    // The signature of the manifest as it will be read, where pack puts it.
    std::optional<size_t> signed_at = takeMember(members, "manifestSignature");
    std::string text_out;
    json::AppendValue(text_out, json::Value::Object(members), true);
    manifest::ParseResult read = manifest::Parse(text_out);
    if (read.error) return Fail(Error::New(invalid + read.error.text()));
    Result<std::string> message = worker::ManifestSignedMessage(read.manifest);
    if (!message) return Fail(message.error());
    Result<std::string> signature = signText(signing_key, *message);
    if (!signature) return Fail(signature.error());
    members.insert(members.begin() + static_cast<std::ptrdiff_t>(signed_at.value_or(members.size())),
                   json::Value::Member("manifestSignature", json::Value(*signature)));
  }
  doc->members() = std::move(members);
  std::string out;
  json::AppendValue(out, *doc, true);
  out += '\n';

  if (static_cast<int64_t>(out.size()) > update::kMaxManifestBytesDefault) {
    return Fail(Error::New("manifest " + path + " would grow larger than the " + limit + " bytes a launcher reads"));
  }
  manifest::ParseResult after = manifest::Parse(out);
  if (after.error) return Fail(Error::New(invalid + after.error.text()));
  files::AtomicWriteOptions options;
  options.mode = st.st_mode & 07777;
  options.sync_dir = true;
  if (Error err = files::WriteFileAtomic(target, out, options)) return Fail(err);
  return RolloutChange{before.manifest.Version, before.manifest.RolloutPercent};
}

}  // namespace kestrilo::release
