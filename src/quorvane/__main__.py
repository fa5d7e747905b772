"""The package's MP4 writer, ``_write``, behind ``Avatar.render(audio, out_mp4=...)``.

``python -m quorvane`` only prints how to use the package: rendering is done from Python.
"""

from __future__ import annotations

import errno
import os
import secrets
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

import numpy as np

DEFAULT_FPS = 25
_USAGE = """usage: python -m quorvane

quorvane is used from Python:

    import quorvane
    with quorvane.open("avatar.imx") as avatar:
        n = avatar.render("speech.wav", out_mp4="out.mp4")
"""


def _fps_of(avatar) -> float:
    fps = getattr(getattr(avatar, "_engine", None), "frames_per_second", None)
    if isinstance(fps, (int, float)) and not isinstance(fps, bool) and fps > 0:
        return fps
    return DEFAULT_FPS


# The pieces the speech's samples are handed to the render in: 4 s at 16 kHz, as the package's own
# decoder hands out a file.
_PIECE_BYTES = 4 * 32000


def _decoded_speech(audio, _open):
    """The speech of the audio file ``audio``, decoded once to 16 kHz mono s16le samples in an
    unnamed temp file (a few seconds of it in memory at a time, however long the file): the
    frames are rendered from these samples and the video's sound is made of them, so a file
    replaced or rewritten at that name meanwhile changes neither. The decoder opens the file
    once, and tells the listener of ``_AUDIO_OPENED`` which file it was. Errors are those of the
    render's own decoding (FileNotFoundError "no audio at ...", ``Failed`` "could not read that
    audio"); OSError when the samples cannot be kept, naming where."""
    kept = tempfile.TemporaryFile()
    try:
        for piece in _open._pcm_pieces(audio):
            try:
                kept.write(piece)
            except OSError as e:
                raise OSError(e.errno, f"the speech's samples cannot be kept there: {e.strerror}",
                              tempfile.gettempdir()) from e
        kept.flush()
        kept.seek(0)  # the muxer reads them from the start, through the descriptor it inherits
    except BaseException:
        kept.close()
        raise
    return kept


def _pieces_of(kept):
    """The samples in ``kept``, piece by piece, read at their offsets: the muxer shares the file's
    position, which these reads leave where it is."""
    offset = 0
    while piece := os.pread(kept.fileno(), _PIECE_BYTES, offset):
        offset += len(piece)
        yield piece


def _audio_files(audio) -> list[str]:
    """The files the render reads its speech from, as far as they can be known before it starts:
    ``audio`` itself when it is a path, and the path items of a list or tuple, read from its own
    storage (the caller's ``__iter__`` runs once, for the render). The render tells the others as
    it opens them."""
    if isinstance(audio, tuple):
        items = tuple.__iter__(audio)
    elif isinstance(audio, list):
        items = list.__iter__(audio)
    else:
        items = iter((audio,))
    return [os.fsdecode(item) for item in items if isinstance(item, (str, os.PathLike))]


def _file_url(path: str) -> str:
    """``path`` as ffmpeg's file protocol names it: ffmpeg reads a bare name as a URL, so a file
    called "concat:a.wav", "pipe:0" or "-" would read other files or the standard input."""
    return "file:" + os.path.abspath(path)


