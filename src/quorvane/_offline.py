"""Unpacking .imx avatars to a directory: the package's own stand-in for that offline tool.

``unfold_imx(source, dest_dir)`` writes every member of the container ``source`` into
``dest_dir`` under its base name (the part of the stored name after its last "/"), ``manifest.json``
last, so that its presence means the other members are complete. ``source`` is read once, from its
first byte, in order and never seeking: a FIFO serves as well as a file, so the avatar cache feeds
it the very bytes it hashes as it reads them. The container is read by the model host's own bundle
reader (``quorvane._mirrant2._tensorhost``), so what is unpacked is what the host would read.

Refused with ValueError before anything is written: a file that is not a container, a member whose
base name is not a plain file name (empty, "." or "..", or holding a backslash or a NUL), two
members of one base name (whatever their folders), no ``manifest.json`` member or one above the
host's cap, and, for a regular file, a member whose bytes run past its end. Refused with ValueError
as soon as it is met: a manifest the host's manifest reading refuses (not one strict JSON object
within its caps), and, for a FIFO, a member that runs past the end of what it gave; what was written
by then is the caller's to remove. File-system trouble (source unreadable, destination not
writable, a symbolic link where a member goes) raises OSError. Member files are created without
following symbolic links; a file left in ``dest_dir`` by an earlier attempt is overwritten.
"""

from __future__ import annotations

import os

from ._mirrant2._tensorhost import _unfold_imx


def unfold_imx(source, dest_dir) -> None:
    """Unpack the .imx container read from ``source`` into the existing directory ``dest_dir``."""
    try:
        _unfold_imx(os.fspath(source), os.fspath(dest_dir))
    except RuntimeError as e:  # the host's reader's refusal: what it cannot read is no avatar
        raise ValueError(str(e)) from None
