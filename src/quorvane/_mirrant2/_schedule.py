"""What a model host owes its parent for the audio sent since a reset word, on the chain's chunk
schedule: each chunk's frames come as one batch once the chunk's audio is in, and a flush renders
until the last chunk covers the audio with 12 frames to spare. The parent counts with it, so that
a record the audio cannot account for is never taken for a frame."""

from __future__ import annotations

import numpy as np

SPF = 800  # samples of audio per frame
CHUNK0_FRAMES, CHUNK_FRAMES = 22, 32  # frames out of the first chunk after a reset, and of each later one


def samples_for_chunk(n) -> int:
    """Samples of an utterance that chunk ``n`` waits for: 25600 for the first, then the window
    (44000 samples) of each later one."""
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 0:
        raise ValueError(f"chunk number must be an integer >= 0; got {n!r}")
    n = int(n)
    return 25600 if n == 0 else (n - 1) * 25600 + 44000


def ends_a_chunk(n: int) -> bool:
    """Whether the ``n``-th frame since a reset (counting from 1) is the last of its chunk."""
    return n >= CHUNK0_FRAMES and (n - CHUNK0_FRAMES) % CHUNK_FRAMES == 0


class Owed:
    """The audio sent since one reset word (``fed`` samples), the chunks it completes
    (``chunks``), and ``frames``: the frames of those chunks not yet taken off the pipe (the taker
    counts them down)."""

    __slots__ = ("fed", "chunks", "frames")

    def __init__(self) -> None:
        self.fed = self.chunks = self.frames = 0

    def _owe_chunk(self) -> None:
        self.frames += CHUNK0_FRAMES if self.chunks == 0 else CHUNK_FRAMES
        self.chunks += 1

    def fed_more(self, n: int) -> None:
        self.fed += n
        while self.fed >= samples_for_chunk(self.chunks):
            self._owe_chunk()

    def flushed(self) -> None:
        end_frame = (self.fed + SPF - 1) // SPF - 1
        while self.chunks < max(1, (end_frame + 12 + 31) // 32):
            self._owe_chunk()
