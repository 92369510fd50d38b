#!/usr/bin/env python3
"""Turns strace's record of the programs' file operations into the steps the
power-loss model replays (the log format of the recording seam,
src/base/crash_point.cpp: one line a step, "OP HEXPATH HEXARG NUMBER", "-"
for an empty argument).

The traces come from

    strace -ff -ttt -y -xx -s 16777216 -e trace=<TRACED> -o PREFIX ...

one file a thread (PREFIX.TID), merged here by their timestamps. Only the
successful calls of threads running one of the --program names are kept: a
process is known by what it last executed, a child by its parent's. Paths
are made absolute from the descriptors' paths that -y prints (the directory
descriptor of an *at call, the working directory's for a relative path).

Usage: strace_steps.py [--program NAME]... [--under DIR] [--sizes FILE]
                       --out LOG TRACE...
--sizes names the lengths of files that existed before the trace began
("HEXPATH SIZE" lines), for writes made in append mode.
"""

import argparse
import os
import re
import sys

# What to pass to strace's -e trace=.
TRACED = ",".join([
    "open", "openat", "creat", "close", "dup", "dup2", "dup3", "fcntl", "lseek", "read", "readv",
    "write", "pwrite64", "writev", "pwritev", "pwritev2",
    "truncate", "ftruncate", "chmod", "fchmod", "fchmodat",
    "fsync", "fdatasync", "syncfs",
    "rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "mkdir", "mkdirat",
    "symlink", "symlinkat", "link", "linkat", "copy_file_range", "sendfile",
    "chdir", "fchdir", "clone", "clone3", "fork", "vfork", "execve", "execveat",
])

LINE = re.compile(r"^(\d+\.\d+) (\w+)\((.*)\) += (-?\d+|\?)(<[^>]*>)?(.*)$")
UNFINISHED = re.compile(r"^(\d+\.\d+) (\w+)\((.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(\d+\.\d+) <\.\.\. (\w+) resumed>(.*)\) += (-?\d+|\?)(<[^>]*>)?(.*)$")


