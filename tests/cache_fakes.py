"""Fakes of the outside modules the avatar cache calls (quorvane._errors, the one fake of
open_fakes; quorvane._offline), helpers that build cache entries and hold their locks from
another process, and a child interpreter that uses the cache as another user (NOBODY)."""

import json
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import types

import numpy as np
import pytest

from open_fakes import make_errors
from reference import cache as ref


class Offline(types.ModuleType):
    """quorvane._offline: unfold_imx writes a small bundle (manifest.json and one member), or
    does what `behaviour` says; every call is recorded with what the directory held at the call."""

    def __init__(self):
        super().__init__("quorvane._offline")
        self.calls = []
        self.fifo = []  # whether each call's source was a FIFO
        self.behaviour = None

    def unfold_imx(self, source, tmp):
        self.calls.append((source, tmp, sorted(os.listdir(tmp))))
        self.fifo.append(stat.S_ISFIFO(os.stat(source).st_mode))
        if self.behaviour is not None:
            return self.behaviour(source, tmp)
        write_bundle(tmp)


def write_bundle(directory, payload=b"model bytes"):
    with open(os.path.join(directory, "manifest.json"), "w") as f:
        f.write('{"engine": "fake"}')
    with open(os.path.join(directory, "model.bin"), "wb") as f:
        f.write(payload)


KEY_RECORD = ".quorvane-key"  # the record of its key that the cache writes into every entry it publishes


def publish(entry, payload=b"model bytes"):
    """Makes `entry` a complete entry as the cache publishes one: the bundle and the record
    naming its key (the entry's name)."""
    entry = pathlib.Path(entry)
    entry.mkdir(mode=0o700, parents=True, exist_ok=True)
    write_bundle(entry, payload)
    (entry / KEY_RECORD).write_text(entry.name)
    return str(entry)


def remember(avatars, src):
    """Writes the memo the cache keeps of the avatar file `src` as it stands, as a cache that
    published its entry has it."""
    idx = pathlib.Path(avatars) / ".idx"
    idx.mkdir(mode=0o700, parents=True, exist_ok=True)
    st_ = os.stat(src)
    (idx / ref.memo_name(src, st_)).write_text(ref.memo_text(ref.key_digits(src), src, st_))


def avatar_file(path, size=1000, seed=0):
    data = np.random.default_rng(seed).integers(0, 256, size, dtype=np.uint8).tobytes()
    with open(path, "wb") as f:
        f.write(data)
    return str(path)


@pytest.fixture
def fakes(monkeypatch):
    errors, offline = make_errors(), Offline()
    monkeypatch.setitem(sys.modules, "quorvane._errors", errors)
    monkeypatch.setitem(sys.modules, "quorvane._offline", offline)
    return types.SimpleNamespace(errors=errors, offline=offline)


@pytest.fixture
def op(monkeypatch):
    """quorvane._open with fresh process-wide cache state; descriptors it records are closed
    afterwards, so no test keeps another's locks."""
    import quorvane._open as module

    held = {}
    monkeypatch.setattr(module, "_HELD", held)
    monkeypatch.setattr(module, "_SWEPT", False)
    # The files a test has just made count as settled, as an avatar opened long after it was
    # written is; the rule for files too recent to prove unchanged has tests of its own.
    monkeypatch.setattr(module, "_RACY_S", -3600.0)
    yield module
    for fd in held.values():
        os.close(fd)


