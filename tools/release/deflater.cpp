/*
 * Deflates files into memory on a few worker threads and feeds the results to libzip through a
 * source callback. Workers take jobs in order while the input bytes in flight stay within a
 * budget; libzip's thread waits in await for the job it needs, copies the data out, and gives the
 * share back in release. Job states, the budget and the job counters are guarded by mu_. A slot's
 * data is written without the lock by the thread running its job, and read after await has seen
 * the job finished.
 */
#include "tools/release/deflater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "tools/release/release.h"

namespace kestrilo::release {

// Empty files are stored, and files above the budget are left to libzip, because a job holds its
// whole output in memory. The sign is tested before the cast, which would turn a negative size
// into a huge one.
bool Deflater::DeflatedAhead(const Entry& e) {
  return e.kind == EntryKind::kFile && e.size > 0 && static_cast<uint64_t>(e.size) <= kMaxBytesInFlight;
}

// slots_ and progress_ take their sizes from jobs_, so jobs_ must be declared before them. The
// slots must not move afterwards: workers and libzip hold their addresses.
Deflater::Deflater(const std::vector<Entry>& entries, std::vector<size_t> jobs)
    : entries_(entries), jobs_(std::move(jobs)), slots_(jobs_.size()), progress_(jobs_.size()) {
  for (size_t j = 0; j < slots_.size(); ++j) {
    slots_[j].owner = this;
    slots_[j].job = j;
    zip_error_init(&slots_[j].zerr);
  }
  // hardware_concurrency may return 0, which the clamp raises to 1. With 16 cores and 3 jobs this
  // gives 4, then 3; without jobs, no thread starts.
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  threads = static_cast<unsigned>(std::min<size_t>(threads, jobs_.size()));
  for (unsigned t = 0; t < threads; ++t) {
    // Under a low thread limit fewer workers start, or none, and then
    // libzip's thread deflates each file when it needs it.
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

Deflater::~Deflater() {
  {
    MutexLock lock(mu_);
    // Set under the lock so that a worker about to wait can't miss it. A worker in the middle of a
    // file finishes that file before the join returns.
    stop_ = true;
  }
  cv_.NotifyAll();
  for (std::thread& t : workers_) t.join();
  for (Slot& s : slots_) zip_error_fini(&s.zerr);
}

zip_source_t* Deflater::Source(zip_t* za, size_t job) {
  return zip_source_function(za, &Deflater::callback, &slots_[job]);
}

// Gives the failure with the lowest job number, which need not be the earliest in time.
Error Deflater::FirstFailure() {
  MutexLock lock(mu_);
  for (const Progress& p : progress_) {
    if (p.state == State::kFailed) return p.error;
  }
  return {};
}

// Taking a job, charging its size and marking it running happen under one lock, so no two workers
// get the same job. If earlier jobs fill the budget while libzip waits for job 3, wanted_ is 3 and
// job 3 is taken anyway, but job 4 has to wait for room.
void Deflater::work() {
  for (;;) {
    size_t job = 0;
    {
      MutexLock lock(mu_);
      // The job libzip waits for is always taken, whatever the budget, so
      // that a wait can never outlast the workers.
      while (!(stop_ || next_ == jobs_.size() || inFlight_ == 0 ||
               inFlight_ + inputSize(next_) <= kMaxBytesInFlight || next_ <= wanted_)) {
        cv_.Wait(mu_);
      }
      if (stop_ || next_ == jobs_.size()) return;
      job = next_++;
      inFlight_ += inputSize(job);
      progress_[job].state = State::kRunning;
    }
    finish(job, deflateFile(entries_[jobs_[job]].source, slots_[job]));
  }
}

void Deflater::finish(size_t job, Error err) {
  {
    MutexLock lock(mu_);
    progress_[job].state = err ? State::kFailed : State::kDone;
    progress_[job].error = std::move(err);
  }
  cv_.NotifyAll();
}

Error Deflater::deflateFile(const std::string& path, Slot& slot) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  z_stream zs{};
  // Negative window bits give a raw deflate stream without zlib's header and checksum, as zip
  // entries need; the CRC is computed separately below.
  if (deflateInit2(&zs, kCompressionLevel, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) {
    close(fd);
    return Error::New("deflate " + path + ": out of memory");
  }
  struct stat st;
  // Room for the worst case at the current size. If fstat fails, the buffer starts at 4096 bytes
  // and grows in the loop.
  uint64_t capacity = fstat(fd, &st) == 0 ? deflateBound(&zs, static_cast<uLong>(st.st_size)) : 0;
  capacity = std::max<uint64_t>(capacity, 4096);
  slot.data.reset(static_cast<unsigned char*>(std::malloc(capacity)));
  constexpr size_t kReadBytes = 256 << 10;
  std::unique_ptr<unsigned char[]> in(new unsigned char[kReadBytes]);
  uint64_t used = 0;
  uLong crc = crc32(0, nullptr, 0);
  Error err;
  int flush = Z_NO_FLUSH;
  while (!err && slot.data) {
    if (flush == Z_NO_FLUSH) {
      ssize_t n = read(fd, in.get(), kReadBytes);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = Error::FromErrno("read", path, errno);
        break;
      }
      // End of file: the same pass goes on to deflate with no input, which writes out what zlib
      // still holds and ends the stream.
      if (n == 0) flush = Z_FINISH;
      slot.size += static_cast<uint64_t>(n);
      crc = crc32(crc, in.get(), static_cast<uInt>(n));
      zs.next_in = in.get();
      zs.avail_in = static_cast<uInt>(n);
    }
    int rc = Z_OK;
    do {
      // A file that grew since it was listed needs more room.
      if (capacity - used < 1024) {
        // On failure slot.data still owns the old block. On success realloc has already disposed
        // of it, so the pointer is released, not freed, before the new one is stored.
        unsigned char* grown = static_cast<unsigned char*>(std::realloc(slot.data.get(), capacity * 2));
        if (grown == nullptr) {
          rc = Z_MEM_ERROR;
          break;
        }
        (void)slot.data.release();
        slot.data.reset(grown);
        capacity *= 2;
      }
      // avail_out is 32 bits wide, so a larger buffer is offered in pieces.
      uInt room = static_cast<uInt>(std::min<uint64_t>(capacity - used, UINT32_MAX));
      zs.next_out = slot.data.get() + used;
      zs.avail_out = room;
      rc = deflate(&zs, flush);
      used += room - zs.avail_out;
    } while (rc == Z_OK && zs.avail_out == 0);
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR is no failure here: it comes when the previous call filled the output exactly
    // and nothing was left to do.
    if (rc == Z_MEM_ERROR) {
      err = Error::New("deflate " + path + ": out of memory");
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err = Error::New("deflate " + path + ": zlib error " + std::to_string(rc));
    }
  }
  if (!err && !slot.data) err = Error::New("deflate " + path + ": out of memory");
  deflateEnd(&zs);
  close(fd);
  slot.compressedSize = used;
  slot.crc = static_cast<uint32_t>(crc);
  return err;
}

// Blocks until the job is done, failed or already copied, running it on the calling thread if
// there are no workers.
Deflater::State Deflater::await(Slot& slot) {
  const size_t job = slot.job;
  bool here = false;
  {
    MutexLock lock(mu_);
    // With no workers, libzip's thread deflates each job when it needs it.
    if (workers_.empty() && progress_[job].state == State::kWaiting) {
      here = true;
      progress_[job].state = State::kRunning;
      // Charged here as in work, because release subtracts it again.
      inFlight_ += inputSize(job);
    }
  }
  if (here) finish(job, deflateFile(entries_[jobs_[job]].source, slot));
  MutexLock lock(mu_);
  wanted_ = std::max(wanted_, job);
  cv_.NotifyAll();
  while (progress_[job].state == State::kWaiting || progress_[job].state == State::kRunning) cv_.Wait(mu_);
  const State state = progress_[job].state;
  // libzip fetches this general error through ZIP_SOURCE_ERROR; the detailed one stays in
  // progress_ for FirstFailure.
  if (state == State::kFailed) zip_error_set(&slot.zerr, ZIP_ER_READ, EIO);
  return state;
}

// The state check makes a repeated close harmless: the share of the budget is given back once.
// Sizes and CRC stay in the slot, so a later stat still works.
void Deflater::release(Slot& slot) {
  {
    MutexLock lock(mu_);
    if (progress_[slot.job].state != State::kDone) return;
    progress_[slot.job].state = State::kCopied;
    slot.data.reset();
    inFlight_ -= inputSize(slot.job);
  }
  cv_.NotifyAll();
}

zip_int64_t Deflater::callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  Slot& slot = *static_cast<Slot*>(userdata);
  Deflater& self = *slot.owner;
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) {
        zip_error_set(&slot.zerr, ZIP_ER_INVAL, 0);
        return -1;
      }
      if (self.await(slot) == State::kFailed) return -1;
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
      st->size = slot.size;
      st->comp_size = slot.compressedSize;
      st->comp_method = ZIP_CM_DEFLATE;
      st->crc = slot.crc;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_OPEN: {
      const State state = self.await(slot);
      if (state == State::kFailed) return -1;
      if (state != State::kDone) {  // copied once already
        zip_error_set(&slot.zerr, ZIP_ER_INTERNAL, 0);
        return -1;
      }
      slot.readPos = 0;
      return 0;
    }
    case ZIP_SOURCE_READ: {
      // No lock is needed, as the job was done when the source was opened. With 10000 compressed
      // bytes and a len of 8192, the calls return 8192, 1808 and then 0, the end of the data.
      uint64_t n = std::min<uint64_t>(len, slot.compressedSize - slot.readPos);
      if (n > 0) std::memcpy(data, slot.data.get() + slot.readPos, n);
      slot.readPos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      self.release(slot);
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&slot.zerr, data, len);
    // The slot belongs to the Deflater, so there is nothing to free.
    case ZIP_SOURCE_FREE:
      return 0;
    default:
      zip_error_set(&slot.zerr, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace kestrilo::release
