"""An open() of an avatar, first and cached: this interpreter's package against another
interpreter's (a checkout of the baseline, say), measured side by side in one run. Each
interpreter runs in a worker process of its own with a cache of its own; the workers take turns,
round by round, alternating who goes first.

Cached: the worker's cache is warmed by one open of the committed corvine-2 avatar; each batch
then times opens of it (every one a cache hit), and the best and the median batch of each are
compared. Batches are timed in the worker's own CPU time, which the other work of a shared
machine disturbs less than the wall clock. The cache step alone (`_materialise`) is timed the same
way.

First: avatars of the sizes asked for (a corvine-2 manifest and one member of random bytes, made
here and removed afterwards, never committed) are opened into an empty cache each time (the cache
is removed after each open, untimed), timed by the wall clock, since the work spans threads and
the disk. The file itself is in the page cache for both (it was just written, and each read it),
and older than the 2 s that prove a file unchanged by its times (a younger one is read twice).

Targets: a first open within 10 % of the other's (ratio <= 1.10), a cached open within 5 %
(ratio <= 1.05).

    .venv/bin/python bench/cache_open.py --against /work/base/.venv/bin/python [--rounds 21] [--opens 300]
        [--first-mb 100,1000] [--first-rounds 7]
"""

import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
AVATAR = os.path.join(ROOT, "tests", "data", "corvine2-light.imx")


def worker():
    """Answers each line "<what> <n>" with the seconds that n of them took."""
    import quorvane
    from quorvane import _open

    with quorvane.open(AVATAR):  # unpacks it: every open below is a hit
        pass

    def opens(n):
        t = time.process_time()
        for _ in range(n):
            with quorvane.open(AVATAR):
                pass
        return time.process_time() - t

    def materialise(n):
        t = time.process_time()
        for _ in range(n):
            _open._materialise(AVATAR)
        return time.process_time() - t

    def first(n, path):
        """n first opens of the avatar at `path`, each into a cache of its own, made empty."""
        took = 0.0
        for _ in range(n):
            cache = tempfile.mkdtemp(dir=os.path.dirname(path))
            os.environ["QUORVANE_CACHE_DIR"] = cache
            t = time.perf_counter()
            with quorvane.open(path):
                pass
            took += time.perf_counter() - t
            shutil.rmtree(cache)
        return took

    steps = {"open": opens, "materialise": materialise, "first": first}
    print("ready", flush=True)
    for line in sys.stdin:
        what, n, *args = line.split()
        print(json.dumps(steps[what](int(n), *args)), flush=True)


def start(python, cache):
    env = dict(os.environ, QUORVANE_CACHE_DIR=cache)
    env.pop("QUORVANE_AVATAR_CACHE_GB", None)
    # Run from outside the checkout, so each interpreter imports its own installed package.
    p = subprocess.Popen([python, os.path.abspath(__file__), "--worker"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True, env=env, cwd=cache)
    if p.stdout.readline() != "ready\n":
        raise SystemExit(f"{python}: the worker did not start")
    return p


def ask(p, what, n, *args):
    p.stdin.write(" ".join([what, str(n), *args]) + "\n")
    p.stdin.flush()
    return json.loads(p.stdout.readline())


def make_avatar(path, size_bytes):
    """A corvine-2 .imx of about `size_bytes`: its manifest, then one member of random bytes."""
    manifest = json.dumps({"engine": "corvine2-light", "format": 2}).encode()
    members = [("manifest.json", len(manifest)), ("weights.bin", size_bytes)]
    off = 8 + sum(2 + len(name) + 16 for name, _ in members)
    head = [b"IMX\0\0\0", struct.pack("<H", len(members))]
    for name, n in members:
        head.append(struct.pack("<H", len(name)) + name.encode() + struct.pack("<QQ", off, n))
        off += n
    with open(path, "wb") as f:
        f.write(b"".join(head) + manifest)
        for done in range(0, size_bytes, 16 << 20):
            f.write(os.urandom(min(16 << 20, size_bytes - done)))


def compare(label, times, unit, scale):
    best = {k: min(v) for k, v in times.items()}
    med = {k: statistics.median(v) for k, v in times.items()}
    print(f"{label}: ours {best['ours'] * scale:8.1f} {unit} (median {med['ours'] * scale:8.1f}), "
          f"theirs {best['theirs'] * scale:8.1f} {unit} (median {med['theirs'] * scale:8.1f}); "
          f"ratio best {best['ours'] / best['theirs']:.3f}, median {med['ours'] / med['theirs']:.3f}")


def taking_turns(workers, rounds, ask_one):
    """Each worker's answers to `ask_one(worker)`, `rounds` times, in turns, who goes first alternating."""
    times = {name: [] for name in workers}
    order = list(workers.items())
    for r in range(rounds):
        for name, p in order if r % 2 == 0 else order[::-1]:
            times[name].append(ask_one(p))
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--against", required=True, help="the other interpreter (its own installed quorvane)")
    ap.add_argument("--rounds", type=int, default=21)
    ap.add_argument("--opens", type=int, default=300, help="opens per batch")
    ap.add_argument("--first-mb", default="100,1000", help="sizes of the avatars opened first, in MB (empty: none)")
    ap.add_argument("--first-rounds", type=int, default=7, help="first opens of each size per worker")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as ours_dir, tempfile.TemporaryDirectory() as theirs_dir, \
            tempfile.TemporaryDirectory() as avatars_dir:
        workers = {"ours": start(sys.executable, ours_dir), "theirs": start(a.against, theirs_dir)}
        print(f"{a.opens} opens of a cached avatar per batch, {a.rounds} rounds taken in turn; "
              f"load average {os.getloadavg()[0]:.1f}")
        for what in ("open", "materialise"):
            times = taking_turns(workers, a.rounds, lambda p: ask(p, what, a.opens) / a.opens)
            compare(f"{what:>11}", times, "us", 1e6)
        for mb in [int(x) for x in a.first_mb.split(",") if x.strip()]:
            path = os.path.join(avatars_dir, f"avatar-{mb}mb.imx")
            make_avatar(path, mb * 1_000_000)
            print(f"first opens of a {mb} MB avatar, {a.first_rounds} rounds taken in turn; "
                  f"load average {os.getloadavg()[0]:.1f}")
            # An avatar is an old file as a rule: one written less than _RACY_S (2 s) before it is
            # read cannot be proved unchanged by its times, and is read a second time.
            time.sleep(3)
            times = taking_turns(workers, a.first_rounds, lambda p: ask(p, "first", 1, path))
            compare(f"{'first':>11}", times, "ms", 1e3)
            os.remove(path)
        for p in workers.values():
            p.stdin.close()
            p.wait(timeout=30)


if __name__ == "__main__":
    if sys.argv[1:] == ["--worker"]:
        worker()
    else:
        main()
