// Deflating the archive's files in worker threads ahead of libzip, which then
// copies each file's deflated bytes as they are instead of deflating them
// itself. zlib is driven with the settings libzip uses for level
// kCompressionLevel (raw deflate, 15-bit window, memory level 9, default
// strategy), whose output does not depend on how the input is cut into
// reads, so the archive holds the same bytes as when libzip deflates.
//
// Workers take files in archive order, and memory stays bounded: a file is
// started only while the deflated files not yet copied by libzip came from
// at most kMaxBytesInFlight of input, and its bytes are freed once libzip
// has copied them. Files larger than that are left to libzip (DeflatedAhead).
//
// Threads: the deflater owns its workers and joins them when destroyed;
// Source's callbacks run on libzip's thread, the one that writes the archive.
#pragma once

#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "tools/release/tree.h"

namespace kestrilo::release {

class Deflater {
 public:
  static constexpr uint64_t kMaxBytesInFlight = uint64_t{64} << 20;

  // Whether the workers deflate `e`; libzip deflates the other files itself.
  static bool DeflatedAhead(const Entry& e);

  // `entries` outlives the deflater; `jobs` are indexes of files in it, in
  // the order in which libzip will read them. Starts up to four workers
  // (fewer, or none, under a low thread limit: then libzip's thread deflates
  // each file when it needs it).
  Deflater(const std::vector<Entry>& entries, std::vector<size_t> jobs);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // The libzip source of job `job`'s deflated bytes; libzip frees it.
  zip_source_t* Source(zip_t* za, size_t job);

  // The first failure of a worker, which names the file.
  Error FirstFailure();

 private:
  enum class State { kWaiting, kRunning, kDone, kFailed, kCopied };
  struct FreeBytes {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  struct Slot {
    Deflater* owner = nullptr;
    size_t job = 0;
    std::unique_ptr<unsigned char, FreeBytes> data;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
    // Used by libzip's thread only.
    uint64_t readPos = 0;
    zip_error_t zerr;
  };

  uint64_t inputSize(size_t job) const { return static_cast<uint64_t>(entries_[jobs_[job]].size); }
  void work();
  // Deflates the file at `path` into slot.data; the slot is this worker's
  // until its state says it is done.
  static Error deflateFile(const std::string& path, Slot& slot);
  // Records the outcome of a job's deflate and wakes its waiter.
  void finish(size_t job, Error err) LOCKS_EXCLUDED(mu_);
  // Waits until the slot's job is deflated: kDone, kCopied once libzip has
  // copied it, or kFailed.
  State await(Slot& slot) LOCKS_EXCLUDED(mu_);
  void release(Slot& slot);
  static zip_int64_t callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd);

  const std::vector<Entry>& entries_;
  const std::vector<size_t> jobs_;
  std::vector<Slot> slots_;
  Mutex mu_;
  CondVar cv_;
  // Per job: where it stands, and the failure that names its file.
  struct Progress {
    State state = State::kWaiting;
    Error error;
  };
  std::vector<Progress> progress_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;        // the next job a worker takes
  size_t wanted_ GUARDED_BY(mu_) = 0;      // the latest job libzip has waited for
  uint64_t inFlight_ GUARDED_BY(mu_) = 0;  // input bytes of jobs taken and not yet copied
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;
};

}  // namespace kestrilo::release
