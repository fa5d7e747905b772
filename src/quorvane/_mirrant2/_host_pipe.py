"""One model host child process and the three threads that keep its pipes moving.

The writer thread writes queued request words to the host's standard input; the reader thread
reads its standard output (the READY line, then frame and end records into a bounded queue); the
log thread keeps the tail of its standard error and its first FATAL line. The threads hold this
object, never the engine that owns it, so an engine that is dropped can still be collected and
stop its host.

What is kept of the host is bounded whatever it writes: the log tail holds the last
``_LOG_LINES`` lines, each cut at ``_LOG_LINE_BYTES``; at most ``_READY_BYTES`` are read looking for
the READY line; a READY line that is not the expected object with sane positive integers fails the
start at once (``start_error``), and a record numbered below -1 ends the reading (``broken``). The
host stages its model files in a directory of its own (``stage_dir``), which is removed once the
host is gone, however it ended.

A process forked from the one that started a host inherits this object, its pipes and its
threads' locks, but not its threads, and the host is not its child. So at the fork every host pipe
becomes the parent's alone in the child (``foreign``): the child's copies of the pipes are closed
at once, and whatever it does later (its exit hook, its collector, a close) neither closes the
parent's pipes, nor waits for or signals its host, nor removes its staging directory.
"""

from __future__ import annotations

import collections
import json
import os
import queue
import secrets
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import weakref

CLOSE_TIMEOUT_S = 10.0
_FRAME_QUEUE = 48  # about 43 MB of 720 x 416 frames held at most
_LOG_LINES = 8
_LOG_LINE_BYTES = 8192  # so the tail holds 64 KiB at most
_READY_BYTES = 64 << 10
_MAX_FRAME_BYTES = 64 << 20
_MAX_RATE = {"fps": 1000, "sample_rate": 1 << 20}
_PREFIX = "[render-stream-tensorhost] "
#: What a use of an avatar opened before a fork raises in the child.
FORKED = "this avatar was opened in another process, which forked this one: open it again in this one"
#: What a host ended by SIGBUS says: a file it had mapped lost the pages it was reading.
TRUNCATED = "an avatar file was truncated while in use"

_PIPES: "weakref.WeakSet[HostPipe]" = weakref.WeakSet()  # the host pipes of this process


def _forsake_inherited_pipes() -> None:
    for pipe in list(_PIPES):
        pipe._forsake()
    _PIPES.clear()


os.register_at_fork(after_in_child=_forsake_inherited_pipes)


def _stage_dir_name() -> str:
    """The name of a new private directory for one host's staged model files: inside
    MIRRANT2_STAGE_DIR when that names a usable directory (as the host itself would use it), else
    in the default one. Only the name: the host makes the directory once it can remove it
    whatever ends it, since a signal to the whole group can end this process at any moment, and a
    directory made here would then stay."""
    base = os.environ.get("MIRRANT2_STAGE_DIR", "").strip()
    if base:
        try:
            os.makedirs(base, exist_ok=True)
        except OSError:
            base = ""  # the host, too, would stage in the default directory
    if not (base and os.path.isdir(base) and os.access(base, os.W_OK | os.X_OK)):
        base = tempfile.gettempdir()
    while True:
        name = os.path.join(os.path.abspath(base), "quorvane-host-" + secrets.token_hex(6))
        if not os.path.lexists(name):
            return name


def _search_path_for_host(value: str) -> str | None:
    """PYTHONPATH for the host: only absolute entries, and none that is the working directory it
    starts in. The interpreter turns an empty, "." or relative entry into a directory of the
    working directory, and imports from there while it starts, before any code of the host could
    take it off its search path again: a json.py or signal.py lying there would run in the host."""
    try:
        here = os.stat(os.curdir)
    except OSError:
        here = None
    kept = []
    for entry in value.split(os.pathsep):
        if not os.path.isabs(entry):
            continue
        try:
            if here is not None and os.path.samestat(os.stat(entry), here):
                continue
        except OSError:
            pass  # nothing there (yet): it cannot be the working directory
        kept.append(entry)
    return os.pathsep.join(kept) or None


