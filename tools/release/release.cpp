/*
 * Implements the kestrilo-release command: Run picks pack, keygen or rollout, and these handlers
 * parse the arguments, print the results and turn errors into exit codes. The pack handler fills a
 * PackOptions for Pack, which other code can call directly and which therefore checks the options
 * itself. Pack validates, reads the tree, loads the key and opens the delta bases before it writes
 * the archive and the deltas to temporaries in the output directory. Their digests go into the
 * manifest, and publish then renames the files into place. TempPath removes what a failed run has
 * not yet published.
 */
#include "tools/release/release.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/file_names.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "manifest/manifest.h"
#include "tools/release/archive.h"
#include "tools/release/delta.h"
#include "tools/release/keys.h"
#include "tools/release/release_manifest.h"
#include "tools/release/tree.h"
#include "worker/url_policy.h"

namespace kestrilo::release {

namespace {

// Printed on standard output by --help with status 0; a usage error prints one line that points
// here instead. The limits it quotes, such as 16384 bytes, are plain text and must be kept in step
// with the constants that enforce them.
constexpr std::string_view kUsage =
    "usage: kestrilo-release pack --version V --channel C --platform P --url-base URL\n"
    "                             [--signing-key KEY] [--rollout-percent N]\n"
    "                             [--minimum-version M] [--expires-in T]\n"
    "                             [--release-notes FILE] [--release-notes-url URL]\n"
    "                             [--delta-from PREV]... DIR OUT\n"
    "       kestrilo-release rollout [--signing-key KEY] MANIFEST N\n"
    "       kestrilo-release keygen KEY\n"
    "\n"
    "Packs the version directory DIR (its contents at the archive's root) into\n"
    "  OUT/kestrilo-V-P.zip   the release archive\n"
    "  OUT/manifest.json      its manifest: url is URL joined with the archive's\n"
    "                         name, with the archive's sha256 and size\n"
    "OUT is created when missing. V, C and P are single names (letters, digits,\n"
    "\".\", \"_\", \"-\", \"+\"). DIR must hold the app executable and no link that\n"
    "leads outside it. The same DIR gives the same archive bytes: entries in byte\n"
    "order of their names, every entry dated 1980-01-01, or SOURCE_DATE_EPOCH\n"
    "when set (which also becomes publishedAt, else the time of packing).\n"
    "With --signing-key, the manifest also carries signature and signatureKey:\n"
    "the Ed25519 signature by KEY of its channel, platform, version, sha256 and\n"
    "size, and the public key (see the README); with deltas, also\n"
    "deltasSignature, KEY's signature of those fields and each delta's; and\n"
    "manifestSignature, KEY's signature of the whole manifest, which launchers\n"
    "that trust keys require.\n"
    "With --expires-in T (a whole number of s, m, h or d: 14d), the manifest\n"
    "carries expiresAt, publishedAt plus T: from then on a launcher refuses it,\n"
    "so a server cannot keep serving it for ever. Publish anew before then.\n"
    "With --rollout-percent N (0 to 100), the manifest carries rolloutPercent:\n"
    "a scheduled check offers the release to that share of installs only, so a\n"
    "bad release reaches a few first; a check the app asks for ignores it.\n"
    "0 halts the rollout: no check offers the release to anyone, an install\n"
    "below the minimum version included.\n"
    "With --minimum-version M (a name like V, not newer than V), it carries\n"
    "minimumVersion: an install running an older version must update now, so\n"
    "a broken or insecure version is left behind.\n"
    "Both are covered by manifestSignature alone, not by signature.\n"
    "With --release-notes FILE (UTF-8 text, at most 16384 bytes) and\n"
    "--release-notes-url URL (https), it carries releaseNotes and\n"
    "releaseNotesURL, which the launcher hands to the app to show.\n"
    "With --delta-from PREV (repeatable), an earlier release as its version\n"
    "directory (named after its version, as versions/1.2.0) or its archive\n"
    "(kestrilo-U-P.zip), it also writes OUT/kestrilo-V-from-U-P.delta, the files\n"
    "that changed since U, and lists it in the manifest's deltas.\n"
    "\n"
    "rollout sets rolloutPercent of the published MANIFEST to N (0 to 100; 100\n"
    "is written as 100, 0 halts the rollout) and keeps every other member as it\n"
    "is; a manifest signed\n"
    "whole needs KEY, with which manifestSignature is made anew.\n"
    "The file is replaced atomically with its mode; one that is not a valid\n"
    "manifest is left untouched.\n"
    "\n"
    "keygen writes a new Ed25519 private key to KEY (PEM, mode 0600; an existing\n"
    "file is never replaced) and prints its public key, the form that the\n"
    "launcher's KESTRILO_TRUSTED_KEYS build setting takes.\n"
    "\n"
    "exit status: 0 success, 1 failure, 2 usage error\n";

std::string quoted(std::string_view s) { return QuoteShort(s); }

// A path removed when the object goes, unless it was kept.
struct TempPath {
  // Empty means there is nothing to remove: before makeTemp has created the file, and again after
  // Keep. Two copies of one object would both remove the same path, so TempPaths are passed by
  // reference and stay where they were made.
  std::string path;
  ~TempPath() {
    if (!path.empty()) unlink(path.c_str());
  }
  // Called right after a successful rename, when the temporary's name no longer belongs to this
  // run.
  void Keep() { path.clear(); }
};

// Puts the deltas at `delta_temps`, the archive at `archive_temp` and the
// manifest of `packed` in place, the manifest last: a manifest under its
// final name always describes files under their final names. All are flushed
// before their names change.
Error publish(std::list<TempPath>& delta_temps, TempPath& archive_temp, const Packed& packed, const std::string& out) {
  // The manifest is written out in full before the first rename, so a full disk or an unwritable
  // directory shows up while the published files are still untouched.
  Result<files::AtomicFile> manifest_file = files::AtomicFile::Create(packed.ManifestPath);
  if (!manifest_file) return manifest_file.error();
  if (Error err = manifest_file->Write(json::EncodeIndented(packed.Manifest) + "\n")) return err;
  if (Error err = manifest_file->SetMode(0644)) return err;
  // The temporaries and DeltaPaths are walked in step. Pack adds one of each per base, in the same
  // order, so the iterator cannot run past the list's end.
  auto delta = delta_temps.begin();
  for (const std::string& final_path : packed.DeltaPaths) {
    // A temporary lies in the directory of its final name, so the rename stays within one file
    // system and replaces an older file in one step. If a later rename fails, the files already
    // moved stay, and the manifest is not committed.
    if (rename(delta->path.c_str(), final_path.c_str()) != 0) {
      return Error::FromErrno("rename", delta->path + " " + final_path, errno);
    }
    delta->Keep();
    ++delta;
  }
  if (rename(archive_temp.path.c_str(), packed.ArchivePath.c_str()) != 0) {
    return Error::FromErrno("rename", archive_temp.path + " " + packed.ArchivePath, errno);
  }
  archive_temp.Keep();
  if (Error err = manifest_file->Commit()) return err;
  // A rename is an entry in the directory, so the directory is flushed as well, or a crash could
  // bring back the old names.
  return files::SyncDir(out);
}

// A fresh temporary for `final_path` in its directory, removed when `temp`
// goes unless kept.
Error makeTemp(const std::string& final_path, const std::string& out, TempPath& temp) {
  // mkstemp writes the name it chose into `tmpl`, which is why the template is a mutable string.
  std::string tmpl = files::TempFileTemplate(final_path);
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return Error::FromErrno("cannot write to output directory", out, errno);
  // Only the name is needed, since the writers take a path. The file stays behind to reserve it.
  close(fd);
  // Set after mkstemp has succeeded, so a failure leaves `temp` empty and its destructor idle.
  temp.path = tmpl;
  return {};
}

// ---- the command line

int usage(std::ostream& err, const std::string& why) {
  // Returns the exit status, so that a caller can report and leave in one statement. Status 2
  // tells a script that the command line was wrong, as opposed to a failure of the work itself.
  err << "kestrilo-release: " << why << " (see kestrilo-release --help)\n";
  return kExitUsage;
}

int failure(std::ostream& err, const Error& e) {
  err << "kestrilo-release: " << e.text() << "\n";
  return kExitFailure;
}

// SOURCE_DATE_EPOCH, when set: whole seconds since the Unix epoch.
Result<std::optional<int64_t>> sourceDateEpoch() {
  const char* raw = std::getenv("SOURCE_DATE_EPOCH");
  // An empty value counts as unset. A malformed one is an error below and is not ignored, as the
  // release would then silently get the current time instead of the date that was asked for.
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  std::string_view text(raw);
  // RFC 3339 text, which publishedAt is, ends with the year 9999.
  constexpr int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
  // The last accepted second has 12 digits, so longer text is refused before parsing. The
  // comparison that follows handles 12-digit numbers that are still too large, such as
  // 300000000000.
  const std::optional<int64_t> seconds = text.size() <= 12 ? ascii::ParseDecimal(text) : std::nullopt;
  if (!seconds || *seconds > kLastSecond) {
    return Fail(Error::New("SOURCE_DATE_EPOCH " + quoted(text) +
                           " is not a whole number of seconds from 1970 to the year 9999"));
  }
  return seconds;
}

int keygen(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1 || args[0].empty()) return usage(err, "keygen takes the private key file to write");
  const std::string& path = args[0];
  // C file functions stop at the first NUL, so they would work on a shortened path and not on the
  // one given. The other commands check their paths for the same reason.
  if (path.find('\0') != std::string::npos) return failure(err, Error::New(quoted(path) + " holds a NUL byte"));
  Result<std::string> public_key = GenerateKeyFile(path);
  if (!public_key) return failure(err, public_key.error());
  // The public key is the whole of standard output, so a script can capture it directly.
  out << *public_key << "\n";
  return kExitOK;
}

// The longest --expires-in: a hundred years.
constexpr int64_t kMaxExpiresInDays = 36500;

// An --expires-in as the command line gives it: a whole number of seconds,
// minutes, hours or days ("14d"), at least 1 s and at most kMaxExpiresInDays.
std::optional<Duration> parseExpiresIn(std::string_view text) {
  // The shortest valid text is one digit and a unit, such as "1s".
  if (text.size() < 2) return std::nullopt;
  int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return std::nullopt;
  }
  const std::string_view digits = text.substr(0, text.size() - 1);
  std::optional<int64_t> n = digits.size() <= 12 ? ascii::ParseDecimal(digits) : std::nullopt;
  // Dividing the limit by the unit keeps the product below within range without computing it
  // first. The largest `n` is 36500 for d, 876000 for h, 52560000 for m and 3153600000 for s.
  // "14d" passes and gives 14 * 86400 = 1209600 seconds; "0d" and "36501d" are refused.
  if (!n || *n < 1 || *n > kMaxExpiresInDays * 86400 / unit) return std::nullopt;
  return std::chrono::seconds(*n * unit);
}