_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
          (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


def _check_destination(out_mp4: str, target: str, audio, opened=()) -> os.stat_result | None:
    """What ``out_mp4`` names now (None when nothing), once the video may replace it; else
    ValueError, naming the path: its ``target`` (the file a link leads to) exists and is not a
    regular file (a FIFO, a device, a socket or a directory is not ours to replace), or it is one
    of the files the speech is read from, which the video would destroy: ``audio`` itself or a
    path it lists, or one that ``opened`` records (device, inode and name of each file the audio
    conversion opened, whatever shape named it). OSError naming ``out_mp4`` when its target cannot
    be looked up (a file where a directory should be, a loop of links)."""
    try:
        st = os.stat(target)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise _unwritable(e, out_mp4) from e
    if not stat.S_ISREG(st.st_mode):
        kind = next((name for test, name in _KINDS if test(st.st_mode)), "not a regular file")
        raise ValueError(f"out_mp4 must be a regular file or a new name; {out_mp4!r} is {kind}")
    sources = []
    for path in _audio_files(audio):
        try:
            src = os.stat(path)
        except OSError:
            continue  # no file there: the render reports it
        sources.append((src.st_dev, src.st_ino, path))
    for dev, ino, path in (*sources, *opened):
        if (dev, ino) == (st.st_dev, st.st_ino):
            same = "" if path == out_mp4 else f" ({path!r})"
            raise ValueError(f"out_mp4 must not name the audio file; {out_mp4!r} is the speech being rendered{same}")
    return st


def _unwritable(e: OSError, out_mp4: str) -> OSError:
    """``e`` told of ``out_mp4``, the name the caller gave, rather than of a name made from it."""
    return OSError(e.errno, f"out_mp4 cannot be written there: {e.strerror}", out_mp4)


def _target_of(out_mp4: str) -> str:
    """The file the video is to replace, as an absolute name without links in its directory:
    ``out_mp4``, or what a link there leads to (the link stays, as a file call that writes through
    it leaves it). The directory is looked up as a file call looks it up: "missing/../out.mp4"
    fails, rather than naming "out.mp4". ValueError for a name that is empty, holds a NUL byte or
    ends in a slash, "." or "..", which names no file; OSError naming ``out_mp4`` for a directory not there."""
    if out_mp4 == "":
        raise ValueError(f"out_mp4 must name a file; got {out_mp4!r}")
    if "\0" in out_mp4:
        raise ValueError(f"out_mp4 must not hold a NUL byte, which no file name can; got {out_mp4!r}")
    if out_mp4.endswith(os.sep) or os.path.basename(out_mp4) in (os.curdir, os.pardir):
        raise ValueError(f"out_mp4 must name a file, not a directory; got {out_mp4!r}")
    if os.path.islink(out_mp4):
        return os.path.realpath(out_mp4)
    directory, name = os.path.split(out_mp4)
    directory = directory or os.curdir
    try:
        os.stat(directory)
    except OSError as e:
        raise _unwritable(e, out_mp4) from e
    return os.path.join(os.path.realpath(directory), name)


# The random part of a temp file's name: 8 characters, as tempfile.mkstemp makes them.
_RANDOM_CHARS = 8
_NAME_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789_"


def _directory_of(target: str, out_mp4: str) -> int:
    """A descriptor of the directory ``target`` is in: the temp file is made, renamed and removed
    through it, so the video lands in that directory even if it is renamed meanwhile, and nothing
    is left in it when the render fails. OSError naming ``out_mp4`` when it cannot be opened."""
    flags = getattr(os, "O_PATH", os.O_RDONLY) | os.O_DIRECTORY | os.O_CLOEXEC
    try:
        return os.open(os.path.dirname(target), flags)
    except OSError as e:
        raise _unwritable(e, out_mp4) from e


def _temp_file(dir_fd: int, name: str, out_mp4: str) -> tuple[int, str]:
    """A new empty file, for this user alone until the video is complete, in the directory of
    ``dir_fd``: ``.<name>.<random>.part``, the name cut short to fit the directory's longest file
    name, so a destination of any length the file system allows gets one. Its descriptor and name.
    OSError naming ``out_mp4`` when the directory cannot be written."""
    try:
        name_max = os.fpathconf(dir_fd, "PC_NAME_MAX")
    except (OSError, ValueError):
        name_max = 255
    fixed = len(b"..") + _RANDOM_CHARS + len(b".part")
    while name and len(os.fsencode(name)) + fixed > name_max:
        name = name[:-1]
    flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC  # read too: checked once written
    for _ in range(100):
        tmp = f".{name}.{''.join(secrets.choice(_NAME_CHARS) for _ in range(_RANDOM_CHARS))}.part"
        try:
            return os.open(tmp, flags, 0o600, dir_fd=dir_fd), tmp
        except FileExistsError:
            continue
        except OSError as e:
            raise _unwritable(e, out_mp4) from e
    raise _unwritable(FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST)), out_mp4)


