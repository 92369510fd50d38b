#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include "platform/spawn_internal.h"

extern char** environ;

namespace kestrilo::platform {

namespace {

constexpr const char* kNullDevice = "/dev/null";

// Frees the spawn setup on every way out of StartProcess.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attrReady = false;
  bool actionsReady = false;
  ~SpawnSetup() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attrReady) posix_spawnattr_destroy(&attr);
  }
};

// The setup of one start; 0 or the system's error code.
int prepare(SpawnSetup& setup, const SpawnOptions& options) {
  if (int rc = posix_spawnattr_init(&setup.attr)) return rc;
  setup.attrReady = true;
  if (int rc = posix_spawn_file_actions_init(&setup.actions)) return rc;
  setup.actionsReady = true;

  // Nothing of this process's signal state (a thread's mask, ignored
  // signals) is carried over.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0 && options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  // A descriptor given for a stream is at least 3 (this process's own
  // standard streams are open), so no dup2 below overwrites another's source.
  if (rc == 0) {
    rc = options.stdin_fd >= 0
             ? posix_spawn_file_actions_adddup2(&setup.actions, options.stdin_fd, STDIN_FILENO)
             : posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, kNullDevice, O_RDONLY, 0);
  }
  if (rc == 0) {
    rc = options.stdout_fd >= 0
             ? posix_spawn_file_actions_adddup2(&setup.actions, options.stdout_fd, STDOUT_FILENO)
             : posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, kNullDevice, O_WRONLY, 0);
  }
  if (rc == 0 && options.stderr_fd >= 0) {
    rc = posix_spawn_file_actions_adddup2(&setup.actions, options.stderr_fd, STDERR_FILENO);
  } else if (rc == 0 && !options.inherit_stderr) {
    rc = posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, kNullDevice, O_WRONLY, 0);
  }
  // Closing in the child, rather than relying on close-on-exec, also covers
  // descriptors that other threads open without it while we spawn.
  if (rc == 0) rc = closeOtherDescriptors(&setup.actions, &flags);
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, flags);
  return rc;
}

}  // namespace

Result<pid_t> StartProcess(const std::string& path, const SpawnOptions& options) {
  std::vector<std::string> args = {path};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  if (options.environment) {
    env_entries = *options.environment;
    envp.reserve(env_entries.size() + 1);
    for (std::string& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  SpawnSetup setup;
  int rc = prepare(setup, options);
  pid_t pid = -1;
  if (rc == 0) {
    rc = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(),
                     options.environment ? envp.data() : environ);
  }
  if (rc != 0) return Fail(Error::FromErrno("start", path, rc));
  return pid;
}

}  // namespace kestrilo::platform
