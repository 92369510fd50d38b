// Forced into every shared source by scripts/portability: the names that
// Linux has and macOS lacks (or has with another meaning) become errors, so
// that a shared file which uses one fails the check as it would fail a macOS
// build. Such calls belong in a *_linux.cpp file of the platform room, with a
// *_darwin.cpp counterpart.
//
// The headers that declare the names come first: a poisoned name is an error
// wherever it appears afterwards, system headers included, and their include
// guards keep them from being read again. Macros are undefined before they
// are poisoned, else `#undef` alone would leave the enumerator usable.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>
#if __has_include(<sys/pidfd.h>)
#include <sys/pidfd.h>
#endif

// Flags macOS does not have: descriptors are made close-on-exec and
// non-blocking with fcntl, and SO_NOSIGPIPE stands in for MSG_NOSIGNAL.
#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#undef MSG_NOSIGNAL
#undef MSG_MORE
#undef O_TMPFILE
#undef O_PATH
#undef O_DIRECT
#undef O_NOATIME
// The boot clock, which counts time suspended; macOS has its continuous clock.
#undef CLOCK_BOOTTIME
#pragma GCC poison SOCK_CLOEXEC SOCK_NONBLOCK MSG_NOSIGNAL MSG_MORE O_TMPFILE O_PATH O_DIRECT O_NOATIME CLOCK_BOOTTIME

// Calls macOS does not have. Only names that nothing else spells: a member
// such as std::list::splice would be poisoned with the call.
#pragma GCC poison pipe2 accept4 dup3 syncfs renameat2 memfd_create copy_file_range sendfile
#pragma GCC poison fallocate posix_fadvise sync_file_range statx getrandom close_range gettid prctl ppoll
#pragma GCC poison epoll_create epoll_create1 epoll_ctl epoll_wait epoll_pwait
#pragma GCC poison inotify_init inotify_init1 inotify_add_watch inotify_rm_watch
#pragma GCC poison signalfd timerfd_create timerfd_settime timerfd_gettime eventfd eventfd_read eventfd_write
#pragma GCC poison pidfd_open pidfd_send_signal