def _host_env(stage_dir: str) -> dict:
    """The host's environment: this one, with its own staging directory, which it makes and removes
    itself (also when its parent is gone by then), with no module search path entry that leads into
    its working directory, and without the settings of an interactive session: PYTHONINSPECT would
    turn the host's exit into a traceback and status 1."""
    env = dict(os.environ, MIRRANT2_STAGE_DIR=stage_dir, MIRRANT2_STAGE_DIR_OWNED="1")
    env.pop("PYTHONINSPECT", None)
    if "PYTHONPATH" in env:
        path = _search_path_for_host(env.pop("PYTHONPATH"))
        if path is not None:
            env["PYTHONPATH"] = path
    return env


def _hello(line: bytes) -> dict:
    """The description a READY line gives, checked: ValueError saying what is wrong with it."""
    shown = repr(line[:200]) + (" ..." if len(line) > 200 else "")
    if not line.startswith(b"READY "):
        raise ValueError(f"the host's first output is not its READY line: {shown}")
    try:
        hello = json.loads(line[6:])
    except (ValueError, RecursionError):  # a line of brackets nests past the decoder's depth
        hello = None
    if not isinstance(hello, dict):
        raise ValueError(f"the READY line holds no JSON object: {shown}")
    for k in ("fps", "width", "height", "sample_rate"):
        v = hello.get(k)
        if type(v) is not int or not 0 < v <= _MAX_RATE.get(k, _MAX_FRAME_BYTES):
            raise ValueError(f"the READY line has no sane positive integer {k}: {shown}")
    if hello["width"] * hello["height"] * 3 > _MAX_FRAME_BYTES:
        raise ValueError(f"the READY line's frames would be over {_MAX_FRAME_BYTES} bytes each: {shown}")
    return hello


def _start(cmd: list[str], env: dict, pass_fds: tuple) -> subprocess.Popen:
    """The host's process, its standard streams piped to this one (``stdin``, ``stdout`` and
    ``stderr`` of the Popen, as subprocess.PIPE gives them). The pipes are made here: the
    subprocess of Python 3.10 leaves those it made open when a later one cannot be (no descriptor
    left), and every failed start then leaks a few."""
    fds: list[int] = []  # the descriptors this call must close if it fails
    proc = None
    try:
        for _ in range(3):
            fds.extend(os.pipe())
        in_r, in_w, out_r, out_w, err_r, err_w = fds
        try:
            proc = subprocess.Popen(cmd, stdin=in_r, stdout=out_w, stderr=err_w, env=env, pass_fds=pass_fds)
        finally:
            for fd in (in_r, out_w, err_w):  # the host's ends
                fds.remove(fd)
                os.close(fd)
        streams = []
        for fd, mode in ((in_w, "wb"), (out_r, "rb"), (err_r, "rb")):
            streams.append(open(fd, mode))  # closes fd from now on
            fds.remove(fd)
        proc.stdin, proc.stdout, proc.stderr = streams
        return proc
    except BaseException:
        for fd in fds:
            os.close(fd)
        if proc is not None:
            proc.kill()
            proc.wait()
        raise


