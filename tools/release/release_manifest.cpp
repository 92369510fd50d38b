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
  m.Signature = *signature;
  m.SignatureKey = *public_key;
  return {};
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
  m.URL = url;
  m.SHA256 = digest.SHA256;
  m.Size = digest.Size;
  m.PackageKind = "zip";
  m.ArtifactType = "zip";
  m.RolloutPercent = options.RolloutPercent;
  m.MinimumVersion = options.MinimumVersion;
  // The controls are not part of the signed message, so setting them here
  // or later (SetRolloutPercent) leaves the signature as it is.
  m.Deltas = std::move(deltas);
  if (signing_key != nullptr) {
    if (Error err = sign(signing_key, m)) return Fail(err);
  }
  return m;
}

Result<RolloutChange> SetRolloutPercent(const std::string& path, int64_t percent) {
  if (percent < 1 || percent > 100) return Fail(Error::New(RolloutPercentError("percent", std::to_string(percent))));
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
  std::vector<json::Value::Member> members;
  std::optional<size_t> at;
  for (json::Value::Member& m : doc->members()) {
    // Every member the launcher would read as the share, whatever its
    // letter case, so that exactly one value remains to be read.
    if (json::EqualFold(m.first, "rolloutPercent")) {
      if (!at) at = members.size();
      continue;
    }
    members.push_back(std::move(m));
  }
  if (!at) {
    // Where pack writes it, so that a later rollout gives the bytes that
    // packing with the share would have given.
    at = members.size();
    for (size_t i = 0; i < members.size(); ++i) {
      if (json::EqualFold(members[i].first, "minimumVersion")) {
        at = i;
        break;
      }
    }
  }
  members.insert(members.begin() + static_cast<std::ptrdiff_t>(*at),
                 json::Value::Member("rolloutPercent", json::Value(percent)));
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