class LockHolder:
    """A child process that holds an advisory lock on `path` until closed."""

    def __init__(self, path, exclusive=False):
        code = textwrap.dedent(
            """
            import fcntl, os, sys
            fd = os.open(sys.argv[1], os.O_RDONLY)
            fcntl.flock(fd, fcntl.LOCK_EX if sys.argv[2] == "1" else fcntl.LOCK_SH)
            print("locked", flush=True)
            sys.stdin.read()
            """
        )
        self.proc = subprocess.Popen(
            [sys.executable, "-c", code, str(path), "1" if exclusive else "0"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        assert self.proc.stdout.readline() == "locked\n"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---- another user ---------------------------------------------------------------------------

NOBODY = 65534  # the user the cache is tried as, through setpriv
OTHER = 65533  # the owner of what "another user" left behind (made as root, then chowned)

AS_NOBODY = [shutil.which("setpriv") or "setpriv", "--reuid", str(NOBODY), "--regid", str(NOBODY), "--clear-groups"]

# A child interpreter that materialises one avatar with the package's own modules faked as in
# `fakes`, then prints the outcome as JSON ("unpack_source": the bundle holds the avatar file's own
# bytes). With "wait" it first prints its pid and waits for a
# line; with "pause_in_sweep" the sweep's first probe of a candidate prints "sweeping" and waits
# for a line, so the test can act between the sweep's listing and its removals.
CHILD = textwrap.dedent(
    f"""
    import json, os, sys

    sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
    from cache_fakes import Offline
    from open_fakes import make_errors

    job = json.loads(sys.argv[1])
    errors = make_errors()
    sys.modules["quorvane._errors"] = errors
    sys.modules["quorvane._offline"] = Offline()
    import quorvane._open as op

    op._RACY_S = job.get("racy_s", -3600.0)  # as the `op` fixture has it, unless the job says
    if job.get("unpack_source"):  # the bundle's member holds the avatar file's own bytes
        from cache_fakes import write_bundle
        sys.modules["quorvane._offline"].behaviour = lambda s, t: write_bundle(t, open(s, "rb").read())
    if job.get("pause_in_sweep"):
        real_in_use, paused = op._in_use, []
        def in_use(path, idle):
            if not paused:
                paused.append(path)
                print("sweeping", flush=True)
                sys.stdin.readline()
            return real_in_use(path, idle)
        op._in_use = in_use
    if job.get("wait"):
        print(os.getpid(), flush=True)
        sys.stdin.readline()
    try:
        out = {{"dest": op._materialise(job["source"])}}
    except errors.AvatarError as e:
        out = {{"error": type(e).__name__, "message": str(e), "detail": repr(e.detail)}}
    print(json.dumps(out), flush=True)
    """
)


def _nobody_can_run():
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        return False
    try:
        r = subprocess.run([*AS_NOBODY, sys.executable, "-c", "import quorvane._open"], capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return r.returncode == 0


_NOBODY_OK = []


@pytest.fixture
def users():
    """A directory under /tmp that every user can reach (pytest's own is root's alone), removed
    afterwards; skips unless this runs as root with setpriv able to start the interpreter as
    NOBODY."""
    if not _NOBODY_OK:
        _NOBODY_OK.append(_nobody_can_run())
    if not _NOBODY_OK[0]:
        pytest.skip("needs root and setpriv to run the interpreter as another user")
    top = tempfile.mkdtemp(prefix="qv-users-", dir="/tmp")
    os.chmod(top, 0o755)
    try:
        yield pathlib.Path(top)
    finally:
        shutil.rmtree(top, ignore_errors=True)


def chown_tree(path, uid, gid=None):
    """Gives `path` and everything below it (links themselves) to `uid`."""
    gid = uid if gid is None else gid
    os.lchown(path, uid, gid)
    for dirpath, dirs, files in os.walk(path):
        for n in dirs + files:
            os.lchown(os.path.join(dirpath, n), uid, gid)


class Nobody:
    """The child CHILD running as NOBODY with a home of its own under `top`; `env` adds to or
    (with None) removes from its environment."""

    def __init__(self, top, job, env=None):
        home = pathlib.Path(top) / "home-nobody"
        if not home.exists():
            home.mkdir(mode=0o700)
            os.chown(home, NOBODY, NOBODY)
        full = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_")}
        full.update(HOME=str(home), PYTHONDONTWRITEBYTECODE="1")
        for k, v in (env or {}).items():
            if v is None:
                full.pop(k, None)
            else:
                full[k] = v
        self.proc = subprocess.Popen(
            [*AS_NOBODY, sys.executable, "-c", CHILD, json.dumps(job)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=full,
            cwd=str(home),
        )

    def line(self, timeout=30):
        """The child's next line of output; fails the test when none comes within `timeout`."""
        got = []
        t = threading.Thread(target=lambda: got.append(self.proc.stdout.readline()), daemon=True)
        t.start()
        t.join(timeout)
        if not got:
            self.proc.kill()
            pytest.fail("the child printed nothing in time")
        return got[0]

    def go(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()

    def result(self, line=None, timeout=30):
        """The outcome JSON (from `line` when it has been read already); the child must end well."""
        line = self.line(timeout) if line is None else line
        try:
            _, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            pytest.fail("the child did not end")
        assert self.proc.returncode == 0, err
        return json.loads(line)


def run_as_nobody(top, job, env=None):
    with Nobody(top, job, env) as child:
        return child.result()


def run_child(job, env, timeout=20, code=CHILD):
    """The outcome of `code` (CHILD) run as this user under a watchdog: a child that does not end
    within `timeout` seconds is killed and fails the test."""
    full = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_")}
    full.update(env)
    try:
        r = subprocess.run([sys.executable, "-c", code, json.dumps(job)], capture_output=True, text=True,
                           env=full, timeout=timeout, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        r = None
    if r is None:
        pytest.fail(f"the child still waited after {timeout} s")
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.splitlines()[-1])


# ---- a clock of whole seconds -----------------------------------------------------------------

# What a file system with whole-second times shows, for a process whose files lie on any other:
# every status call answers with the nanoseconds cut off (interposed before the C library's own).
WHOLE_SECONDS_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/stat.h>

#define WRAP(name, params, args)                                                          \
  int name params {                                                                       \
    static int (*real) params;                                                            \
    if (!real) real = (int (*) params)dlsym(RTLD_NEXT, #name);                            \
    int r = real args;                                                                    \
    if (r == 0) s->st_atim.tv_nsec = s->st_mtim.tv_nsec = s->st_ctim.tv_nsec = 0;         \
    return r;                                                                             \
  }
#define ALL(st, suffix)                                                                   \
  WRAP(stat##suffix, (const char* p, struct st* s), (p, s))                               \
  WRAP(lstat##suffix, (const char* p, struct st* s), (p, s))                              \
  WRAP(fstat##suffix, (int fd, struct st* s), (fd, s))                                    \
  WRAP(fstatat##suffix, (int d, const char* p, struct st* s, int f), (d, p, s, f))
ALL(stat, )
ALL(stat64, 64)  /* what code built with 64-bit file offsets calls */
"""


def _run(cmd, timeout=60):
    """`cmd` under a watchdog: one that hangs fails the test."""
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{cmd[0]} still ran after {timeout} s")


def _whole_seconds(path):
    return all(t % 1_000_000_000 == 0 for t in (os.stat(path).st_mtime_ns, os.stat(path).st_ctime_ns))


@pytest.fixture(params=["ext4 of 128-byte inodes", "whole-second status calls"])
def coarse(request, tmp_path):
    """Where files get whole-second times: `top` (a directory every user can reach) and the
    environment a child interpreter needs to see them so (`env`). Either an ext4 made with
    128-byte inodes, loop-mounted (needs root; unmounted afterwards whatever happens), or any
    directory seen through status calls that cut the nanoseconds off (needs a C compiler)."""
    if request.param.startswith("ext4"):
        if os.geteuid() != 0 or not (shutil.which("mkfs.ext4") and shutil.which("mount")):
            pytest.skip("needs root, mkfs.ext4 and mount to loop-mount an ext4")
        image, top = tmp_path / "coarse.img", tmp_path / "mnt"
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        top.mkdir()
        made = _run(["mkfs.ext4", "-q", "-F", "-I", "128", str(image)])
        if made.returncode != 0:
            pytest.skip(f"mkfs.ext4 -I 128 failed: {made.stderr.strip()}")
        mounted = _run(["mount", "-o", "loop", str(image), str(top)])
        if mounted.returncode != 0:
            pytest.skip(f"cannot loop-mount here: {mounted.stderr.strip()}")

        def unmount():
            if _run(["umount", str(top)]).returncode != 0:
                _run(["umount", "-l", str(top)])  # detached now, gone once nothing holds it

        request.addfinalizer(unmount)
        (top / "probe").write_bytes(b"")
        if not _whole_seconds(top / "probe"):
            pytest.skip("this kernel keeps nanoseconds on 128-byte ext4 inodes")
        return types.SimpleNamespace(top=top, env={})
    lib = _preload(tmp_path, "whole", WHOLE_SECONDS_C)
    top = tmp_path / "files"
    top.mkdir()
    return types.SimpleNamespace(top=top, env={"LD_PRELOAD": lib})


def _preload(tmp_path, name, source):
    """The shared library built from the C `source`, to be preloaded; skips without a compiler."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip(f"needs a C compiler to build {name}.so")
    (tmp_path / f"{name}.c").write_text(source)
    lib = tmp_path / f"{name}.so"
    built = _run([cc, "-shared", "-fPIC", "-O2", "-o", str(lib), str(tmp_path / f"{name}.c"), "-ldl"])
    if built.returncode != 0:
        pytest.skip(f"cannot build {name}.so: {built.stderr.strip()}")
    return str(lib)


@pytest.fixture
def small_disk(tmp_path):
    """A directory that is a file system of 2 MiB of its own (a tmpfs; needs root and mount),
    unmounted afterwards whatever happens."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("needs root and mount to make a small file system")
    top = tmp_path / "small"
    top.mkdir()
    mounted = _run(["mount", "-t", "tmpfs", "-o", "size=2m,mode=0755", "tmpfs", str(top)])
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    yield top
    if _run(["umount", str(top)]).returncode != 0:
        _run(["umount", "-l", str(top)])  # detached now, gone once nothing holds it


# A writer caught in the middle of one whole read: once a read from the file QV_REWRITE_AT has
# returned bytes while "<that file>.next" exists, the bytes of ".next" are written over it in one
# write(), as QV_REWRITE_HOW says ("cp over" truncates first; "times put back" restores its
# modification time), and ".next" is removed, so the rest of that read sees the new bytes.
REWRITING_READ_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

ssize_t read(int fd, void* buf, size_t n) {
  static ssize_t (*real)(int, void*, size_t);
  if (!real) real = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  ssize_t r = real(fd, buf, n);
  const char* path = getenv("QV_REWRITE_AT");
  const char* how = getenv("QV_REWRITE_HOW");
  if (r <= 0 || !path || !how) return r;
  int saved = errno;
  char link[64], target[4096], next[4200];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t len = readlink(link, target, sizeof target - 1);
  snprintf(next, sizeof next, "%s.next", path);
  int from = len > 0 && (target[len] = 0, strcmp(target, path) == 0) ? open(next, O_RDONLY | O_CLOEXEC) : -1;
  struct stat st, was;
  if (from >= 0 && fstat(from, &st) == 0) {
    char* bytes = malloc(st.st_size);
    ssize_t got = 0, k;
    while (got < st.st_size && (k = real(from, bytes + got, st.st_size - got)) > 0) got += k;
    int to = open(path, O_WRONLY | O_CLOEXEC | (strcmp(how, "cp over") == 0 ? O_TRUNC : 0));
    if (got == st.st_size && to >= 0 && fstat(to, &was) == 0 && unlink(next) == 0 &&
        pwrite(to, bytes, got, 0) == got && strcmp(how, "times put back") == 0) {
      struct timespec times[2] = {was.st_atim, was.st_mtim};
      futimens(to, times);
    }
    if (to >= 0) close(to);
    free(bytes);
  }
  if (from >= 0) close(from);
  errno = saved;
  return r;
}
"""


@pytest.fixture
def rewriting_read(tmp_path):
    """REWRITING_READ_C built: the path of the library to preload."""
    return _preload(tmp_path, "rewriting_read", REWRITING_READ_C)


# A child interpreter that opens avatar A (random bytes of seed 1, `job["size"]` of them) of
# `job["path"]` where times are whole seconds, with B (seed 2, of A's size) written over it, as
# `how` says, in the same second: after that open ("after"), by the unpacker while the open
# unpacks A ("during"), or by REWRITING_READ_C, preloaded, once the open's first read of it has
# returned ("hash"). It prints what each open returned, what the entries hold and which memos
# were written.
COARSE_CHILD = textwrap.dedent(
    f"""
    import hashlib, json, os, random, sys, time

    sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
    from cache_fakes import Offline, write_bundle
    from open_fakes import make_errors

    job = json.loads(sys.argv[1])
    path, a, b = job["path"], random.Random(1).randbytes(job["size"]), random.Random(2).randbytes(job["size"])
    sys.modules["quorvane._errors"] = make_errors()
    offline = sys.modules["quorvane._offline"] = Offline()
    import quorvane._open as op

    def rewrite():
        if job["how"] == "cp over":
            with open(path, "wb") as f:
                f.write(b)
        else:
            st = os.stat(path)
            with open(path, "r+b") as f:
                f.write(b)
            if job["how"] == "times put back":
                os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

    pending = []
    def unfold(source, tmp):
        if pending:
            pending.clear()
            rewrite()
        write_bundle(tmp, open(source, "rb").read())

    offline.behaviour = unfold
    def identity():
        st = os.stat(path)
        return st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns

    for attempt in range(5):  # all of it within one second of the clock
        while time.time() % 1 > 0.3:
            time.sleep(0.01)
        with open(path, "wb") as f:
            f.write(a)
        was = identity()
        pending[:] = [True] if job["when"] == "during" else []
        if job["when"] == "hash":
            with open(path + ".next", "wb") as f:
                f.write(b)
        opened = [op._materialise(path)]
        if os.path.exists(path + ".next"):
            raise SystemExit("the open never read the file while it was rewritten")
        memos = sorted(os.listdir(os.path.join(job["root"], "avatars", ".idx")))
        if job["when"] == "after":
            rewrite()
        if identity() == was:
            break
    else:
        raise SystemExit("the rewrites never stayed within one second")
    opened.append(op._materialise(path))
    avatars = os.path.join(job["root"], "avatars")
    held = {{n: hashlib.sha256(open(os.path.join(avatars, n, "model.bin"), "rb").read()).hexdigest()[:32]
            for n in os.listdir(avatars) if n.startswith("sha256-")}}
    print(json.dumps({{"opened": opened, "held": held, "memos_after_first": memos}}))
    """
)