def _default_mode() -> int:
    """The mode a new file gets under the process's umask: read where the system tells it, since
    setting it to learn it would change it, for a moment, for every thread."""
    try:
        with open("/proc/self/status", encoding="ascii", errors="replace") as f:
            umask = next(int(line.split()[1], 8) for line in f if line.startswith("Umask:"))
    except (OSError, StopIteration, IndexError, ValueError):
        umask = os.umask(0)
        os.umask(umask)
    return 0o666 & ~umask


# A POSIX access ACL as the system stores it: a version word, then (tag, permission, id) entries.
_ACL_XATTR = "system.posix_acl_access"
_ACL_VERSION = 2
_ACL_ENTRY = struct.Struct("<HHI")
_ACL_GROUP_OBJ, _ACL_MASK, _ACL_OTHER = 0x04, 0x10, 0x20
_NO_ACL = (errno.ENODATA, errno.ENOTSUP, errno.EOPNOTSUPP)  # none there, or none on this file system


def _access_acl_of(path: str) -> bytes | None:
    """The access ACL of the file at ``path`` as the system stores it, or None when it has none
    (or the system keeps no extended attributes)."""
    if not hasattr(os, "getxattr"):
        return None
    try:
        return os.getxattr(path, _ACL_XATTR)
    except OSError as e:
        if e.errno in _NO_ACL:
            return None
        raise


def _acl_entries(acl: bytes) -> list[list[int]] | None:
    """The (tag, permission, id) entries of ``acl``, or None when it is not one this code reads."""
    if len(acl) < 4 or (len(acl) - 4) % _ACL_ENTRY.size or struct.unpack_from("<I", acl)[0] != _ACL_VERSION:
        return None
    return [list(_ACL_ENTRY.unpack_from(acl, at)) for at in range(4, len(acl), _ACL_ENTRY.size)]


def _acl_perm(entries: list[list[int]], tag: int, missing: int) -> int:
    return next((perm for t, perm, _ in entries if t == tag), missing)


def _drop_acl(fd: int) -> None:
    """Takes the access ACL off the file of ``fd``: one the directory's default ACL gave it, say."""
    if not hasattr(os, "removexattr"):
        return
    try:
        os.removexattr(fd, _ACL_XATTR)
    except OSError as e:
        if e.errno not in _NO_ACL:
            raise


def _take_access_of(fd: int, replaced: os.stat_result | None, target: str) -> None:
    """Gives the temp file the access of the file it replaces (``target``, whose status is
    ``replaced``): its group, where this user may set it, its permission bits and its access ACL,
    as ``cp -p`` and editors keep them. Where the group cannot be set, the file stays in its own
    group, and that group gets no more than the old file gave to others: its members had only that.
    Under an ACL, the mode's group bits are the ACL's mask (the most any named user or group has),
    not the owning group's: where the ACL cannot be set on the new file, its group gets the owning
    group's own bits, as masked, and no one else's. A new file gets the default bits under the
    umask."""
    if replaced is None:
        os.fchmod(fd, _default_mode())
        return
    mode = stat.S_IMODE(replaced.st_mode)
    acl = _access_acl_of(target)
    kept_group = True
    if os.fstat(fd).st_gid != replaced.st_gid:
        try:
            # Before the bits: a change of group may clear the set-id bits.
            os.fchown(fd, -1, replaced.st_gid)
        except OSError as e:
            if e.errno not in (errno.EPERM, errno.EINVAL):  # EINVAL: a group unknown to this namespace
                raise
            kept_group = False
    entries = None if acl is None else _acl_entries(acl)
    if acl is not None:
        group = 0  # an ACL this code cannot read gives its owning group nothing
        if entries is not None:
            own = _acl_perm(entries, _ACL_GROUP_OBJ, 0)
            group = own & _acl_perm(entries, _ACL_MASK, own)
        mode = mode & ~0o070 | group << 3
    if not kept_group:
        mode = mode & ~(0o070 | stat.S_ISGID) | (mode & (mode << 3) & 0o070)
        if entries is not None:
            other = _acl_perm(entries, _ACL_OTHER, 0)
            for entry in entries:
                if entry[0] == _ACL_GROUP_OBJ:
                    entry[1] &= other
            acl = struct.pack("<I", _ACL_VERSION) + b"".join(_ACL_ENTRY.pack(*entry) for entry in entries)
    _drop_acl(fd)
    os.fchmod(fd, mode)
    if entries is None:
        return
    try:
        os.setxattr(fd, _ACL_XATTR, acl)  # the mode's group bits become its mask, as on the old file
    except OSError as e:
        if e.errno not in (*_NO_ACL, errno.EPERM, errno.EINVAL):
            raise