std::string expiresInError(std::string_view text) {
  return "--expires-in " + quoted(text) + " is not a duration: a whole number of s, m, h or d (14d), at most " +
         std::to_string(kMaxExpiresInDays) + "d";
}

// Whether `text` is UTF-8 throughout: the manifest is JSON, which carries
// nothing else unchanged.
bool isUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const utf8::Rune r = utf8::Decode(text, i);
    // Both conditions are needed: bytes that do not decode give kRuneError with size 1, while a
    // replacement character that the text really contains is longer and is accepted.
    if (r.value == utf8::kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

// A share of installs as the command line gives it.
std::optional<int64_t> parsePercent(std::string_view text) {
  // "0" gives an optional that holds 0, which tests as true, so a halted rollout is not mistaken
  // for one that was left out. "101" gives none.
  std::optional<int64_t> n = ascii::ParseDecimal(text);
  if (!n || *n < 0 || *n > 100) return std::nullopt;
  return n;
}

// The release controls' own rules, which the command line reports as usage
// errors and Pack as failures.
Error checkReleaseControls(const PackOptions& options) {
  // The pack handler calls this before it looks at the paths, and Pack calls it again for callers
  // that fill PackOptions themselves. The messages name the command line's flags in both cases.
  if (options.RolloutPercent && (*options.RolloutPercent < 0 || *options.RolloutPercent > 100)) {
    return Error::New(RolloutPercentError("--rollout-percent", std::to_string(*options.RolloutPercent)));
  }
  // A release that its own minimum requires would be offered as required
  // and never satisfy it.
  if (!options.MinimumVersion.empty() && manifest::compareVersions(options.MinimumVersion, options.Version) > 0) {
    return Error::New("--minimum-version " + quoted(options.MinimumVersion) + " orders after --version " +
                      quoted(options.Version));
  }
  if (options.ReleaseNotes.size() > manifest::kMaxReleaseNotesBytes) {
    return Error::New("--release-notes is longer than " + std::to_string(manifest::kMaxReleaseNotesBytes) + " bytes");
  }
  if (!options.ReleaseNotesURL.empty()) {
    const std::string prefix = "--release-notes-url " + quoted(options.ReleaseNotesURL) + ": ";
    if (options.ReleaseNotesURL.size() > manifest::kMaxURLBytes) {
      return Error::New(prefix + "longer than " + std::to_string(manifest::kMaxURLBytes) + " bytes");
    }
    Result<worker::ParsedURL> parsed = worker::parseURL(options.ReleaseNotesURL);
    // Has to come before the scheme is read, because `parsed` holds a URL only if parsing
    // succeeded. The scheme gets its own check, as release notes must be served over https.
    if (Error e = worker::validateHTTPURL(parsed, false)) return Error::New(prefix + e.text());
    if (parsed->scheme != "https") return Error::New(prefix + "use an https URL");
  }
  return {};
}

int pack(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  PackOptions options;
  std::string rollout_percent, expires_in, notes_file;
  // Positions in this table matter. The first kRequired flags are mandatory, and the code below
  // finds the others by offset: kRequired is --signing-key, kRequired + 1 is --rollout-percent,
  // and so on to kRequired + 5 for --release-notes-url. A new optional flag belongs at the end, or
  // these offsets shift.
  std::pair<std::string_view, std::string*> named[] = {{"--version", &options.Version},
                                                       {"--channel", &options.Channel},
                                                       {"--platform", &options.Platform},
                                                       {"--url-base", &options.URLBase},
                                                       {"--signing-key", &options.SigningKey},
                                                       {"--rollout-percent", &rollout_percent},
                                                       {"--minimum-version", &options.MinimumVersion},
                                                       {"--expires-in", &expires_in},
                                                       {"--release-notes", &notes_file},
                                                       {"--release-notes-url", &options.ReleaseNotesURL}};
  constexpr size_t kRequired = 4;  // the flags before --signing-key
  // Tells a flag given with an empty value from one not given at all, which the strings alone
  // cannot show.
  bool seen[std::size(named)] = {};
  std::vector<std::string> operands;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // After "--" the remaining arguments are operands, so a directory whose name starts with two
    // dashes can still be given.
    if (arg == "--") {
      operands.insert(operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // Only two dashes start an option; "-" and "-x" are taken as operands.
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      operands.push_back(arg);
      continue;
    }
    size_t eq = arg.find('=');
    std::string_view flag = std::string_view(arg).substr(0, eq);
    std::string* value = nullptr;
    if (flag == "--delta-from") {  // the one option that may repeat
      // The pointer leads into the vector and would dangle after another emplace_back. The value
      // is stored through it in this same pass of the loop, before that can happen.
      value = &options.DeltaFrom.emplace_back();
    } else {
      size_t k = 0;
      while (k < std::size(named) && named[k].first != flag) ++k;
      if (k == std::size(named)) return usage(err, "unknown option " + quoted(flag));
      if (seen[k]) return usage(err, std::string(flag) + " given twice");
      seen[k] = true;
      value = named[k].second;
    }
    // Without "=", the next argument becomes the value whatever it looks like, even if it starts
    // with dashes, and the index moves past it.
    if (eq != std::string::npos) {
      *value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      *value = args[++i];
    } else {
      return usage(err, std::string(flag) + " needs a value");
    }
  }
  // Tests whether the flag was given and not what it holds. An empty version, channel or platform
  // gets through here and is refused by ValidateName in Pack.
  for (size_t k = 0; k < kRequired; ++k) {
    if (!seen[k]) return usage(err, std::string(named[k].first) + " is required");
  }
  // Pack takes an empty SigningKey as a request for an unsigned release. An empty value, say from
  // an unset shell variable, must therefore stop here, or the release would go out without a
  // signature.
  if (seen[kRequired] && options.SigningKey.empty()) return usage(err, "--signing-key needs a file");
  if (seen[kRequired + 1]) {
    options.RolloutPercent = parsePercent(rollout_percent);
    if (!options.RolloutPercent) return usage(err, RolloutPercentError("--rollout-percent", rollout_percent));
  }
  // An empty string means "no minimum" to Pack, so an empty value would be dropped without a word.
  // The notes' URL is checked below for the same reason.
  if (seen[kRequired + 2] && options.MinimumVersion.empty()) return usage(err, "--minimum-version needs a version");
  if (seen[kRequired + 3]) {
    options.ExpiresIn = parseExpiresIn(expires_in);
    if (!options.ExpiresIn) return usage(err, expiresInError(expires_in));
  }
  if (seen[kRequired + 4]) {
    if (notes_file.empty()) return usage(err, "--release-notes needs a file");
    if (notes_file.find('\0') != std::string::npos) {
      return failure(err, Error::New(quoted(notes_file) + " holds a NUL byte"));
    }
    Result<std::string> notes = files::ReadFile(notes_file, manifest::kMaxReleaseNotesBytes);
    if (!notes) return failure(err, notes.error());
    // Empty notes could not be told from notes that were not given, since ReleaseNotes is a plain
    // string.
    if (notes->empty()) return failure(err, Error::New("--release-notes " + quoted(notes_file) + " is empty"));
    if (!isUTF8(*notes)) {
      return failure(err, Error::New("--release-notes " + quoted(notes_file) + " is not UTF-8 text"));
    }
    options.ReleaseNotes = std::move(*notes);
  }
  if (seen[kRequired + 5] && options.ReleaseNotesURL.empty()) return usage(err, "--release-notes-url needs a URL");
  if (Error e = checkReleaseControls(options)) return usage(err, e.text());
  for (const std::string& prev : options.DeltaFrom) {
    if (prev.empty()) return usage(err, "--delta-from needs a version directory or archive");
    if (prev.find('\0') != std::string::npos) return failure(err, Error::New(quoted(prev) + " holds a NUL byte"));
  }
  if (operands.size() != 2) return usage(err, "pack takes the version directory and the output directory");
  options.Dir = operands[0];
  options.Out = operands[1];
  for (const std::string* p : {&options.Dir, &options.Out}) {
    if (p->empty()) return usage(err, "an empty directory name");
    if (p->find('\0') != std::string::npos) return failure(err, Error::New(quoted(*p) + " holds a NUL byte"));
  }

  Result<std::optional<int64_t>> epoch = sourceDateEpoch();
  if (!epoch) return failure(err, epoch.error());
  // `epoch` is a Result around an optional: one star reaches the optional, two the seconds. One
  // value then dates both the archive's entries and the manifest, so a repeated run gives the same
  // output.
  if (*epoch) {
    options.EntryTime = **epoch;
    options.PublishedAt = Time::FromUnix(**epoch);
  } else {
    // Goes through whole seconds to drop the fraction. EntryTime keeps its default here, so the
    // archive's bytes do not depend on the clock.
    options.PublishedAt = Time::FromUnix(Time::Now().UnixSeconds());
  }

  Result<Packed> packed = Pack(options);
  if (!packed) return failure(err, packed.error());
  out << "wrote " << packed->ArchivePath << " (" << packed->Manifest.Size << " bytes, sha256 "
      << packed->Manifest.SHA256 << ")\n";
  // DeltaPaths and the manifest's Deltas are both in the order of the --delta-from options, so one
  // index serves both.
  for (size_t i = 0; i < packed->DeltaPaths.size(); ++i) {
    const manifest::Delta& d = packed->Manifest.Deltas[i];
    out << "wrote " << packed->DeltaPaths[i] << " (" << d.Size << " bytes, sha256 " << d.SHA256 << ")\n";
  }
  out << "wrote " << packed->ManifestPath << " (version " << packed->Manifest.Version << ", url "
      << packed->Manifest.URL;
  // Tests the optional and not the number, so a rollout of 0 is printed too.
  if (packed->Manifest.RolloutPercent) out << ", rolloutPercent " << *packed->Manifest.RolloutPercent;
  if (!packed->Manifest.ExpiresAt.IsZero()) out << ", expiresAt " << packed->Manifest.ExpiresAt.Format();
  if (!packed->Manifest.MinimumVersion.empty()) out << ", minimumVersion " << packed->Manifest.MinimumVersion;
  if (!packed->Manifest.ReleaseNotes.empty())
    out << ", releaseNotes " << packed->Manifest.ReleaseNotes.size() << " bytes";
  if (!packed->Manifest.ReleaseNotesURL.empty()) out << ", releaseNotesURL " << packed->Manifest.ReleaseNotesURL;
  out << ")\n";
  return kExitOK;
}

int rollout(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> operands;
  std::optional<std::string> key_file;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--signing-key" || arg.starts_with("--signing-key=")) {
      if (key_file) return usage(err, "--signing-key given twice");
      // "--signing-key" has 13 characters, so a longer argument holds "=" at index 13 and its
      // value from index 14 on. "--signing-key=" alone gives an empty value, which is refused
      // below.
      if (arg.size() > 13) {
        key_file = arg.substr(14);
      } else if (i + 1 < args.size()) {
        key_file = args[++i];
      } else {
        return usage(err, "--signing-key needs a value");
      }
      if (key_file->empty()) return usage(err, "--signing-key needs a file");
      continue;
    }
    // Anything else counts as an operand, so an option that rollout does not know usually shows up
    // as a wrong count: "--x m.json 5" makes three.
    operands.push_back(arg);
  }
  if (operands.size() != 2 || operands[0].empty()) return usage(err, "rollout takes the manifest file and the percent");
  const std::string& path = operands[0];
  if (path.find('\0') != std::string::npos) return failure(err, Error::New(quoted(path) + " holds a NUL byte"));
  const std::optional<int64_t> percent = parsePercent(operands[1]);
  if (!percent) return usage(err, RolloutPercentError("percent", operands[1]));
  // Stays null without --signing-key, and SetRolloutPercent then gets a null pointer. A key that
  // cannot be loaded ends the command before the manifest is touched.
  Pkey key;
  if (key_file) {
    Result<Pkey> loaded = LoadSigningKey(*key_file);
    if (!loaded) return failure(err, loaded.error());
    key = std::move(*loaded);
  }
  Result<RolloutChange> changed = SetRolloutPercent(path, *percent, key.get());
  if (!changed) return failure(err, changed.error());
  out << "wrote " << path << " (version " << changed->Version << ", rolloutPercent " << *percent << ", was "
      << (changed->Before ? std::to_string(*changed->Before) : std::string("absent")) << ")\n";
  return kExitOK;
}

}  // namespace

