// Starting, signalling and waiting for app processes. The supervisor only ever
// goes through ProcessLauncher and ManagedProcess, so that its logic can run
// against a fake; osProcessLauncher and osProcess are the real thing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace kestrilo::supervisor {

// Extra environment for a started process: variable name to value.
using Environment = std::map<std::string, std::string>;

// "app executable is required": Start was given an empty path.
extern const Error ErrAppExecutableRequired;
// "os: process already finished": the process has been reaped, so its id may
// belong to another process by now and is never signalled again.
extern const Error ErrProcessDone;
// "wait was already called": Wait is called once per process.
extern const Error ErrWaitCalled;

// A started process. Held by shared reference; the object itself is the
// process's identity (ids are reused, objects are not).
class ManagedProcess {
 public:
  virtual ~ManagedProcess() = default;

  // Stops the process group at once (SIGKILL).
  virtual Error ForceKill() = 0;
  // Asks the process group to terminate (SIGTERM). A process that ignores
  // SIGTERM keeps running; escalating to ForceKill is the caller's decision.
  virtual Error Kill() = 0;
  // The process id; 0 when there is no started process.
  virtual int64_t PID() const = 0;
  // Blocks until the process has exited and is reaped. Success exactly when it
  // exited with status 0; otherwise an error such as "exit status 3" or
  // "signal: killed". Called once per process.
  virtual Error Wait() = 0;
};

// How a process ended, as its Wait error says: its exit status (0 for
// success), or the signal that killed it; -1 and 0 when the error says
// neither (a process that is not the launcher's child).
struct ExitCause {
  int status = -1;
  int signal = 0;
};
ExitCause ExitCauseOf(const Error& wait_err);

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;

  // Starts `executable` with no arguments. `extra_env` is added to the
  // launcher's environment as envMapToList describes. Cancelling `ctx` while
  // the process runs sends it (the process alone) SIGKILL.
  virtual Result<std::shared_ptr<ManagedProcess>> Start(const Context& ctx, const std::string& executable,
                                                        const Environment& extra_env) = 0;
};

// The operating system's launcher; one stateless instance serves all launches.
//
// Start runs the executable path as given (no PATH search) in the launcher's
// working directory, as the leader of a new process group, with the null device
// on standard input, output and error, no other inherited descriptors (also
// none opened concurrently by other threads), an empty signal mask and every
// signal at its default disposition. The environment is the launcher's
// environment followed by envMapToList(extra_env); of entries with the same name
// the last one wins. Errors: ErrAppExecutableRequired for an empty path;
// "fork/exec <path>: invalid argument" when the path or an extra variable's
// name or value holds a NUL byte; the context's error when it has already
// ended (nothing is started); "fork/exec <path>: <reason>" when the system
// cannot start the executable.
// Safe to call from several threads at once, but not concurrently with
// changes to the launcher's own environment (setenv).
class osProcessLauncher final : public ProcessLauncher {
 public:
  Result<std::shared_ptr<ManagedProcess>> Start(const Context& ctx, const std::string& executable,
                                                const Environment& extra_env) override;
};

// A process started by osProcessLauncher.
//
// Kill and ForceKill signal the whole group made at spawn (its id is the
// process id; it is never looked up, since the app may have moved into another
// group, the launcher's own among them); when the group signal fails they send
// SIGKILL to the process alone and return that send's result. Once Wait has reaped the
// process both return ErrProcessDone and signal nothing.
//
// Threads: Kill, ForceKill and PID may be called from any thread, also while
// another thread is blocked in Wait. A per-process mutex orders them against
// the reap: Wait first waits without reaping (the id stays reserved), then
// takes the mutex, reaps and marks the process reaped, so that no signal can
// reach a reused id. A second Wait returns ErrWaitCalled at once.
//
// Destroying the object without Wait leaves the exited process unreaped.
class osProcess final : public ManagedProcess {
 public:
  // Only osProcessLauncher makes these.
  class Key {
    friend class osProcessLauncher;
    Key() = default;
  };
  osProcess(Key, pid_t pid);
  ~osProcess() override;
  osProcess(const osProcess&) = delete;
  osProcess& operator=(const osProcess&) = delete;

  Error ForceKill() override;
  Error Kill() override;
  int64_t PID() const override;
  Error Wait() override;

 private:
  friend class osProcessLauncher;
  Error signalGroup(int group_signal);
  void killOnCancel();

  const pid_t pid_;
  Mutex mu_;
  bool reaped_ GUARDED_BY(mu_) = false;
  bool waitCalled_ GUARDED_BY(mu_) = false;
  // Kills the process when the start context ends. Set by Start before the
  // object is shared; reset by Wait and the destructor without holding mu_,
  // because the callback itself takes mu_ and resetting waits for it.
  CancelRegistration onCancel_;
};

}  // namespace kestrilo::supervisor
