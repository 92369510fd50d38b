#!/usr/bin/env python3
"""Tests of strace_steps.py on traces written as strace -ff -ttt -y -xx writes them."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CONVERTER = os.path.join(HERE, "strace_steps.py")


def x(text):
    """A string as strace -xx prints it."""
    return "".join("\\x%02x" % b for b in text.encode())


def fd(n, path):
    return "%s<%s>" % (n, x(path))


def convert(traces, programs=("prog",), under="/b", sizes=None):
    """The steps (op, path, arg, number) the converter makes of `traces`
    ({tid: [line, ...]}), and what it said on standard error."""
    with tempfile.TemporaryDirectory() as d:
        paths = []
        for tid, lines in traces.items():
            p = os.path.join(d, "t.%d" % tid)
            with open(p, "w") as f:
                f.write("".join(line + "\n" for line in lines))
            paths.append(p)
        out = os.path.join(d, "steps.log")
        args = [sys.executable, CONVERTER, "--under", under, "--out", out]
        for p in programs:
            args += ["--program", p]
        if sizes:
            sp = os.path.join(d, "sizes")
            with open(sp, "w") as f:
                for path, n in sizes.items():
                    f.write("%s %d\n" % (path.encode().hex(), n))
            args += ["--sizes", sp]
        args += paths
        done = subprocess.run(args, capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError(done.stderr)
        steps = []
        with open(out) as f:
            for line in f:
                op, p, a, n = line.split()
                steps.append((op, bytes.fromhex(p).decode(), "" if a == "-" else bytes.fromhex(a).decode(), int(n)))
        return steps, done.stderr


EXEC = '1.000000 execve("%s", ["prog"], 0x0 /* 0 vars */) = 0' % x("/bin/prog")


class StraceSteps(unittest.TestCase):
    def setUp(self):
        self.umask = os.umask(0o022)

    def tearDown(self):
        os.umask(self.umask)

    def test_files_directories_and_flushes(self):
        cwd = "AT_FDCWD<%s>" % x("/b")
        steps, _ = convert({10: [
            EXEC,
            '1.1 mkdir("%s", 0777) = 0' % x("/b/App"),
            '1.2 openat(%s, "%s", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = %s' % (cwd, x("App"), fd(3, "/b/App")),
            '1.3 openat(%s, "%s", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0666) = %s'
            % (fd(3, "/b/App"), x("t"), fd(4, "/b/App/t")),
            '1.4 write(%s, "%s", 5) = 5' % (fd(4, "/b/App/t"), x("hello")),
            '1.5 lseek(%s, 1, SEEK_SET) = 1' % fd(4, "/b/App/t"),
            '1.6 read(%s, "%s", 2) = 2' % (fd(4, "/b/App/t"), x("el")),
            '1.7 write(%s, "%s", 2) = 1' % (fd(4, "/b/App/t"), x("LO")),
            '1.8 pwrite64(%s, "%s", 1, 9) = 1' % (fd(4, "/b/App/t"), x("!")),
            '1.9 ftruncate(%s, 7) = 0' % fd(4, "/b/App/t"),
            '2.0 fchmod(%s, 0644) = 0' % fd(4, "/b/App/t"),
            '2.1 fsync(%s) = 0' % fd(4, "/b/App/t"),
            '2.2 renameat2(%s, "%s", %s, "%s", RENAME_NOREPLACE) = 0'
            % (fd(3, "/b/App"), x("t"), cwd, x("/b/App/u")),
            '2.3 fsync(%s) = 0' % fd(3, "/b/App"),
            '2.4 syncfs(%s) = 0' % fd(3, "/b/App"),
            '2.5 symlinkat("%s", %s, "%s") = 0' % (x("u"), fd(3, "/b/App"), x("l")),
            '2.6 unlinkat(%s, "%s", 0) = 0' % (fd(3, "/b/App"), x("l")),
            '2.7 unlinkat(%s, "%s", AT_REMOVEDIR) = 0' % (cwd, x("/b/App/d")),
            '2.8 mkdir("%s", 0700) = -1 EEXIST (File exists)' % x("/b/App"),
            '2.9 openat(%s, "%s", O_WRONLY|O_CREAT|O_CLOEXEC, 0600) = %s' % (cwd, x("/b/lock"), fd(5, "/b/lock")),
            '3.0 openat(%s, "%s", O_WRONLY|O_TRUNC) = %s' % (cwd, x("/b/App/u"), fd(6, "/b/App/u")),
            '3.1 openat(%s, "%s", O_RDWR|O_CREAT|O_TRUNC, 0640) = %s' % (cwd, x("/b/App/u"), fd(7, "/b/App/u")),
            '3.2 unlink("%s") = 0' % x("/tmp/elsewhere"),
        ]})
        self.assertEqual(steps, [
            ("mkdir", "/b/App", "", 0o755),
            ("create", "/b/App/t", "", 0o644),
            ("write", "/b/App/t", "hello", 0),
            ("write", "/b/App/t", "L", 3),
            ("write", "/b/App/t", "!", 9),
            ("truncate", "/b/App/t", "", 7),
            ("chmod", "/b/App/t", "", 0o644),
            ("fsync", "/b/App/t", "", 0),
            ("rename", "/b/App/t", "/b/App/u", 0),
            ("dirsync", "/b/App", "", 0),
            ("treesync", "/b/App", "", 0),
            ("symlink", "/b/App/l", "u", 0),
            ("unlink", "/b/App/l", "", 0),
            ("rmdir", "/b/App/d", "", 0),
            ("open", "/b/lock", "", 0o600),
            ("truncate", "/b/App/u", "", 0),
            ("create", "/b/App/u", "", 0o640),
        ])

    def test_append_writes_at_the_end(self):
        cwd = "AT_FDCWD<%s>" % x("/b")
        steps, _ = convert({10: [
            EXEC,
            '1.1 openat(%s, "%s", O_WRONLY|O_APPEND) = %s' % (cwd, x("/b/log"), fd(3, "/b/log")),
            '1.2 write(%s, "%s", 2) = 2' % (fd(3, "/b/log"), x("ab")),
            '1.3 write(%s, "%s", 1) = 1' % (fd(3, "/b/log"), x("c")),
        ]}, sizes={"/b/log": 10})
        self.assertEqual(steps, [("write", "/b/log", "ab", 10), ("write", "/b/log", "c", 12)])

    def test_only_the_named_programs_threads_and_children(self):
        f = fd(3, "/b/f")
        steps, _ = convert({
            10: [
                '0.5 mkdir("%s", 0777) = 0' % x("/b/before-exec"),
                EXEC,
                '1.1 openat(AT_FDCWD<%s>, "%s", O_WRONLY|O_CREAT|O_EXCL, 0600) = %s' % (x("/b"), x("/b/f"), f),
                '1.2 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|CLONE_SYSVSEM, '
                'child_tid=0x1}, 88) = 11',
                '1.3 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|SIGCHLD, child_tidptr=0x1) = 12',
            ],
            # A thread, through the descriptor table it shares, in two parts.
            11: ['1.4 write(%s, "%s", 1 <unfinished ...>' % (f, x("t")),
                 '1.6 <... write resumed>) = 1'],
            # A child that becomes another program.
            12: ['1.5 mkdir("%s", 0777) = 0' % x("/b/child"),
                 '1.7 execve("%s", ["app"], 0x0 /* 0 vars */) = 0' % x("/bin/app"),
                 '1.8 mkdir("%s", 0777) = 0' % x("/b/app")],
        })
        self.assertEqual(steps, [
            ("create", "/b/f", "", 0o600),
            ("write", "/b/f", "t", 0),
            ("mkdir", "/b/child", "", 0o755),
        ])

    def test_a_string_cut_short_is_refused(self):
        with self.assertRaisesRegex(AssertionError, "raise -s"):
            convert({10: [EXEC, '1.1 write(%s, "%s"..., 9) = 9' % (fd(3, "/b/f"), x("abc"))]})


if __name__ == "__main__":
    unittest.main()