def _add_note(error: BaseException, text: str) -> None:
    """Adds ``text`` to ``error``'s notes, which a traceback prints after its message (3.11 on; on
    3.10 the notes are kept in the same attribute for whoever reads them)."""
    if hasattr(error, "add_note"):
        error.add_note(text)
    else:
        error.__notes__ = [*getattr(error, "__notes__", ()), text]


def _clean_up(steps, error: BaseException | None) -> None:
    """Runs every step, whatever those before it raised: ``steps`` are (what it does, call) pairs.
    With ``error`` (the render's own), that stays what the caller gets, and a step that fails is
    told in its notes; else the first failure is raised once every step has run. An interruption
    (not an ``Exception``) is raised once every step has run, whatever happened before."""
    failed = interrupted = None
    for what, step in steps:
        try:
            step()
        except Exception as e:
            if error is not None:
                _add_note(error, f"cleaning up, {what} failed too ({type(e).__name__}: {e})")
            elif failed is None:
                failed = e
        except BaseException as e:
            interrupted = interrupted or e
    if interrupted is not None or failed is not None:
        raise interrupted or failed


def _unlink_if_there(name: str, dir_fd: int) -> None:
    try:
        os.unlink(name, dir_fd=dir_fd)
    except FileNotFoundError:
        pass  # its directory was removed with it


def _close_pipe(pipe) -> None:
    try:
        pipe.close()
    except OSError:
        pass  # ffmpeg has gone: what was still buffered for it has nowhere to go


def _output_of(fd: int, directory: str, tmp: str) -> tuple[str, tuple[int, ...]]:
    """What ffmpeg is told to write, and the descriptors it is handed: the temp file itself
    through ``/proc`` when there is one, so a directory renamed before ffmpeg starts does not send
    the video elsewhere; else its name."""
    if os.path.exists(f"/proc/self/fd/{fd}"):
        return f"/proc/self/fd/{fd}", (fd,)
    return os.path.join(directory, tmp), ()


# Each reason the system gives, by its text: ffmpeg tells a failed write by that text alone.
_ERRNO_OF = {os.strerror(code): code for code in sorted(errno.errorcode, reverse=True)}


def _muxer_log(errlog, out: str, out_mp4: str) -> str:
    """ffmpeg's log, with the name it was given for the temp file (``/proc/self/fd/N``, or the
    temp file's own name) told as ``out_mp4``: the name the caller knows."""
    errlog.seek(0)
    log = errlog.read().decode("utf-8", "replace").strip()
    for name in (_file_url(out), out):
        log = log.replace(name, out_mp4)
    return log


def _reason_in(log: str) -> int | None:
    """The errno of the first line of ffmpeg's log that ends in a reason the system gives ("Error
    writing trailer of out.mp4: No space left on device"), or None."""
    for line in log.splitlines():
        code = _ERRNO_OF.get(line.rsplit(": ", 1)[-1].strip())
        if code is not None:
            return code
    return None


def _not_written(out_mp4: str, log: str, why: str) -> Exception:
    """What a video that ffmpeg did not write whole raises: OSError naming ``out_mp4`` with the
    system's reason when its log gives one, else ``Failed`` "could not write that video"."""
    code = _reason_in(log)
    if code is not None:
        return _unwritable(OSError(code, os.strerror(code)), out_mp4)
    from ._errors import Failed, refuse

    said = f"; ffmpeg: {log[-300:]}" if log else ""
    return refuse(Failed, "could not write that video", f"{out_mp4!r}: {why}{said}")


