// The pointer's plain write and reads, for the update subsystem's own code,
// its tests, its benches and its fuzz target. Everything else changes the
// pointer with UpdateCurrentPointer, which holds the locks that this write
// does not.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "update/pointer.h"

namespace kestrilo::update {

// Replaces the file at `path` with `pointer`, written exactly as passed (no
// field is set here). First, when `path` can be read, its bytes are copied to
// the backup (a failure there is ignored); when it cannot, an existing backup
// is left alone. Each file is replaced atomically (temporary file in the same
// directory, renamed) with mode 0600: the record is flushed before its rename
// and the directory after it, so that a write that returned survives a power
// cut; the backup is not flushed. The parent directory is created (0755) when
// missing. On failure before the rename the previous file at `path` is intact
// and no temporary file remains; a failed flush of the directory is returned
// with the new record in place.
// Takes no lock: concurrent writers each leave a complete file and the later
// rename wins, and a cycle of UpdateCurrentPointer may remove this write's
// temporary file. Only for setting up a state, never beside live changes.
Error WriteCurrentPointer(const std::string& path, const CurrentPointer& pointer);

// Reads one pointer file, without any fallback. Fails with the read error
// unchanged (a missing file gives an error for which IsNotExist holds), the
// decoding error, or ErrCurrentPointerIncomplete. Everything else uses
// ReadCurrentPointer.
Result<CurrentPointer> readPointerFile(const std::string& path);

// The record in the bytes of one pointer file: readPointerFile without the
// reading, with its decoding error or ErrCurrentPointerIncomplete.
Result<CurrentPointer> decodePointer(std::string_view data);

}  // namespace kestrilo::update
