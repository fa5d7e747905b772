"""Manifests and engine ids of avatars: the package's own stand-in for that service.

``read_manifest(path)`` gives the parsed ``manifest.json`` of an avatar, as a :class:`Manifest` (a
dict that also knows the avatar's member names, ``members``):

- an .imx container: its ``manifest.json`` member, or an empty manifest when it has none (a
  mirrant-2 container packed from model files alone);
- a directory or a zip: its ``manifest.json`` member, or, without one, an empty manifest when it
  holds a mirrant-2 model member, else None;
- any other file (a corvine-1 fixture, for instance): None.

The avatar is read by the model host's own bundle reader (``quorvane._mirrant2._tensorhost``), so
the package and the host take the same members for the same names, and the same manifests: the
avatar is opened once (``quorvane._avatar_file``), and read through what was opened.

OSError when the path cannot be read (missing, no permission); :class:`BadManifest` (an
``InvalidAvatar`` that is also a ValueError) for every bundle the host refuses to read: a
``manifest.json`` that is not one strict JSON object (a NUL byte or anything past the value, NaN,
a number past a double, a lone surrogate), is larger than ``MANIFEST_CAP_BYTES``, is nested deeper
than ``MANIFEST_MAX_DEPTH`` or is declared past the end of its container; a container or zip with
two members of one base name (whatever their folders); a damaged zip. A manifest is a few kB: no
more than the cap is ever read or inflated, whatever the container declares. Both caps are the
host's own.

``resolve_engine(manifest)``, the engine-id rule, first that applies:

1. the manifest's ``"engine"`` key, when it is a non-empty text, unchanged;
2. "mirrant2" when the avatar holds a mirrant-2 model member (``MIRRANT2_MEMBERS``) or the manifest
   declares the mirrant-2 shared encoder among its ``dependencies``;
3. otherwise ValueError: the manifest names no engine.

``engine_id_for_path(path)``: the engine id of a live-API model file: the ``engine`` of its
``quorvane._core`` fixture header; for an avatar bundle, ``resolve_engine(read_manifest(path))``.
ValueError for a file that is neither.
"""

from __future__ import annotations

import os
from typing import Iterable, Mapping

from . import _avatar_file
from ._errors import InvalidAvatar
from ._mirrant2._tensorhost import MANIFEST_CAP_BYTES, MANIFEST_MAX_DEPTH, _read_manifest  # noqa: F401 (the host's caps)

MIRRANT2_MEMBERS = frozenset({"combined_litert.tflite", "combined_litert_q8gd.tflite", "identity.tflite"})
_SHARED_ENC_ID = "mirrant2.shared-enc"


class Manifest(dict):
    """A parsed manifest (its JSON object) plus ``members``: the avatar's member names."""

    def __init__(self, data: Mapping, members: Iterable[str]) -> None:
        super().__init__(data)
        self.members = tuple(members)


class BadManifest(InvalidAvatar, ValueError):
    """A bundle whose manifest or members cannot be told apart as the model host reads them; the
    message says why."""


def read_manifest(path) -> Manifest | None:
    """The manifest of the avatar at ``path``, or None when it has none (see the module text)."""
    path = os.fspath(path)
    with _avatar_file.opened(path) as avatar:
        try:
            kind, names, man = _read_manifest(avatar.path)
        except OSError as e:
            raise avatar.shown_error(e) from None
        except RuntimeError as e:  # the bundle reader's refusal, which names the bundle
            raise BadManifest(avatar.shown(str(e))) from None
    if man is not None:
        return Manifest(man, names)
    if kind == "imx" or (kind is not None and MIRRANT2_MEMBERS.intersection(names)):
        return Manifest({}, names)
    return None


def _declares_shared_encoder(deps) -> bool:
    return isinstance(deps, list) and any(isinstance(d, dict) and d.get("id") == _SHARED_ENC_ID for d in deps)


def resolve_engine(manifest: Mapping) -> str:
    """The engine id of an avatar with this manifest (the rule in the module text)."""
    if not isinstance(manifest, Mapping):
        raise TypeError(f"resolve_engine takes a manifest mapping; got {type(manifest).__name__}")
    engine = manifest.get("engine")
    if isinstance(engine, str) and engine:
        return engine
    members = getattr(manifest, "members", ())
    if MIRRANT2_MEMBERS.intersection(members) or _declares_shared_encoder(manifest.get("dependencies")):
        return "mirrant2"
    raise ValueError("the avatar's manifest names no engine (no \"engine\" key) and it holds no model this "
                     "package knows")


def engine_id_for_path(path) -> str:
    """The engine id of the model file at ``path`` (see the module text)."""
    from . import _core

    path = os.fspath(path)
    with _avatar_file.hold(path) as held:  # one avatar for both looks
        if not held.file.is_dir():
            header = _core.read_fixture_header(path)
            if header is not None:
                return header["engine"]
        man = read_manifest(path)
    if man is None:
        raise ValueError(f"not a model file (neither a quorvane fixture nor an avatar bundle): {path}")
    return resolve_engine(man)
