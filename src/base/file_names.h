// The names a file's companions take beside it on disk. Whatever writes one of
// these and whatever later looks for leftovers both get the name here, so the
// two cannot drift apart. The install layout's own names (versions,
// downloads, the pointer, the session file) sit beside AppPaths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrilo::files {

// "<path>.tmp-XXXXXX": the template mkstemp fills in for a write in progress.
std::string TempFileTemplate(std::string_view path);
// "<path>.tmp-": what every temporary of `path` starts with; `path` may be a
// bare name when a directory listing is searched.
std::string TempFilePrefix(std::string_view path);
// Whether directory entry `name` is a temporary of the file named `base`
// (a bare name): the prefix followed by at least one character.
bool IsTempFileOf(std::string_view name, std::string_view base);
// The inverse of the temporaries: the name a temporary belongs to (the part
// before its last ".tmp-", which must be followed by at least one
// character), or nothing when `name` is no temporary. "current.json.bak.tmp-1"
// belongs to "current.json.bak".
std::optional<std::string_view> TempFileOwner(std::string_view name);
// "<path>.bak": the copy of what `path` held before its last replacement.
std::string BackupFileName(std::string_view path);
// "<path>.lock": the advisory lock that guards `path`.
std::string LockFileName(std::string_view path);
// "<path>.partial": a download of `path` that is not complete yet.
std::string PartialFileName(std::string_view path);
// The inverse: the name whose download `name` is ("app.zip" for
// "app.zip.partial"), or nothing when `name` is no partial download.
std::optional<std::string_view> PartialFileOwner(std::string_view name);
// "<path>.resume": the record kept beside an interrupted download of `path`
// ("<path>.partial") that a later attempt may continue.
std::string ResumeRecordName(std::string_view path);
// The inverse: the name whose download `name` records ("app.zip" for
// "app.zip.resume"), or nothing when `name` is no resume record.
std::optional<std::string_view> ResumeRecordOwner(std::string_view name);

}  // namespace kestrilo::files
