// The newest signed release a launcher has seen, kept in its state
// directory so that a release server (or whoever stands in its place) that
// replays an older signed manifest after a newer one gets no launcher to go
// back, also after a restart:
//
//   <state_dir>/newest-release.json   {"version": ..., "sha256": ...,
//                                      "publishedAt": ..., "seenAt": ...}
//
// Written only from manifests whose signatures checked (the build trusts
// keys): an unsigned manifest proves nothing, and one from an attacker would
// otherwise hold every later release back. Written atomically with mode 0600
// and flushed with its directory before the check offers the release, so a
// release once offered is the floor after any crash. The checks of one
// launcher run one at a time, so it has one writer and needs no lock.
// Functions of plain values and files; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "manifest/manifest.h"

namespace kestrilo::update {

struct NewestRelease {
  std::string Version{};
  std::string SHA256{};
  Time PublishedAt{};  // the zero time when the manifest had none
  Time SeenAt{};       // when this launcher first saw it, for people reading the file

  static auto JsonFields() {
    using json::Field;
    using json::Omit;
    return std::make_tuple(Field("version", &NewestRelease::Version), Field("sha256", &NewestRelease::SHA256),
                           Field("publishedAt", &NewestRelease::PublishedAt, Omit::kZero),
                           Field("seenAt", &NewestRelease::SeenAt, Omit::kZero));
  }
};

// The size past which the file is not read: it holds one short record.
inline constexpr size_t kMaxNewestReleaseBytes = 4096;

std::string NewestReleasePath(std::string_view state_dir);

// The record; nullopt when `state_dir` is empty or the file is absent.
// A file that is no regular file (never waited on or followed), too large
// or not a record fails; the caller goes on as without one, and the next
// write replaces it.
Result<std::optional<NewestRelease>> ReadNewestRelease(std::string_view state_dir);
// Replaces the record with `newest` (nothing with an empty `state_dir`).
Error KeepNewestRelease(std::string_view state_dir, const NewestRelease& newest);

// The record of `release`, seen at `now`.
NewestRelease NewestOf(const manifest::Manifest& release, Time now);

// Whether `release` comes after `newest`: a version that orders after it, or
// the same version published later (a republished build). The versions
// decide between different versions, whatever their publication times say.
bool IsNewerThan(const manifest::Manifest& release, const NewestRelease& newest);
// The same for two records.
bool IsNewerThan(const NewestRelease& a, const NewestRelease& b);

// Succeeds unless `release` is older than `newest`: its version orders
// before, or it is the same version published earlier (an older build of
// it; a manifest without publishedAt counts as published before any other).
// The errors, with code kServer:
//   "release manifest offers %q, older than %q seen here before: refused as a rollback"
//   "release manifest of %q published <t> is older than the one seen here before, published <t>: refused as a rollback"
Error RefuseRollback(const manifest::Manifest& release, const NewestRelease& newest);

}  // namespace kestrilo::update
