"""An avatar opened once, and read only through what was opened.

A name is resolved by the system each time it is opened: a link changed, a ``..`` after a link, a
file swapped in, or a working directory changed makes a second open of the same name a different
avatar. So the avatar an application names is opened once (:class:`AvatarFile`: a file or a
directory, by descriptor) and every later reading goes through that descriptor, spelt
``/dev/fd/N``, which the model host inherits under the same number. (A system without /proc names
no descriptor: there the name is read again, and refused once it names another avatar than the
one opened; the model host, handed the name, checks what it finds there against the descriptor it
inherits, and refuses another avatar.)

``hold(name)`` opens the avatar that an ``open()`` or ``AsyncAvatar.create()`` call is about; while
it is held in the current context, :func:`opened` of that very name (the same text) gives a
handle of that same open avatar rather than opening the name again, so the manifest the package
reads, the engine it chooses and the file the host renders are one avatar. Outside a hold,
:func:`opened` opens the name itself. Contexts keep holds apart: two calls at once on the same
name (an avatar swapped between them) each read their own.

What the package says when an avatar cannot be opened is said here once, for every route: the
system's reason in words (:func:`with_reason`), and a process or system out of file descriptors
(:func:`out_of_descriptors`), which is no fault of the avatar's, nor of the machine's.
"""

from __future__ import annotations

import contextvars
import errno
import os
import re
import resource
import stat
import threading
import weakref

_HELD: contextvars.ContextVar = contextvars.ContextVar("quorvane_held_avatars", default=None)
_SHORT_OF_DESCRIPTORS = (errno.EMFILE, errno.ENFILE)

# Every avatar file of this process: a child forked while a thread held one's lock (the model
# host's log thread spells its lines through it) gets that lock anew, as logging does its own.
_FILES: "weakref.WeakSet[AvatarFile]" = weakref.WeakSet()


def _renew_locks_in_child() -> None:
    for f in list(_FILES):
        f._lock._at_fork_reinit()


os.register_at_fork(after_in_child=_renew_locks_in_child)


def reason(e: OSError) -> str:
    """The system's reason for ``e`` in words, as a message goes on ("too many levels of symbolic
    links"); empty for an OSError that carries no errno (no reason of the system's)."""
    if e.errno is None:
        return ""
    why = e.strerror or os.strerror(e.errno)
    return why[:1].lower() + why[1:]


def with_reason(message: str, e: OSError) -> str:
    """``message`` followed by the system's reason for ``e``, if it has one, as a refusal's message
    carries it: a traceback shows the message, not the detail."""
    why = reason(e)
    return f"{message}: {why}" if why else message


def descriptors_short(e: BaseException) -> bool:
    """Whether ``e`` is the process (EMFILE) or the system (ENFILE) out of file descriptors."""
    return isinstance(e, OSError) and e.errno in _SHORT_OF_DESCRIPTORS


def out_of_descriptors(e: OSError, name) -> OSError:
    """The error of an avatar ``name`` that could not be opened for want of file descriptors
    (``e``): OSError of the same errno, saying who ran out, the limit and the remedy."""
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    limit = "unlimited" if soft == resource.RLIM_INFINITY else str(soft)
    if e.errno == errno.ENFILE:
        text = (f"the system ran out of file descriptors while opening the avatar at {os.fsdecode(name)} (the table "
                f"of the whole system is full; this process's limit, RLIMIT_NOFILE, is {limit}): close the avatars "
                f"no longer in use, or raise the system's limit (fs.file-max)")
    else:
        text = (f"the process ran out of file descriptors while opening the avatar at {os.fsdecode(name)} (its "
                f"limit, RLIMIT_NOFILE, is {limit}): close the avatars it no longer uses, or raise the limit "
                f"(ulimit -n)")
    return OSError(e.errno, text)


