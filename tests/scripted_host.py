"""A host whose renderer is scripted: one frame per UNIT samples fed, the rest at a flush; with
CHAIN=1, the frames of the chain's chunk schedule.

Run as a program; it serves its standard streams with the real serve loop and exits with its status.
Every renderer call is appended to the file named by EVENTS, so a test sees what the loop asked for.

For the parent's side, it misbehaves as its environment asks, before it serves: FLOOD_ERR=n writes
n bytes to standard error without a newline (then one), FLOOD_OUT=n writes n bytes to standard
output; FATAL=n logs a FATAL line of n bytes and exits 3; READY_LINE=text writes that as its
start-up line instead of serving, and HANG=1 writes nothing; both then wait for the end of input;
READY_AGAIN=1 writes the start-up line once more when it is first fed. With CHAIN=1: TIMES=n sends
n times the frames of each chunk, numbered on; STRAY=1 sends a frame record numbered 3 a moment
after each end record; RECORD=n sends a record numbered n (a bare 4-byte word) when first fed, and
serves on.
PIDFILE names a file it writes its process id to once it runs, and MIRRANT2_STAGE_DIR, when set, gets
one file, as if a model had been staged there.
"""

import itertools
import os
import struct
import sys
import threading
import time

import numpy as np

from quorvane._mirrant2 import _tensorhost as th

FRAME_BYTES = 720 * 416 * 3
UNIT = int(os.environ.get("UNIT", "1000"))
EVENTS = os.environ.get("EVENTS")


def note(*a):
    if EVENTS:
        with open(EVENTS, "a") as f:
            f.write(" ".join(str(x) for x in a) + "\n")


class Scripted:
    cc = None

    def __init__(self):
        self.reset()

    def reset(self):
        note("reset")
        self.fed = 0
        self.done = 0
        self.next = 3
        self._c_n = 0
        self._c_wall = 0.0

    def _frames(self, n):
        out = []
        for _ in range(n):
            out.append((self.next, bytes([self.next % 256]) * FRAME_BYTES))
            self.next += 1
        return out

    def feed(self, pcm):
        assert pcm.dtype == np.float32 and pcm.ndim == 1
        note("feed", pcm.size, repr(float(pcm.astype(np.float64).sum())))
        if os.environ.pop("READY_AGAIN", None):  # a host out of step: its start-up line twice
            write_all(1, b'READY {"fps":20,"width":416,"height":720,"sample_rate":16000,"color":null}\n')
        self.fed += pcm.size

    def ready_chunks(self):
        n = self.fed // UNIT - self.done
        self.done += n
        self._c_n += n
        self._c_wall += 0.01 * n
        return self._frames(n)

    def flush_chunks(self):
        note("flush")
        n = 1 if self.fed > self.done * UNIT else 0
        self.done = -(-self.fed // UNIT)
        return self._frames(n)

    def rtf(self):
        return None if self._c_n == 0 else 0.5


class Chain(Scripted):
    """The chain's chunk schedule, from the renderer's rules (not the package's copy of them)."""

    def feed(self, pcm):
        if "RECORD" in os.environ:
            write_all(1, struct.pack("<i", int(os.environ.pop("RECORD"))))
        super().feed(pcm)

    def _upto(self, chunks):  # the frames of the chunks before `chunks` not yet given, TIMES over
        n = sum(22 if c == 0 else 32 for c in range(self.done, chunks))
        self.done = max(self.done, chunks)
        return self._frames(n * int(os.environ.get("TIMES", "1")))

    def ready_chunks(self):
        return self._upto(next(c for c in itertools.count() if self.fed < (25600 if c == 0 else c * 25600 + 18400)))

    def flush_chunks(self):
        if os.environ.get("STRAY"):  # once the serve loop has written the end record and waits
            threading.Thread(target=stray_after_end_record, daemon=True).start()
        return self._upto(max(1, ((self.fed + 799) // 800 + 42) // 32))


def stray_after_end_record():
    # A fixed delay let a loaded machine write the stray record in the middle of the flush's frames,
    # since the serve loop writes them only once this call returns: wait until the loop's thread
    # blocks reading its standard input again, which it does only after the end record.
    reading_stdin = ("0 0x0 ", "63 0x0 ")  # read(0, ...) on x86_64 and on aarch64
    syscall = f"/proc/self/task/{threading.main_thread().native_id}/syscall"
    time.sleep(0.1)
    for _ in range(1000):
        try:
            with open(syscall) as f:
                if f.read().startswith(reading_stdin):
                    break
        except OSError:
            break
        time.sleep(0.01)
    write_all(1, struct.pack("<i", 3) + bytes(FRAME_BYTES))


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def misbehave():
    if os.environ.get("MIRRANT2_STAGE_DIR"):
        os.makedirs(os.environ["MIRRANT2_STAGE_DIR"], exist_ok=True)  # one named for it alone is its to make
        with open(os.path.join(os.environ["MIRRANT2_STAGE_DIR"], "tmp_staged_combined_litert.tflite"), "wb") as f:
            f.write(b"model")
    if os.environ.get("PIDFILE"):
        with open(os.environ["PIDFILE"] + ".tmp", "w") as f:
            f.write(str(os.getpid()))
        os.rename(os.environ["PIDFILE"] + ".tmp", os.environ["PIDFILE"])
    if "FLOOD_ERR" in os.environ:
        write_all(2, b"e" * int(os.environ["FLOOD_ERR"]) + b"\n")
    if "FLOOD_OUT" in os.environ:
        write_all(1, b"o" * int(os.environ["FLOOD_OUT"]))
    if "FATAL" in os.environ:
        write_all(2, b"[render-stream-tensorhost] FATAL: " + b"f" * int(os.environ["FATAL"]) + b"\n")
        sys.exit(3)
    if "READY_LINE" in os.environ or "HANG" in os.environ:
        write_all(1, os.environ.get("READY_LINE", "").encode())
        while os.read(0, 1 << 16):
            pass
        sys.exit(0)


if __name__ == "__main__":
    misbehave()
    r = Chain() if os.environ.get("CHAIN") else Scripted()
    if len(sys.argv) > 1 and sys.argv[1] == "nocc":
        del Scripted.cc
    sys.exit(th._serve(r, None, "scripted-model"))
