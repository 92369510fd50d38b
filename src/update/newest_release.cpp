/*
 * Keeps the newest release as a floor on disk and tells which manifests fall below it. NewestOf
 * turns a manifest into a record, KeepNewestRelease stores it as JSON, and ReadNewestRelease gives
 * it back for RefuseRollback and IsNewerThan to compare with. The comparisons touch no file.
 * KeepNewestRelease overwrites without comparing, so the caller must ask IsNewerThan first or the
 * floor can move down.
 */
#include "update/newest_release.h"

#include "base/files.h"
#include "base/quote.h"
#include "platform/app_paths.h"

namespace kestrilo::update {

namespace {

constexpr size_t kRecordMaxDepth = 2;

std::string timeText(const Time& t) { return t.IsZero() ? std::string("(no time)") : t.UTC().Format(); }

}  // namespace

std::string NewestReleasePath(std::string_view state_dir) { return platform::NewestReleasePathIn(state_dir); }

Result<std::optional<NewestRelease>> ReadNewestRelease(std::string_view state_dir) {
  if (state_dir.empty()) return std::optional<NewestRelease>();
  const std::string file = NewestReleasePath(state_dir);
  Result<std::string> data = files::ReadRegularFile(file, kMaxNewestReleaseBytes);
  if (!data) {
    // A missing file is a success without a record; other read errors pass through unchanged.
    if (IsNotExist(data.error())) return std::optional<NewestRelease>();
    return Fail(data.error());
  }
  Result<NewestRelease> record = json::Decode<NewestRelease>(*data, kRecordMaxDepth);
  if (!record) return Fail(Error::Wrap(file + ": " + record.error().text(), record.error()));
  // Decoding accepts a record that lacks the key, and an empty version would leave nothing to
  // compare with.
  if (record->Version.empty()) return Fail(Error::New(file + ": version is required"));
  return std::optional<NewestRelease>(std::move(*record));
}

Error KeepNewestRelease(std::string_view state_dir, const NewestRelease& newest) {
  if (state_dir.empty()) return {};
  if (Error err = files::MakeDirs(std::string(state_dir), 0700)) return err;
  // Flushed with its directory: the release is offered only after this
  // returns, and after a power loss the floor must still be there.
  return files::WriteFileAtomic(NewestReleasePath(state_dir), json::EncodeIndented(newest) + "\n",
                                {.mode = 0600, .sync_dir = true});
}

NewestRelease NewestOf(const manifest::Manifest& release, Time now) {
  return NewestRelease{release.Version, release.SHA256, release.PublishedAt.UTC(), now.UTC()};
}

bool IsNewerThan(const NewestRelease& a, const NewestRelease& b) {
  const int order = manifest::compareVersions(a.Version, b.Version);
  // With equal versions, times 2001 against 2000 give true; equal times give false both ways
  // round.
  return order > 0 || (order == 0 && b.PublishedAt < a.PublishedAt);
}

bool IsNewerThan(const manifest::Manifest& release, const NewestRelease& newest) {
  // SeenAt stays zero because the comparison never reads it.
  return IsNewerThan(NewestRelease{release.Version, release.SHA256, release.PublishedAt, {}}, newest);
}

Error RefuseRollback(const manifest::Manifest& release, const NewestRelease& newest) {
  const int order = manifest::compareVersions(release.Version, newest.Version);
  if (order < 0) {
    return Error::New("release manifest offers " + QuoteShort(release.Version) + ", older than " +
                          QuoteShort(newest.Version) + " seen here before: refused as a rollback",
                      ErrorCode::kServer);
  }
  // Strictly earlier, so the very release that set the floor passes again: 2000 against 2000 is no
  // rollback, 1999 is.
  if (order == 0 && release.PublishedAt < newest.PublishedAt) {
    return Error::New("release manifest of " + QuoteShort(release.Version) + " published " +
                          timeText(release.PublishedAt) + " is older than the one seen here before, published " +
                          timeText(newest.PublishedAt) + ": refused as a rollback",
                      ErrorCode::kServer);
  }
  return {};
}

}  // namespace kestrilo::update