class HostPipe:
    """The host started with ``cmd``, inheriting the descriptors ``pass_fds`` (the avatar it is
    handed). ``records`` yields ("frame", index, bytearray), ("end",) and, once its output ends,
    ("eof",); ``words`` takes bytes to write, and None to close its input. ``shown``, when given,
    turns each log line into what is kept of it (the avatar's descriptor name spelt as its caller
    named it); ``name`` is the avatar as its caller named it, for what is said of the host's end;
    ``env`` holds variables the host gets beside its own environment."""

    def __init__(self, cmd: list[str], pass_fds=(), shown=None, name=None, env=None) -> None:
        self._shown = shown
        self.name = name  # the avatar as its caller named it, for what is said of the host's end
        self.owner_pid = os.getpid()
        self.foreign = False  # set in a forked child: the host is the parent's (see the module text)
        self.log: collections.deque = collections.deque(maxlen=_LOG_LINES)
        self.fatal: str | None = None
        self.hello: dict | None = None
        self.start_error: str | None = None  # why the host's start-up output was refused
        self.broken: str | None = None  # the record that ended the reading, when one did
        self.ready = threading.Event()
        self.records: queue.Queue = queue.Queue(maxsize=_FRAME_QUEUE)
        self.words: queue.Queue = queue.Queue()
        self.stage_dir = _stage_dir_name()
        try:
            self.proc = _start(cmd, dict(_host_env(self.stage_dir), **(env or {})), tuple(pass_fds))
        except BaseException:
            self._remove_stage_dir()
            raise
        _PIPES.add(self)
        self.threads = [threading.Thread(target=f, name=f"quorvane-m2-{n}", daemon=True)
                        for n, f in (("log", self._read_log), ("reader", self._read_records), ("writer", self._write_words))]
        try:
            for t in self.threads:
                t.start()
        except BaseException:
            self.proc.kill()
            self.proc.wait()
            self._remove_stage_dir()
            raise

    def _read_log(self) -> None:
        err = self.proc.stderr
        rest_of_long_line = False
        while raw := err.readline(_LOG_LINE_BYTES):
            whole = raw.endswith(b"\n")
            if rest_of_long_line:  # what is past the cut of a long line is dropped
                rest_of_long_line = not whole
                continue
            rest_of_long_line = not whole
            line = raw.decode("utf-8", "replace").rstrip("\n") + ("" if whole else " [...]")
            text = line[len(_PREFIX):] if line.startswith(_PREFIX) else line
            if self._shown is not None:
                text = self._shown(text)
            if text.startswith("FATAL: ") and self.fatal is None:
                self.fatal = text
            self.log.append(text)

    def _read_records(self) -> None:
        out = self.proc.stdout
        try:
            try:
                line = out.readline(_READY_BYTES + 1)
                if len(line) > _READY_BYTES:
                    raise ValueError(f"no READY line in the first {_READY_BYTES} bytes of the host's output")
                if line.endswith(b"\n"):
                    self.hello = _hello(line)
                # else the output ended before a whole line: the host's exit status tells why
            except (ValueError, OSError) as e:
                self.start_error = str(e)
            finally:
                self.ready.set()
            if self.hello is not None:
                self._read_frames(out)
        except BaseException as e:  # the reader never ends without a word: the render would wait
            self.log.append(f"(the frame reader failed: {e!r})")
        finally:
            self.records.put(("eof",))

    def _read_frames(self, out) -> None:
        n = self.hello["width"] * self.hello["height"] * 3
        try:
            while True:
                head = out.read(4)
                if len(head) < 4:
                    break
                (idx,) = struct.unpack("<i", head)
                if idx == -1:
                    self.records.put(("end",))
                    continue
                if idx < 0:  # no frame has such a number: what follows cannot be trusted either
                    self.broken = f"a record numbered {idx}"
                    break
                buf = bytearray(n)  # frames are handed out as writable arrays over this buffer
                view, got = memoryview(buf), 0
                while got < n:
                    k = out.readinto(view[got:])
                    if not k:
                        break
                    got += k
                if got < n:
                    break
                self.records.put(("frame", idx, buf))
        except (OSError, ValueError):
            pass

    def _write_words(self) -> None:
        stdin = self.proc.stdin
        try:
            while True:
                item = self.words.get()
                if item is None:
                    break
                stdin.write(item)
                stdin.flush()
        except (OSError, ValueError):
            pass  # the host is gone; the reader sees its output end
        finally:
            try:
                stdin.close()
            except OSError:
                pass

    def _forsake(self) -> None:
        """In a forked child: the host and its pipes are the parent's. The child's copies of the
        pipes are closed under their buffers, whose locks a thread of the parent may have held at
        the fork and nobody releases here: a buffer whose file is closed is never flushed or
        closed again, so its lock is never waited for."""
        self.foreign = True
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.raw.close()
            except (OSError, ValueError, AttributeError):
                pass

    def tail(self) -> str:
        """The host's last log lines, for error details."""
        lines = list(self.log)[-8:]
        return "host log: " + (" | ".join(lines) if lines else "(empty)")

    def wait_exit(self, timeout: float = CLOSE_TIMEOUT_S):
        """The host's exit status, waiting up to ``timeout`` s (None if still running); the log
        thread has then read what the host wrote."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self.threads[0].join(timeout)
        return status

    def ending(self):
        """Once the records have ended: the host's exit status (None while it runs) and what to say
        of it. A host whose output ended is given CLOSE_TIMEOUT_S to exit; one that broke the frame
        protocol is not waited for, since it may well go on running."""
        status = self.wait_exit(0.0 if self.broken else CLOSE_TIMEOUT_S)
        state = "is still running" if status is None else f"exited with status {status}"
        if status == -signal.SIGBUS:
            state = f"was ended by SIGBUS: {self.truncated()}"
        if self.broken:
            return status, f"the host broke the frame protocol with {self.broken}, and {state}"
        return status, f"the host {state}"

    def truncated(self) -> str:
        """What a host ended by SIGBUS tells, naming its avatar: it read a mapped file past its end."""
        named = f": {self.name}" if self.name else ""
        return (f"{TRUNCATED}{named} (a directory avatar in use must be replaced by renaming a new directory "
                f"into place, not rewritten file by file); open it again")

    def drop_words(self) -> list:
        """Take every word not yet written off the queue and return them."""
        dropped = []
        while True:
            try:
                dropped.append(self.words.get_nowait())
            except queue.Empty:
                return dropped

    def drain_records(self) -> None:
        while True:
            try:
                self.records.get_nowait()
            except queue.Empty:
                return

    def kill(self) -> None:
        """Kill the host at once, from any thread; whoever waits on it sees its output end, and
        stop() still does the rest."""
        if self.foreign:
            return
        try:
            if self.proc.poll() is None:
                self.proc.kill()
        except OSError:
            pass

    def stop(self, grace_s: float = 0.0) -> None:
        """End the host: its input is closed (after the words still queued); after ``grace_s``
        seconds it is killed. The threads are joined and the pipes closed. A host of the parent
        process (``foreign``) is left alone."""
        if self.foreign:
            return
        if sys.is_finalizing():
            self._end_at_shutdown(grace_s)
            return
        self.words.put(None)
        deadline = time.monotonic() + grace_s
        while self.proc.poll() is None and time.monotonic() < deadline:
            self.drain_records()
            time.sleep(0.01)
        if self.proc.poll() is None:
            self.proc.kill()
        while True:
            self.drain_records()  # a reader blocked on a full queue must see the output end
            try:
                self.proc.wait(0.05)
                break
            except subprocess.TimeoutExpired:
                pass
        for t in self.threads:
            while t.is_alive():
                self.drain_records()
                t.join(0.05)
        for f in (self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass
        self._remove_stage_dir()
        # The draining above may have taken the reader's end record: a caller still waiting for a
        # record (a render on another thread) must learn that the host is gone, not wait out its
        # stall time-out. (A full queue has records for it to take, the reader's last among them.)
        try:
            self.records.put_nowait(("eof",))
        except queue.Full:
            pass

    def _end_at_shutdown(self, grace_s: float) -> None:
        """At interpreter shutdown the pipe threads can no longer run, and one frozen inside a
        read keeps that file's lock for good: closing or even flushing the pipes from here aborts
        the interpreter. So the host is only asked to end (it removes its staged files on
        SIGTERM), then killed; the pipes are left for the system to close at exit."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(max(grace_s, 1.0))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._remove_stage_dir()

    def _remove_stage_dir(self) -> None:
        """The host's staging directory goes once the host is gone: files it staged and could not
        remove itself (it was killed, say) go with it."""
        shutil.rmtree(self.stage_dir, ignore_errors=True)