// Version "1.1.0" and platform "darwin-arm64" give "kestrilo-1.1.0-darwin-arm64.zip". Nothing is
// checked here: Pack runs ValidateName on both parts first, which keeps path separators out of the
// name.
std::string ArchiveFileName(std::string_view version, std::string_view platform) {
  return "kestrilo-" + std::string(version) + "-" + std::string(platform) + ".zip";
}

std::string RolloutPercentError(std::string_view what, std::string_view text) {
  return std::string(what) + " " + quoted(text) + " is not a whole number from 0 to 100";
}

Error ValidateName(std::string_view what, std::string_view value) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '+';
  };
  // The names become parts of file names and URLs. Without "/" a value cannot point into another
  // directory, and "." and ".." are refused because their characters alone would pass. "1.2.0+b1"
  // is accepted, "a/b" and "not a version" are not.
  if (value.empty() || value.size() > kMaxNameBytes || value == "." || value == ".." ||
      !std::all_of(value.begin(), value.end(), allowed)) {
    return Error::New(std::string(what) + " " + quoted(value) +
                      " is not a single safe name: use letters, digits, \".\", \"_\", \"-\" and \"+\"");
  }
  return {};
}

Result<std::string> ArtifactURL(std::string_view url_base, std::string_view file_name) {
  const std::string prefix = "--url-base " + quoted(url_base) + ": ";
  Result<worker::ParsedURL> parsed = worker::parseURL(url_base);
  if (Error err = worker::validateHTTPURL(parsed, false)) return Fail(Error::New(prefix + err.text()));
  // The origin is the scheme, "://" and the host. For "https" the first two take 5 + 3 = 8
  // characters, so an origin of that length has no host.
  if (parsed->origin.size() <= parsed->scheme.size() + 3) return Fail(Error::New(prefix + "no host"));
  // A file name added after "?" or "#" would become part of the query or fragment, and the URL
  // would still point at the base.
  if (url_base.find_first_of("?#") != std::string_view::npos) {
    return Fail(Error::New(prefix + "a query or fragment cannot be followed by a file name"));
  }
  std::string url(url_base);
  if (url.back() != '/') url += '/';
  url += file_name;
  // The launcher stores the download under the URL's last name.
  if (worker::safeArtifactName(worker::parseURL(url)) != file_name) {
    return Fail(Error::New(prefix + "does not end in a directory"));
  }
  return url;
}