def unescape(text):
    """The bytes of a string as strace -xx prints it (without the quotes)."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n == "x":
                out.append(int(text[i + 2:i + 4], 16))
                i += 4
                continue
            simple = {"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, "\\": 92, '"': 34}
            if n in simple:
                out.append(simple[n])
                i += 2
                continue
            m = re.match(r"[0-7]{1,3}", text[i + 1:])
            if m:
                out.append(int(m.group(0), 8))
                i += 1 + len(m.group(0))
                continue
        out += c.encode()
        i += 1
    return bytes(out)


def split_args(text):
    """The top-level arguments of a call, strings and braces kept whole."""
    args, depth, cur, i = [], 0, "", 0
    while i < len(text):
        c = text[i]
        if c == '"':
            j = i + 1
            while j < len(text) and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            cur += text[i:j + 1]
            i = j + 1
            # strace marks a string it cut short with "..."
            continue
        if c in "[{(<":
            depth += 1
        elif c in "]})>":
            depth -= 1
        if c == "," and depth == 0:
            args.append(cur.strip())
            cur = ""
        else:
            cur += c
        i += 1
    if cur.strip():
        args.append(cur.strip())
    return args


def string_arg(arg):
    """The bytes of a quoted argument; None when strace cut it short."""
    m = re.match(r'^"(.*)"(\.\.\.)?$', arg, re.S)
    if not m:
        return None
    if m.group(2):
        raise SystemExit("strace cut a string short: raise -s (%s...)" % arg[:60])
    return unescape(m.group(1))


def fd_arg(arg):
    """(fd, path) of a descriptor argument printed with -y; path may be None."""
    m = re.match(r"^(-?\d+|AT_FDCWD)(?:<(.*)>)?$", arg, re.S)
    if not m:
        return None, None
    fd = -100 if m.group(1) == "AT_FDCWD" else int(m.group(1))
    return fd, (unescape(m.group(2)) if m.group(2) is not None else None)


def number(arg):
    m = re.match(r"^(0[0-7]*|\d+)", arg)
    if not m:
        return 0
    t = m.group(1)
    return int(t, 8) if t.startswith("0") and len(t) > 1 else int(t)


class Description:
    def __init__(self, path, append=False, directory=False):
        self.path = path
        self.offset = 0
        self.append = append
        self.directory = directory


class Proc:
    def __init__(self):
        self.fds = {}  # shared between threads (and CLONE_FILES children)
        self.cwd = [None]  # likewise, with CLONE_FS
        self.program = [None]  # per thread group


class Converter:
    def __init__(self, programs, under, sizes, umask):
        self.programs = set(programs)
        self.under = under
        self.sizes = dict(sizes)  # path -> length, for append mode
        self.dirs = set()
        self.umask = umask
        self.procs = {}
        self.steps = []
        self.warnings = []

    def proc(self, tid):
        if tid not in self.procs:
            self.procs[tid] = Proc()
        return self.procs[tid]

    def emit(self, op, path, arg=b"", num=0):
        if self.under is not None and not (path == self.under or path.startswith(self.under + b"/")):
            if op != "rename" or not (arg == self.under or arg.startswith(self.under + b"/")):
                return
        self.steps.append((op, path, arg, num))

    def resolve(self, p, base):
        if p.startswith(b"/"):
            return os.path.normpath(p)
        if base is None:
            return None
        return os.path.normpath(base + b"/" + p)

    def at(self, pr, dirarg, patharg):
        """The absolute path an *at call names."""
        p = string_arg(patharg)
        fd, dpath = fd_arg(dirarg)
        if p is None:
            return None
        if dpath is None and fd == -100:
            dpath = pr.cwd[0]
        return self.resolve(p, dpath)

    def plain(self, pr, patharg):
        p = string_arg(patharg)
        return None if p is None else self.resolve(p, pr.cwd[0])

    def desc(self, pr, arg):
        fd, path = fd_arg(arg)
        d = pr.fds.get(fd)
        if d is None and path is not None and path.startswith(b"/"):
            # Opened before the trace began (or inherited): known by -y alone.
            d = Description(path, directory=os.path.isdir(path))
            pr.fds[fd] = d
        if d is not None and path is not None and path.startswith(b"/"):
            d.path = path  # renamed while open: -y names it where it is now
        return d

    def learn_cwd(self, pr, args):
        for a in args:
            if a.startswith("AT_FDCWD<"):
                _, p = fd_arg(a)
                if p:
                    pr.cwd[0] = p

    def wrote(self, path, off, data):
        self.emit("write", path, data, off)
        self.sizes[path] = max(self.sizes.get(path, 0), off + len(data))

    def call(self, tid, name, args, ret, retpath):
        pr = self.proc(tid)
        self.learn_cwd(pr, args)
        if name in ("clone", "clone3", "fork", "vfork"):
            if ret <= 0:
                return
            flags = " ".join(args)
            child = Proc()
            child.fds = pr.fds if "CLONE_FILES" in flags else {k: v for k, v in pr.fds.items()}
            child.cwd = pr.cwd if "CLONE_FS" in flags else [pr.cwd[0]]
            child.program = pr.program if "CLONE_THREAD" in flags else [pr.program[0]]
            self.procs[ret] = child
            return
        if name in ("execve", "execveat"):
            if ret == 0:
                p = string_arg(args[0] if name == "execve" else args[1]) or b""
                pr.program[0] = os.path.basename(p).decode(errors="replace")
            return
        if name == "chdir":
            if ret == 0:
                pr.cwd[0] = self.plain(pr, args[0])
            return
        if name == "fchdir":
            if ret == 0:
                d = self.desc(pr, args[0])
                pr.cwd[0] = d.path if d else None
            return
        if ret < 0:
            return
        kept = pr.program[0] in self.programs

        if name in ("open", "openat", "creat"):
            if name == "openat":
                path_arg, flags, mode = args[1], args[2], args[3] if len(args) > 3 else "0"
            elif name == "open":
                path_arg, flags, mode = args[0], args[1], args[2] if len(args) > 2 else "0"
            else:
                path_arg, flags, mode = args[0], "O_WRONLY|O_CREAT|O_TRUNC", args[1]
            path = retpath if retpath and retpath.startswith(b"/") else (
                self.at(pr, args[0], path_arg) if name == "openat" else self.plain(pr, path_arg))
            directory = "O_DIRECTORY" in flags or (path in self.dirs) or (
                path is not None and "O_CREAT" not in flags and os.path.isdir(path))
            d = Description(path, append="O_APPEND" in flags, directory=directory)
            pr.fds[ret] = d
            if not kept or path is None:
                return
            m = number(mode) & ~self.umask & 0o7777
            writable = "O_WRONLY" in flags or "O_RDWR" in flags
            if "O_CREAT" in flags and "O_EXCL" in flags:
                self.emit("create", path, b"", m)
                self.sizes[path] = 0
            elif "O_TRUNC" in flags and writable and "O_CREAT" in flags:
                self.emit("create", path, b"", m)
                self.sizes[path] = 0
            elif "O_TRUNC" in flags and writable:
                # Only an existing file opens without O_CREAT: cut in place,
                # its name and mode kept.
                self.emit("truncate", path, b"", 0)
                self.sizes[path] = 0
            elif "O_CREAT" in flags:
                self.emit("open", path, b"", m)
                self.sizes.setdefault(path, 0)
            return
        if name == "close":
            fd, _ = fd_arg(args[0])
            pr.fds.pop(fd, None)
            return
        if name in ("dup", "dup2", "dup3") or (name == "fcntl" and "F_DUPFD" in args[1]):
            d = self.desc(pr, args[0])
            if d is not None:
                pr.fds[ret] = d
            return
        if name == "lseek":
            d = self.desc(pr, args[0])
            if d is not None:
                d.offset = ret
            return
        if name in ("read", "readv"):
            # A read moves the offset that the next write starts at.
            d = self.desc(pr, args[0])
            if d is not None:
                d.offset += ret
            return
        if name in ("write", "writev", "pwrite64", "pwritev", "pwritev2"):
            d = self.desc(pr, args[0])
            if d is None or d.path is None or not d.path.startswith(b"/"):
                return
            if name in ("write", "pwrite64"):
                data = string_arg(args[1])
            else:
                data = b"".join(string_arg(s) or b"" for s in re.findall(r'iov_base=("(?:[^"\\]|\\.)*"(?:\.\.\.)?)', args[1]))
            if data is None:
                return
            data = data[:ret]
            if name.startswith("pwrite"):
                off = number(args[3] if name == "pwrite64" else args[3])
            else:
                if d.append:
                    d.offset = self.sizes.get(d.path, 0)
                off = d.offset
                d.offset += len(data)
            if kept and data:
                self.wrote(d.path, off, data)
            return
        if name in ("copy_file_range", "sendfile"):
            d = self.desc(pr, args[1] if name == "copy_file_range" else args[0])
            if kept and d is not None and d.path and self.inside(d.path):
                self.warnings.append("%s into %s is not modelled" % (name, d.path.decode(errors="replace")))
            return
        if not kept:
            return
        if name == "ftruncate":
            d = self.desc(pr, args[0])
            if d is not None and d.path:
                self.emit("truncate", d.path, b"", number(args[1]))
                self.sizes[d.path] = number(args[1])
        elif name == "truncate":
            p = self.plain(pr, args[0])
            if p:
                self.emit("truncate", p, b"", number(args[1]))
                self.sizes[p] = number(args[1])
        elif name == "fchmod":
            d = self.desc(pr, args[0])
            if d is not None and d.path:
                self.emit("chmod", d.path, b"", number(args[1]) & 0o7777)
        elif name == "chmod":
            p = self.plain(pr, args[0])
            if p:
                self.emit("chmod", p, b"", number(args[1]) & 0o7777)
        elif name == "fchmodat":
            p = self.at(pr, args[0], args[1])
            if p:
                self.emit("chmod", p, b"", number(args[2]) & 0o7777)
        elif name in ("fsync", "fdatasync"):
            d = self.desc(pr, args[0])
            if d is not None and d.path:
                self.emit("dirsync" if d.directory else "fsync", d.path)
        elif name == "syncfs":
            d = self.desc(pr, args[0])
            if d is not None and d.path:
                self.emit("treesync", d.path)
        elif name in ("rename", "renameat", "renameat2"):
            if name == "rename":
                a, b = self.plain(pr, args[0]), self.plain(pr, args[1])
            else:
                a, b = self.at(pr, args[0], args[1]), self.at(pr, args[2], args[3])
                if name == "renameat2" and "RENAME_EXCHANGE" in (args[4] if len(args) > 4 else ""):
                    self.warnings.append("RENAME_EXCHANGE is not modelled")
            if a and b:
                self.emit("rename", a, b)
                if a in self.sizes:
                    self.sizes[b] = self.sizes.pop(a)
                if a in self.dirs:
                    self.dirs.discard(a)
                    self.dirs.add(b)
        elif name in ("unlink", "unlinkat", "rmdir"):
            if name == "unlinkat":
                p = self.at(pr, args[0], args[1])
                op = "rmdir" if "AT_REMOVEDIR" in args[2] else "unlink"
            else:
                p = self.plain(pr, args[0])
                op = "rmdir" if name == "rmdir" else "unlink"
            if p:
                self.emit(op, p)
                self.sizes.pop(p, None)
                self.dirs.discard(p)
        elif name in ("mkdir", "mkdirat"):
            p = self.plain(pr, args[0]) if name == "mkdir" else self.at(pr, args[0], args[1])
            mode = args[1] if name == "mkdir" else args[2]
            if p:
                self.emit("mkdir", p, b"", number(mode) & ~self.umask & 0o7777)
                self.dirs.add(p)
        elif name in ("symlink", "symlinkat"):
            text = string_arg(args[0])
            p = self.plain(pr, args[1]) if name == "symlink" else self.at(pr, args[1], args[2])
            if p and text is not None:
                self.emit("symlink", p, text)
        elif name in ("link", "linkat"):
            self.warnings.append("%s is not modelled: %s" % (name, " ".join(args)[:200]))

    def inside(self, path):
        return self.under is None or path == self.under or path.startswith(self.under + b"/")


def events(paths):
    """(time, tid, order, name, args, ret, retpath) of every finished call."""
    out = []
    for path in paths:
        tid = int(path.rsplit(".", 1)[1])
        pending = {}
        with open(path, "r", encoding="latin-1") as f:
            for n, line in enumerate(f):
                line = line.rstrip("\n")
                m = UNFINISHED.match(line)
                if m:
                    pending[m.group(2)] = (m.group(1), m.group(3))
                    continue
                m = RESUMED.match(line)
                if m:
                    start = pending.pop(m.group(2), None)
                    if start is None:
                        continue
                    ts, name, text = start[0], m.group(2), start[1] + m.group(3)
                    ret, retpath = m.group(4), m.group(5)
                else:
                    m = LINE.match(line)
                    if not m:
                        continue
                    ts, name, text, ret, retpath = m.group(1), m.group(2), m.group(3), m.group(4), m.group(5)
                if ret == "?":
                    continue
                rp = unescape(retpath[1:-1]) if retpath else None
                out.append((float(ts), tid, n, name, split_args(text), int(ret), rp))
    out.sort(key=lambda e: (e[0], e[1], e[2]))
    return out


def hexed(b):
    return b.hex() if b else "-"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", action="append", default=[])
    ap.add_argument("--under")
    ap.add_argument("--sizes")
    ap.add_argument("--out")
    ap.add_argument("--print-traced", action="store_true")
    ap.add_argument("traces", nargs="*")
    a = ap.parse_args()
    if a.print_traced:
        print(TRACED)
        return 0
    if not a.out:
        ap.error("--out is required")
    sizes = {}
    if a.sizes:
        with open(a.sizes) as f:
            for line in f:
                p, n = line.split()
                sizes[bytes.fromhex(p)] = int(n)
    umask = os.umask(0)
    os.umask(umask)
    conv = Converter(a.program, os.fsencode(a.under) if a.under else None, sizes, umask)
    for e in events(a.traces):
        conv.call(e[1], e[3], e[4], e[5], e[6])
    with open(a.out, "w") as f:
        for op, path, arg, num in conv.steps:
            f.write("%s %s %s %d\n" % (op, path.hex(), hexed(arg), num))
    for w in sorted(set(conv.warnings)):
        print("strace_steps: " + w, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
