// The worker process's one job: read a request, do it, report.
#pragma once

#include "update/worker.h"

namespace kestrilo::worker {

// Reads one request line from `in_fd` (update/worker_protocol.h), runs it on
// `worker` and writes its events and its result to `out_fd`, with a sign of
// life every `alive_every` while the work runs, when it moved since the last
// one (worker/work_progress.h). A request that cannot be read
// is answered with a "failed" event. When the output can no longer be
// written the work is cancelled; when the input ends or anything more comes
// on it while the work runs (the launcher is gone), the process ends at once
// with status 3. Returns the process's exit status: 0 when the result was
// written, whether the work succeeded or failed; 2 when the request could not
// be read; 3 when the output failed.
int ServeWorkerRequest(int in_fd, int out_fd, update::Worker& worker, Duration alive_every = std::chrono::seconds(1));

}  // namespace kestrilo::worker