Result<Packed> Pack(const PackOptions& options) {
  for (auto [what, value] : {std::pair<std::string_view, std::string_view>{"version", options.Version},
                             {"channel", options.Channel},
                             {"platform", options.Platform}}) {
    if (Error err = ValidateName(what, value)) return Fail(err);
  }
  if (!options.MinimumVersion.empty()) {
    if (Error err = ValidateName("minimum version", options.MinimumVersion)) return Fail(err);
  }
  if (Error err = checkReleaseControls(options)) return Fail(err);
  if (options.ExpiresIn) {
    // A manifest that no launcher would take is no release.
    const Time expires = options.PublishedAt.UTC() + *options.ExpiresIn;
    // publishedAt may come from SOURCE_DATE_EPOCH and lie well in the past: with a date 20 days
    // ago and "14d", the manifest would have expired six days before it was made. A zero or
    // negative duration, which parseExpiresIn cannot return, is refused for direct callers.
    if (*options.ExpiresIn <= Duration::zero() || !(Time::Now() < expires)) {
      return Fail(Error::New("the manifest would expire at " + expires.Format() +
                             ", which has passed (publishedAt is " + options.PublishedAt.UTC().Format() + ")"));
    }
  }
  const std::string file_name = ArchiveFileName(options.Version, options.Platform);
  Result<std::string> url = ArtifactURL(options.URLBase, file_name);
  if (!url) return Fail(url.error());
  const std::string dir = path::Clean(options.Dir);
  const std::string out = path::Clean(options.Out);
  // An output directory within DIR would put the archive and its temporaries into the very tree
  // being packed.
  if (Error err = CheckOutputOutside(options.Dir, options.Out)) return Fail(err);
  // Read once and used for the archive and for the deltas alike, so they work from the same list
  // of entries.
  Result<std::vector<Entry>> entries = ReadVersionDir(dir);
  if (!entries) return Fail(entries.error());
  // Loaded this early so that a bad key is found before the output directory is created or a large
  // tree is compressed.
  Pkey signing_key;
  if (!options.SigningKey.empty()) {
    Result<Pkey> key = LoadSigningKey(options.SigningKey);
    if (!key) return Fail(key.error());
    signing_key = std::move(*key);
  }
  // From here on, index i means the same base in `bases`, `deltas` and packed.DeltaPaths. The
  // bases stay open until their deltas have been written.
  std::vector<DeltaBase> bases;
  std::vector<manifest::Delta> deltas;
  for (const std::string& prev : options.DeltaFrom) {
    Result<DeltaBase> base = DeltaBase::Open(prev, options.Platform);
    if (!base) return Fail(base.error());
    const std::string& from = base->Version();
    // Also refuses the same version, from which there is nothing to update.
    if (manifest::compareVersions(from, options.Version) >= 0) {
      return Fail(Error::New("--delta-from " + quoted(prev) + ": version " + quoted(from) + " is not older than " +
                             quoted(options.Version)));
    }
    for (const DeltaBase& earlier : bases) {
      // Compares as versions and not as text, so "1.0" after "1.0.0" is a repeat.
      if (manifest::compareVersions(from, earlier.Version()) == 0) {
        return Fail(Error::New("--delta-from " + quoted(prev) + ": version " + quoted(from) + " is given twice"));
      }
    }
    Result<std::string> delta_url =
        ArtifactURL(options.URLBase, DeltaFileName(options.Version, from, options.Platform));
    if (!delta_url) return Fail(delta_url.error());
    // Copies the version before the next line moves `base` away, since `from` refers to a string
    // inside it. The digest and size are filled in once the delta has been written.
    deltas.push_back({from, *delta_url, "", 0});
    bases.push_back(std::move(*base));
  }

  // Nothing is written before this point.
  if (Error err = files::MakeDirs(out, 0755)) return Fail(Error::WithPrefix("create output directory", err));
  Packed packed;
  packed.ArchivePath = path::Join({out, file_name});
  packed.ManifestPath = path::Join({out, kManifestFileName});
  // Plain file names, not paths. They tell the cleanup below which temporaries belong to this
  // release's outputs, so files of other names in a shared directory are not its concern.
  std::vector<std::string> owners = {file_name, std::string(kManifestFileName)};
  for (const DeltaBase& base : bases) {
    owners.push_back(DeltaFileName(options.Version, base.Version(), options.Platform));
    packed.DeltaPaths.push_back(path::Join({out, owners.back()}));
  }
  // Temporaries of an earlier run into `out` that was killed before it could
  // remove them.
  (void)files::RemoveStaleTemporaries(out, owners);

  // Declared before the first step that can fail with a file on disk, so the early returns below
  // remove the temporary.
  TempPath archive_temp;
  if (Error err = makeTemp(packed.ArchivePath, out, archive_temp)) return Fail(err);
  if (Error err = WriteArchive(*entries, archive_temp.path, options.EntryTime)) return Fail(err);
  Result<worker::FileDigest> digest = FinishArchive(archive_temp.path);
  if (!digest) return Fail(digest.error());
  // A list, because its elements do not move as it grows. A growing vector would copy its
  // TempPaths to new storage and destroy the old ones, whose destructors would remove files still
  // in use.
  std::list<TempPath> delta_temps;
  for (size_t i = 0; i < bases.size(); ++i) {
    TempPath& temp = delta_temps.emplace_back();
    if (Error err = makeTemp(packed.DeltaPaths[i], out, temp)) return Fail(err);
    if (Error err = WriteDelta(bases[i], *entries, temp.path)) return Fail(err);
    Result<worker::FileDigest> delta_digest = FinishArchive(temp.path);
    if (!delta_digest) return Fail(delta_digest.error());
    deltas[i].SHA256 = delta_digest->SHA256;
    deltas[i].Size = delta_digest->Size;
  }
  // Has to wait for the archive's digest and those of the deltas, since they are part of what the
  // manifest states and signs.
  Result<manifest::Manifest> described = DescribeRelease(options, *url, *digest, std::move(deltas), signing_key.get());
  if (!described) return Fail(described.error());
  packed.Manifest = std::move(*described);
  if (Error err = publish(delta_temps, archive_temp, packed, out)) return Fail(err);
  return packed;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return usage(err, "a command is required");
  const std::string& cmd = args[0];
  // "--help" works in any position, even where an option's value would stand, and wins over
  // whatever else is wrong with the command line. "-h" and "help" count only as the first
  // argument.
  if (cmd == "--help" || cmd == "-h" || cmd == "help" || std::find(args.begin(), args.end(), "--help") != args.end()) {
    out << kUsage;
    return kExitOK;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "pack") return pack(rest, out, err);
  if (cmd == "keygen") return keygen(rest, out, err);
  if (cmd == "rollout") return rollout(rest, out, err);
  return usage(err, "unknown command " + quoted(cmd));
}

}  // namespace kestrilo::release
