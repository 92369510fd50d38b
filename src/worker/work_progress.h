// How far the update work of this process has moved: a count that the work
// raises as it goes (bytes downloaded, read for a digest or unpacked, entries
// written, the layout lock taken) and that the worker's sign of life reads
// (worker/serve.h): "alive" is sent only when the count moved since the last
// one, so that work stuck in a wait that ends only by its own limit, or not
// at all, falls silent and the launcher's silence limit applies to it. A
// worker process runs one operation, so one count per process serves it.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrilo::worker {

namespace internal {
inline std::atomic<uint64_t>& workProgress() {
  static std::atomic<uint64_t> count{0};
  return count;
}
}  // namespace internal

// The work moved. Cheap enough for every chunk of bytes; from any thread.
inline void NoteWorkMoved() { internal::workProgress().fetch_add(1, std::memory_order_relaxed); }

// The count so far; it never goes down.
inline uint64_t WorkMoved() { return internal::workProgress().load(std::memory_order_relaxed); }

}  // namespace kestrilo::worker