def _not_whole(fd: int) -> str | None:
    """Why the file of ``fd`` is not a whole MP4 as ffmpeg writes one, or None when it is: its
    top-level boxes fill it exactly, each with its size set (ffmpeg sets the sizes of its media
    box and its index last), and the index (``moov``, written last) is there. So a write lost
    anywhere, the last one included, is seen, whatever ffmpeg's status said."""
    size = os.fstat(fd).st_size
    pos, kinds = 0, set()
    while pos < size:
        head = os.pread(fd, 16, pos)
        if len(head) < 8:
            return f"the file ends in a box header cut short, at byte {pos} of {size}"
        box, kind = struct.unpack(">I4s", head[:8])
        least = 8
        if box == 1:  # a 64-bit size follows the type
            if len(head) < 16:
                return f"the file ends in a box header cut short, at byte {pos} of {size}"
            box, least = struct.unpack(">Q", head[8:16])[0], 16
        if box < least:
            return f"the {kind!r} box at byte {pos} has no size ({box}): it was never finished"
        if pos + box > size:
            return f"the {kind!r} box at byte {pos} runs {pos + box - size} bytes past the end of the file"
        kinds.add(kind)
        pos += box
    if b"moov" not in kinds:
        return "the file holds no index ('moov' box): it was never finished"
    return None


def _ffmpeg_args(width: int, height: int, fps: float, sound: int | None, rate: int, out: str) -> list[str]:
    """The muxer's command: the frames on its standard input and, with ``sound``, the speech's
    s16le samples at ``rate`` from that inherited descriptor."""
    args = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y",
            "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{width}x{height}", "-r", f"{fps:g}", "-i", "-"]
    if sound is not None:
        args += ["-f", "s16le", "-ar", str(rate), "-ac", "1", "-i", f"pipe:{sound}",
                 "-map", "0:v:0", "-map", "1:a:0", "-c:a", "aac"]
    # yuv420p needs even sides: pad an odd one by a pixel.
    args += ["-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mp4",
             _file_url(out)]
    return args