class AvatarFile:
    """An avatar opened once: ``name`` as the caller gave it, ``path`` (``/dev/fd/N``) to read it by.
    Closed by :meth:`close` or by leaving its ``with`` block."""

    def __init__(self, fd: int, name: str) -> None:
        self._fd = fd
        self._lock = threading.Lock()
        self.name = name
        _FILES.add(self)

    @classmethod
    def open(cls, name: str) -> "AvatarFile":
        """Opens the avatar at ``name``: a regular file or a directory. OSError when it cannot be
        opened, or is neither (a FIFO is opened without waiting for a writer, then refused)."""
        fd = os.open(name, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
        try:
            mode = os.fstat(fd).st_mode
            if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
                raise OSError(errno.EINVAL, "neither a regular file nor a directory", name)
            os.set_blocking(fd, True)
        except BaseException:
            os.close(fd)
            raise
        return cls(fd, name)

    @property
    def fd(self) -> int:
        with self._lock:
            if self._fd < 0:
                raise ValueError(f"the avatar {self.name!r} was closed")
            return self._fd

    @property
    def path(self) -> str:
        """The name that reads this very avatar while it is open: ``/dev/fd/N``. Where the system
        names no descriptors (no /proc mounted), the caller's own name, as long as it still names
        this avatar; OSError (ESTALE) once it names another."""
        fd = self.fd
        st = os.fstat(fd)
        by_fd = f"/dev/fd/{fd}"
        try:
            if os.path.samestat(os.stat(by_fd), st):
                return by_fd
        except OSError:
            pass
        try:
            same = os.path.samestat(os.stat(self.name), st)
        except OSError:
            same = False
        if not same:
            raise OSError(errno.ESTALE, "another file was put at this name after the avatar was opened there",
                          self.name)
        # A relative name starting with "-" must not read as an option of the model host.
        return os.path.join(os.curdir, self.name) if self.name.startswith("-") else self.name

    def is_dir(self) -> bool:
        """Whether the avatar opened is a directory (judged by what was opened, not by its name)."""
        return stat.S_ISDIR(os.fstat(self.fd).st_mode)

    def dup(self) -> "AvatarFile":
        """A handle of its own on the same open avatar (ValueError once this one is closed: its number
        may name another file by then)."""
        with self._lock:
            if self._fd < 0:
                raise ValueError(f"the avatar {self.name!r} was closed")
            return AvatarFile(os.dup(self._fd), self.name)

    def shown(self, text: str) -> str:
        """``text`` with this avatar's ``/dev/fd/N`` spelt as the caller's name for it."""
        with self._lock:
            if self._fd < 0:
                return text
            fd_path = f"/dev/fd/{self._fd}"
        return re.sub(re.escape(fd_path) + r"(?![0-9])", lambda _m: self.name, text)

    def shown_error(self, e: BaseException) -> BaseException:
        """``e`` as the caller's name for this avatar would have given it: an OSError's file names
        and any other error's text."""
        if not isinstance(e, OSError):
            return type(e)(self.shown(str(e)))
        if e.errno is None or e.filename is None:
            return e
        named = [self.shown(n) if isinstance(n, str) else n for n in (e.filename, e.filename2)]
        extra = [None, named[1]] if e.filename2 is not None else []
        return type(e)(e.errno, e.strerror, named[0], *extra)

    def close(self) -> None:
        with self._lock:
            fd, self._fd = self._fd, -1
        if fd >= 0:
            os.close(fd)

    def __enter__(self) -> "AvatarFile":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


class Hold:
    """The avatar opened for one call (see the module text; a hold within a hold of the same name
    holds that same avatar); :meth:`release`, or leaving its ``with`` block, ends the hold."""

    def __init__(self, name: str) -> None:
        self.file = opened(name)
        held = dict(_HELD.get() or {})
        held[name] = self.file
        self._token = _HELD.set(held)

    def release(self) -> None:
        token, self._token = self._token, None
        if token is not None:
            try:
                _HELD.reset(token)
            except ValueError:  # released from another context (its call was dropped): nothing to undo there
                pass
        self.file.close()

    def __enter__(self) -> "Hold":
        return self

    def __exit__(self, *exc) -> None:
        self.release()


def hold(name: str) -> Hold:
    """Opens the avatar at ``name`` and holds it in the current context (see the module text)."""
    return Hold(name)


def opened(name: str) -> AvatarFile:
    """A handle of the avatar held for ``name`` in this context, else of ``name`` opened now; the
    caller closes it."""
    held = (_HELD.get() or {}).get(name)
    return held.dup() if held is not None else AvatarFile.open(name)
