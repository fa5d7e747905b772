"""``Mirrant2Engine``: renders a mirrant-2 avatar through the model host program.

The engine opens the avatar once (or takes the avatar its opener holds: ``quorvane._avatar_file``)
and starts one host per engine on that very file (``python -c <run quorvane._mirrant2._entry>
render-stream /dev/fd/N``, with this interpreter: :func:`host_command`, :func:`start_host`), waits
for its READY line and keeps it for every render. A render (:meth:`Mirrant2Engine.frames`) sends
the reset word, the audio in sample steps of at most ``STEP_SAMPLES`` float32 samples, then the
flush word, and yields the frame records as (height, width, 3) uint8 RGB arrays until the end
record: the frames of its speech, one per 800 samples begun (at least one), as the live API gives
them. The host's flush renders whole chunks, so the frames past the speech are read off the pipe
and dropped. Every record is checked against the render it must belong to, on the chain's chunk
schedule (``_schedule``): a frame the audio sent does not account for, numbered out of turn, or
waiting before the render began, and an end record before the flush or short of the frames owed,
fail the render; a chunk's frames are handed out once all of them have come, so none of a chunk
that breaks step is.

The consumer's thread only pulls audio chunks, queues their words for the writer thread and takes
frames off the reader thread's queue (``HostPipe``), so neither pipe can fill up with both sides
waiting on each other. An abandoned render (the consumer stopped early, or :meth:`interrupt`)
drops the words not yet written and sends reset and flush; what the host still sends for audio it
had already read is discarded, up to the end records owed, before the next render starts. A host
that has ended (killed by the OOM killer, say) is replaced at the next render by a new one on the
very avatar file the engine opened, once. An engine still open when the interpreter exits is
closed by an exit hook.

Errors: ``EngineUnavailable`` (of ``quorvane._session``) when the host module is not installed or
the program cannot be started; ``InvalidAvatar`` (of ``quorvane._errors``) when the host refuses the
avatar (exit status 3: the detail is its FATAL line); ``EngineFailed`` when the host fails its
start otherwise, exits or stops answering, or loses frames (the detail gives its exit status and
last log lines), and when a render in flight is stopped by anyone but its own consumer
(:meth:`interrupt` or :meth:`close` from elsewhere), so that it never ends as if complete, and
when a host that ended is not replaced (its exit status or signal, and the remedy: opening the
avatar again);
FileNotFoundError for a missing avatar; RuntimeError from :meth:`frames` itself when a render is
still running on the same engine (that render goes on untouched). A start that fails or is
interrupted (Ctrl-C while the host loads) ends its host before the error goes on. A start that
finds no file descriptor left raises that OSError (which ``open()`` turns into the ``Failed`` that
says so).

An engine inherited by a forked child is its parent's: there it renders nothing (``Failed``: open
the avatar again in this process), and closing it, at exit or when it is collected, leaves the
parent's host and pipes as they are (``HostPipe.foreign``).
"""

from __future__ import annotations

import atexit
import errno
import importlib.util
import os
import queue
import signal
import struct
import sys
import threading
import weakref

import numpy as np

from ._host_pipe import FORKED, HostPipe
from ._schedule import SPF, Owed, ends_a_chunk

STEP_SAMPLES = 16000  # one second per step, so an interrupt cuts in within about a second of audio
# Audio queued ahead of the frames received: well above the host's own lag (its first frames come
# once 1.6 s is in, and a frame can wait for two more 1.6 s chunks), so waiting never starves it.
AHEAD_SAMPLES = 10 * 16000
READY_TIMEOUT_S = 300.0
STALL_TIMEOUT_S = 300.0
_FLUSH = struct.pack("<I", 0xFFFFFFFF)
_RESET = struct.pack("<I", 0xFFFFFFFE)
_HOST_MODULE = "quorvane._mirrant2._tensorhost"
FIRST_FRAME = 3  # the index of the first frame after a reset; each next one is one more


# Engines whose host may still run. They are closed while the interpreter can still run the pipe
# threads: at its final shutdown those threads are frozen wherever they stand, and a host that
# nobody closes only gets killed there.
_OPEN_ENGINES: "weakref.WeakSet[Mirrant2Engine]" = weakref.WeakSet()


@atexit.register
def _close_open_engines() -> None:
    for engine in list(_OPEN_ENGINES):
        try:
            engine.close()
        except Exception:
            pass