def _write(avatar, audio, out_mp4: str) -> int:
    """Render ``audio`` with ``avatar`` into the MP4 file ``out_mp4``: H.264 video at the engine's
    frame rate (25 when it gives none), plus the speech as AAC when ``audio`` is a file path: that
    file is decoded once, before the render, and both the frames and the sound are made of the
    samples decoded (``_decoded_speech``). Returns the number of frames written.

    The file appears only when complete (written beside it, then renamed over it; through a link,
    over the file the link leads to), with the group, permission bits and access ACL of the file
    it replaces, never wider access (``_take_access_of``; a new one gets the default under the
    umask). Complete means more than ffmpeg's status, which is 0 when its last write fails: its
    log names no failed write, the file is flushed to disk (``fsync``) and closed without error,
    and it holds a whole MP4 (``_not_whole``). On any failure nothing is left behind and the caller gets the render's own
    error, with what the clean-up could not do (a temp file it could not remove) in its notes.
    Before any frame, and again before the rename, these are refused with ValueError: an empty
    name, one that ends in a slash, "." or "..", a destination that exists and is not a regular
    file, and the audio file itself (before the rename also any file the render read its speech
    from); a missing or unwritable directory with OSError naming ``out_mp4``. Errors of the render
    propagate. A write that fails (ffmpeg's, the flush, the close or the rename) raises OSError
    naming ``out_mp4`` with the system's reason ("No space left on device"); one whose reason is
    not known raises ``Failed`` "could not write that video" (of ``quorvane._errors``)."""
    from . import _open
    from ._errors import Failed

    out_mp4 = os.fsdecode(out_mp4)
    target = _target_of(out_mp4)
    _check_destination(out_mp4, target, audio)
    if shutil.which("ffmpeg") is None:
        raise Failed("writing an MP4 needs ffmpeg, which is not installed")
    fps = _fps_of(avatar)
    directory, name = os.path.split(target)
    dir_fd = _directory_of(target, out_mp4)
    fd = tmp = errlog = ff = frames = error = speech = None
    n = 0
    shape = None
    opened: list[tuple[int, int, str]] = []  # the files the render's audio conversion opens
    listening = _open._AUDIO_OPENED.set(opened)
    try:
        if isinstance(audio, (str, os.PathLike)):
            speech = _decoded_speech(audio, _open)
        fd, tmp = _temp_file(dir_fd, name, out_mp4)
        errlog = tempfile.TemporaryFile()
        frames = avatar.render(audio if speech is None else _pieces_of(speech))
        for frame in frames:
            img = np.asarray(frame)
            if img.dtype != np.uint8 or img.ndim != 3 or img.shape[2] != 3:
                raise ValueError(f"frames must be uint8 height x width x 3; got {img.dtype} {img.shape}")
            if ff is None:
                shape = img.shape
                out, fds = _output_of(fd, directory, tmp)
                sound = None if speech is None else speech.fileno()
                args = _ffmpeg_args(shape[1], shape[0], fps, sound, _open._SAMPLE_RATE, out)
                ff = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=errlog,
                                      pass_fds=fds if sound is None else (*fds, sound))
            elif img.shape != shape:
                raise ValueError(f"frame {n} is {img.shape[1]}x{img.shape[0]}, the video is {shape[1]}x{shape[0]}")
            try:
                ff.stdin.write(np.ascontiguousarray(img).tobytes())
            except BrokenPipeError:
                break  # ffmpeg has stopped; its status and log say why
            n += 1
        if ff is None:
            raise Failed("that render gave no frames, so there is no video to write")
        try:
            ff.stdin.close()
        except BrokenPipeError:
            pass
        status = ff.wait()
        # ffmpeg exits with 0 when the last of its writes fails (its trailer: the index that makes
        # the file a video), so its status alone never says the video is all there.
        log = _muxer_log(errlog, out, out_mp4)
        if status != 0 or _reason_in(log) is not None:
            raise _not_written(out_mp4, log, f"ffmpeg exited with status {status}")
        # What the path names may have changed meanwhile, and the render has opened its files.
        replaced = _check_destination(out_mp4, target, audio, opened)
        try:
            _take_access_of(fd, replaced, target)
            os.fsync(fd)  # a write the system failed after taking it (EIO, a quota on NFS) shows here
            broken = _not_whole(fd)
        except OSError as e:
            raise _unwritable(e, out_mp4) from e
        if broken is not None:
            raise _not_written(out_mp4, log, broken)
        try:
            closing, fd = fd, None
            os.close(closing)  # the last word a file system may have on the writes
            os.replace(tmp, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
        except OSError as e:
            raise _unwritable(e, out_mp4) from e
        tmp = None
        return n
    except BaseException as e:
        error = e
        raise
    finally:
        # Each step runs whatever one before it raised: a step skipped would leave a descriptor
        # open, ffmpeg running or the temp file behind, and the caller is told of the render.
        steps = []
        if error is not None:
            if hasattr(frames, "close"):
                steps.append(("closing the render", frames.close))
            if ff is not None:
                steps += [("stopping ffmpeg", lambda: ff.poll() is None and ff.kill()),
                          ("closing ffmpeg's input", lambda: _close_pipe(ff.stdin)), ("waiting for ffmpeg", ff.wait)]
        steps.append(("ending the audio watch", lambda: _open._AUDIO_OPENED.reset(listening)))
        if tmp is not None:
            left = os.path.join(directory, tmp)
            steps.append((f"removing the temp file {left!r}", lambda: _unlink_if_there(tmp, dir_fd)))
        if fd is not None:
            steps.append(("closing the temp file", lambda: os.close(fd)))
        steps.append(("closing out_mp4's directory", lambda: os.close(dir_fd)))
        if errlog is not None:
            steps.append(("closing ffmpeg's log", errlog.close))
        if speech is not None:
            steps.append(("closing the speech's samples", speech.close))
        try:
            _clean_up(steps, error)
        finally:
            error = None  # the error's traceback holds this frame


def main(argv: list[str]) -> int:
    """Print the usage text: on standard output with status 0 for -h/--help, else on standard
    error with status 2 (there is nothing to run from the command line)."""
    if argv in (["-h"], ["--help"]):
        print(_USAGE, end="")
        return 0
    print(_USAGE, end="", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
