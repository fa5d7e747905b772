"""Unpacking .imx avatars to a directory: the package's own stand-in for that offline tool.

``unfold_imx(source, dest_dir)`` writes every member of the container ``source`` into
``dest_dir`` under its base name (the part of the stored name after its last "/"), ``manifest.json``
last, so that its presence means the other members are complete. The container is read by the
model host's own bundle reader (``quorvane._mirrant2._tensorhost``), so what is unpacked is what the
host would read.

Refused with ValueError before anything is written: a file that is not a container, one without a
``manifest.json`` member or whose manifest the host's manifest reading refuses (not one strict JSON
object within its caps), two members of one base name (whatever their folders), a member whose
base name is not a plain file name (empty, "." or "..", or holding a backslash or a NUL), and a
member whose bytes run past the end of the file. File-system trouble (source unreadable,
destination not writable, a symbolic link where a member goes) raises OSError. Member files are
created without following symbolic links; a file left in ``dest_dir`` by an earlier attempt is
overwritten.
"""

from __future__ import annotations

import os

from ._mirrant2._tensorhost import _copy_member, _imx_toc, _read_manifest


def _plain_name(name: str) -> bool:
    return name not in ("", ".", "..") and "\\" not in name and "\0" not in name and "/" not in name


def unfold_imx(source, dest_dir) -> None:
    """Unpack the .imx container at ``source`` into the existing directory ``dest_dir``."""
    source = os.fspath(source)
    dest_dir = os.fspath(dest_dir)
    file_size = os.stat(source).st_size  # OSError for a source that is not there
    toc = _imx_toc(source)
    if toc is None:
        raise ValueError(f"not an .imx container: {source}")
    for name, off, size in toc:
        if not _plain_name(name.rsplit("/", 1)[-1]):
            raise ValueError(f"member name {name!r} is not a plain file name")
        if off + size > file_size:
            raise ValueError(f"member {name!r} runs past the end of the container ({off} + {size} > {file_size} bytes)")
    try:
        _, names, manifest = _read_manifest(source)
    except RuntimeError as e:  # the host's refusal: two members of one name, a manifest it cannot read
        raise ValueError(str(e)) from None
    if manifest is None:
        raise ValueError(f"the container holds no manifest.json: {source}")
    for name in [n for n in names if n != "manifest.json"] + ["manifest.json"]:
        _write_member(source, name, os.path.join(dest_dir, name))


def _write_member(source: str, name: str, path: str) -> None:
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0)
    fd = os.open(path, flags, 0o666)
    try:
        try:
            found = _copy_member(source, name, fd)
        except RuntimeError as e:
            raise ValueError(str(e)) from None
        if not found:
            raise OSError(f"the container lost member {name!r} while it was unpacked")
    finally:
        os.close(fd)