def _isolation_flags() -> list[str]:
    """The flags of this interpreter's isolation, for the host's: a parent run with -I, -E, -s or
    -P must not get a host that reads the environment, the user's site directory or the working
    directory it shut out (so multiprocessing passes them to its children too)."""
    if sys.flags.isolated:
        return ["-I"]
    flags = []
    if sys.flags.ignore_environment:
        flags.append("-E")
    if sys.flags.no_user_site:
        flags.append("-s")
    if getattr(sys.flags, "safe_path", False):
        flags.append("-P")
    return flags


def host_command() -> list[str]:
    """The command that starts the model host with this interpreter, isolated as it is.

    ``python -c`` puts the working directory first on the module search path, so the host would
    import json, numpy or this very package from wherever its parent happened to be started. That
    entry is taken off (unless the interpreter leaves it out already), and the directory this
    package was imported from is put last when the path would not hold it otherwise."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    code = ("import sys\n"
            "if not getattr(sys.flags, 'safe_path', False): del sys.path[0]\n"
            f"if {root!r} not in sys.path: sys.path.append({root!r})\n"
            "from quorvane._mirrant2._entry import run\nrun()")
    return [sys.executable, *_isolation_flags(), "-c", code]


def start_host(avatar, args=()) -> HostPipe:
    """A host started on ``avatar`` (an opened ``quorvane._avatar_file.AvatarFile``): it inherits
    the very file or directory its parent opened and reads it as ``/dev/fd/N``, so no name is
    resolved again between the caller's and the host's open (a link, a ``..``, a relative name, a
    working directory past PATH_MAX, a file swapped since). Its log names the avatar as the caller
    did. Where the system names no descriptor (no /proc), it is handed the avatar's name, and the
    descriptor's number (``MIRRANT2_BUNDLE_FD``) to check what it reads there against. OSError when
    it cannot be started."""
    return HostPipe(host_command() + ["render-stream", avatar.path, *args], pass_fds=(avatar.fd,),
                    shown=avatar.shown, name=avatar.name, env={"MIRRANT2_BUNDLE_FD": str(avatar.fd)})


def _not_started(e: OSError, EngineUnavailable) -> Exception:
    """What a host that could not be started raises: no descriptor left, or a name that no longer
    names the avatar opened, is no fault of this machine's (the OSError goes on, for ``open()`` to
    say so)."""
    from .._avatar_file import descriptors_short

    if descriptors_short(e) or e.errno == errno.ESTALE:
        return e
    return EngineUnavailable("the mirrant-2 engine could not be started", repr(e))


def _forked(host: HostPipe):
    """What a use of an engine whose host belongs to the process that forked this one raises."""
    from .._errors import Failed, refuse

    return refuse(Failed, FORKED, f"its model host (pid {host.proc.pid}) was started by process {host.owner_pid}; "
                  f"this is process {os.getpid()}")


def _ended_as(status: int) -> str:
    """How a host that has exited ended, told from its exit status: a negative one is the number
    of the signal that killed it (the OOM killer's SIGKILL, say)."""
    if status >= 0:
        return f"exited with status {status}"
    try:
        name = f" ({signal.Signals(-status).name})"
    except ValueError:
        name = ""
    return f"was killed by signal {-status}{name}"


def _errors():
    from .._session import EngineFailed, EngineUnavailable

    return EngineFailed, EngineUnavailable


class _StartFailed(Exception):
    """The host did not start: its exit status (None while it runs) and what to tell about it
    (its FATAL line for a refused avatar, else its status or why its start-up line was refused,
    and its last log lines)."""

    def __init__(self, status, detail: str) -> None:
        super().__init__(detail)
        self.status = status
        self.detail = detail


def _await_ready(host: HostPipe) -> None:
    """Waits for the READY line of a host just started. A host that does not start is stopped
    before _StartFailed is raised, and so is one whose wait is interrupted (KeyboardInterrupt
    included), before that goes on."""
    try:
        if not host.ready.wait(READY_TIMEOUT_S):
            raise _StartFailed(None, f"no READY line within {READY_TIMEOUT_S:.0f} s; {host.tail()}")
        if host.hello is not None:
            return
        if host.start_error is not None:
            raise _StartFailed(None, f"{host.start_error}; {host.tail()}")
        status, said = host.ending()
        if status == 3:
            raise _StartFailed(3, host.fatal or f"{said}; {host.tail()}")
        raise _StartFailed(status, f"{said}; {host.tail()}")
    except BaseException:
        host.stop()
        raise


class _Taken:
    """The records of one render taken so far: what its audio implies (``owed``), the frames of
    the chunk still coming in (``held``: 32 at most, 29 MB beside the reader's queue), the last
    frame's index, the frames taken (``got``) and handed out (``handed``), and, once the audio has
    ended, how many frames hold it (``keep``)."""

    __slots__ = ("owed", "held", "last", "got", "handed", "keep")

    def __init__(self) -> None:
        self.owed = Owed()
        self.held: list = []
        self.last = None
        self.got = self.handed = 0
        self.keep = None  # no bound while audio comes: a chunk is ready only once its frames are spoken

    def ended(self) -> None:
        """The audio is all sent: the render hands out the frames of its speech, one per ``SPF``
        samples begun, and at least one (empty speech gives one frame, like any speech shorter
        than a frame). The rest of the flush's last chunk is padding: it is taken off the pipe and
        checked like every record, and dropped."""
        self.owed.flushed()
        self.keep = max(1, -(-self.owed.fed // SPF))

    def far_ahead(self) -> bool:
        """Whether the audio sent is past the bound, with a frame owed: the next record is then
        waited for, so a long file is read and queued only as fast as the host renders it."""
        return self.owed.frames > 0 and self.owed.fed - self.got * SPF > AHEAD_SAMPLES


class Mirrant2Engine:
    """The engine of one mirrant-2 avatar file (``source``), over one model host process.

    ``frames_per_second`` is the host's frame rate (20); ``frame_width`` and ``frame_height`` its
    frame size; ``stop_reason`` says how the last render ended ("unfinished", "flushed",
    "interrupted"). Used from one thread at a time.
    """

    def __init__(self, source) -> None:
        EngineFailed, EngineUnavailable = _errors()
        self._host = None
        self._avatar = None
        source = os.fspath(source)
        if not isinstance(source, str):
            raise TypeError(f"Mirrant2Engine takes the path of an avatar; got {type(source).__name__}")
        from .._avatar_file import opened

        try:
            avatar = opened(source)  # the very avatar its opener read, when it holds one
        except FileNotFoundError:
            raise FileNotFoundError(2, "no avatar at", source) from None
        try:
            self._start(avatar, EngineFailed, EngineUnavailable)
        except BaseException:
            avatar.close()
            raise
        self._avatar = avatar

    def _start(self, avatar, EngineFailed, EngineUnavailable) -> None:
        try:
            found = importlib.util.find_spec(_HOST_MODULE) is not None
        except (ImportError, ValueError):
            found = False
        if not found:
            raise EngineUnavailable("the mirrant-2 engine is not available on this machine",
                                    f"the model host module {_HOST_MODULE} is not installed")
        self._active = None  # token of the render in flight
        self._lost = None  # why the engine has no host any more, once a new one failed to start
        self._claim_lock = threading.Lock()  # a render may be asked for from any thread
        self._ends_owed = 0  # end records the host will still send for flushes already queued
        self.stop_reason = "not started"
        try:
            host = start_host(avatar)
        except OSError as e:
            raise _not_started(e, EngineUnavailable) from None
        try:
            _await_ready(host)
        except _StartFailed as e:
            if e.status == 3:
                from .._errors import InvalidAvatar, refuse

                # The host's reason goes in the message: an avatar swapped at its name, say, is no
                # broken avatar, and a traceback shows no detail.
                why = e.detail[len("FATAL: "):] if e.detail.startswith("FATAL: ") else e.detail
                raise refuse(InvalidAvatar, f"that avatar could not be loaded by the mirrant-2 engine: {why}",
                             e.detail) from None
            what = "the mirrant-2 engine did not start"
            if e.status == -signal.SIGBUS:
                what = f"{what}: {host.truncated()}"
            raise EngineFailed(what, e.detail) from None
        self._host = host
        _OPEN_ENGINES.add(self)
        self.frames_per_second = host.hello["fps"]
        self.frame_width = host.hello["width"]
        self.frame_height = host.hello["height"]

    # -- the pipe ----------------------------------------------------------------------------------

    def _died(self):
        EngineFailed, _ = _errors()
        status, said = self._host.ending()
        what = "the mirrant-2 engine lost step" if self._host.broken else "the mirrant-2 engine stopped"
        if status == -signal.SIGBUS:
            what = f"{what}: {self._host.truncated()}"
        return EngineFailed(what, f"{said}; {self._host.fatal or self._host.tail()}")

    def _next_record(self, wait: bool = True):
        if self._host.foreign:
            raise _forked(self._host)
        try:
            if wait:
                rec = self._host.records.get(timeout=STALL_TIMEOUT_S)
            else:
                rec = self._host.records.get_nowait()
        except queue.Empty:
            if not wait:
                return None
            EngineFailed, _ = _errors()
            raise EngineFailed("the mirrant-2 engine stopped answering",
                               f"no frame for {STALL_TIMEOUT_S:.0f} s; {self._host.tail()}") from None
        if rec[0] == "eof":
            self._host.records.put(rec)  # every later read sees the end too
            raise self._died()
        if rec[0] == "end":
            self._ends_owed -= 1
        return rec

    def _resync(self) -> None:
        """Discard what the host still sends for abandoned renders, up to the end records owed."""
        while self._ends_owed > 0:
            self._next_record()

    def _no_strays(self) -> None:
        """A record that is there before a render has begun came after the last end record the host
        owed: nothing the next render may take."""
        try:
            rec = self._host.records.get_nowait()
        except queue.Empty:
            return
        if rec[0] == "eof":
            self._host.records.put(rec)
            raise self._died()
        EngineFailed, _ = _errors()
        raise EngineFailed("the mirrant-2 engine lost step",
                           f"a record came after the end record of the last render; {self._host.tail()}")

    def _abandon(self) -> None:
        """Stop the render in flight: unsent words are dropped, reset + flush sent."""
        self._active = None
        self._ends_owed -= sum(1 for w in self._host.drop_words() if w is _FLUSH)
        self._host.words.put(_RESET)
        self._put_flush()

    def _put_flush(self) -> None:
        self._ends_owed += 1
        self._host.words.put(_FLUSH)

    def _take(self, rec, r: "_Taken") -> list:
        """Takes record ``rec`` for the render whose records so far are ``r``: the frames of a
        chunk once the last of them has come, else nothing yet."""
        EngineFailed, _ = _errors()
        if rec[0] != "frame":
            raise EngineFailed("the mirrant-2 engine lost step", f"an end record came before the flush; {self._host.tail()}")
        # Checked from the first record on: a host out of step (a second READY line read as a
        # record, say) gives a number no render can have, and none of its bytes reach the consumer.
        if rec[1] != (FIRST_FRAME if r.last is None else r.last + 1):
            after = "as the first frame of a render" if r.last is None else f"after frame {r.last}"
            raise EngineFailed("the mirrant-2 engine lost frames", f"frame {rec[1]} came {after}; {self._host.tail()}")
        if not r.owed.frames:
            raise EngineFailed("the mirrant-2 engine lost step", f"frame {rec[1]} came past the frames that the "
                               f"{r.owed.fed} samples sent imply; {self._host.tail()}")
        r.owed.frames -= 1
        r.last = rec[1]
        r.got += 1
        r.held.append(np.frombuffer(rec[2], dtype=np.uint8).reshape(self.frame_height, self.frame_width, 3))
        if not ends_a_chunk(r.got):
            return []
        chunk, r.held = r.held, []
        if r.keep is not None:
            chunk = chunk[: max(0, r.keep - r.handed)]
        r.handed += len(chunk)
        return chunk

    # -- the engine interface --------------------------------------------------------------------

    def frames(self, chunks):
        """Frames (RGB uint8, height x width x 3) for the 16 kHz mono s16le byte chunks of
        ``chunks``, lazily: a chunk is taken only while no frame is waiting, and never more than
        ``AHEAD_SAMPLES`` of audio beyond the frames that came back. A sample split across two
        chunks is joined; a dangling last byte is ignored. The frames of one chunk of the chain
        come out together, once all of them have come. ``n`` samples give ``ceil(n / 800)``
        frames, and at least one.

        The engine is claimed by this call, not by the first frame asked for: a render refused
        because another is in flight raises here and leaves that one untouched."""
        gen = self._render(chunks)
        next(gen)  # runs up to the claim; the generator's own cleanup gives the engine back
        return gen

    def _claim(self):
        EngineFailed, _ = _errors()
        host = self._host
        if host is not None and host.foreign:  # before the lock, which a thread of the parent may hold
            raise _forked(host)
        with self._claim_lock:
            if self._host is None and self._lost is None:
                raise EngineFailed("the mirrant-2 engine is closed", "Mirrant2Engine.close() was called")
            if self._active is not None:
                raise RuntimeError("a render of this avatar is still running; finish or close it first")
            token = self._active = object()
        return token

    def _replace_ended_host(self) -> None:
        """A host that has ended since the last render (killed by the OOM killer, say) is met with
        a new one on the very avatar file this engine opened. Once only: a new host that does not
        start either leaves the engine of no more use, and this render and every later one say
        how the host ended and that opening the avatar again is the remedy."""
        EngineFailed, _ = _errors()
        if self._lost is not None:
            raise EngineFailed(*self._lost)
        host = self._host
        status = host.proc.poll()
        if status is None:
            return
        host.stop()  # its threads and staged files
        self._ends_owed = 0  # what the ended host owed, nobody sends
        try:
            new = start_host(self._avatar)
            _await_ready(new)
        except (OSError, _StartFailed) as e:
            self._host = None
            # A host ended by SIGBUS read a file of its avatar past its end: the remedy names it.
            remedy = host.truncated() if status == -signal.SIGBUS else "open the avatar again to render with it"
            self._lost = (f"the mirrant-2 model host {_ended_as(status)}, and a new one did not start: {remedy}",
                          e.detail if isinstance(e, _StartFailed) else repr(e))
            raise EngineFailed(*self._lost) from None
        self._host = new
        _OPEN_ENGINES.add(self)

    def _cut_short(self, token):
        """What a render stopped by someone other than its own consumer raises: frames it owed
        will never come, and ending quietly would pass a short video off as complete."""
        EngineFailed, _ = _errors()
        why = "the engine was closed" if self._host is None else "Mirrant2Engine.interrupt() was called"
        return EngineFailed("the mirrant-2 render was stopped before its end", why)

    def _hand_out(self, frames, token):
        for img in frames:
            yield img
            if self._active is not token:
                raise self._cut_short(token)

    def _render(self, chunks):
        token = self._claim()
        sent = False
        try:
            yield  # primed by frames(); the frames follow
            self.stop_reason = "unfinished"
            self._replace_ended_host()
            self._resync()
            self._no_strays()
            sent = True
            self._host.words.put(_RESET)
            r = _Taken()
            carry = b""
            for chunk in chunks:
                data = carry + bytes(chunk)
                whole = len(data) - len(data) % 2
                carry = data[whole:]
                pcm = (np.frombuffer(data, dtype="<i2", count=whole // 2).astype(np.float32) / 32768.0).astype("<f4")
                for off in range(0, pcm.size, STEP_SAMPLES):
                    step = pcm[off : off + STEP_SAMPLES]
                    self._host.words.put(struct.pack("<I", step.size) + step.tobytes())
                r.owed.fed_more(pcm.size)
                while (rec := self._next_record(wait=r.far_ahead())) is not None:
                    yield from self._hand_out(self._take(rec, r), token)
            self._put_flush()
            r.ended()
            while (rec := self._next_record())[0] != "end":
                yield from self._hand_out(self._take(rec, r), token)
            if r.owed.frames:
                EngineFailed, _ = _errors()
                raise EngineFailed("the mirrant-2 engine lost frames", f"the end record came after frame {r.last}, "
                                   f"{r.owed.frames} frames short of what the audio implies; {self._host.tail()}")
            self._active = None
            self.stop_reason = "flushed"
        finally:
            if self._active is token:
                if sent and self._host is not None and not self._host.foreign:
                    self._abandon()
                    self.stop_reason = "interrupted"
                else:
                    self._active = None

    def interrupt(self) -> None:
        """Stop the render in flight, if any; its frame iterator then ends at its next step."""
        if self._active is not None and self._host is not None and not self._host.foreign:
            self._abandon()
            self.stop_reason = "interrupted"

    def close(self) -> None:
        """Stop the host and its threads. An idle host exits on the end of its input; one still
        rendering (a render in flight, or the tail of an abandoned one) is killed, since nobody
        wants its frames. Idempotent."""
        host, self._host = self._host, None
        self._lost = None  # a closed engine says so
        busy = self._active is not None or self._ends_owed > 0
        self._active = None
        if host is not None and not host.foreign:  # a forked child leaves its parent's host alone
            host.drop_words()
            host.stop(grace_s=0.0 if busy else 5.0)
        avatar, self._avatar = getattr(self, "_avatar", None), None
        if avatar is not None:
            avatar.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass
