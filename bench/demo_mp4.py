"""The demo as a user runs it: the demo avatar speaking the demo clip into an MP4 through
`render(speech, out_mp4=...)`, with this build and, side by side, with another one.

    .venv/bin/python bench/demo_mp4.py [--rounds 5] [--baseline-python PY]

Each round runs the render in a fresh interpreter of this build, then (with --baseline-python: an
interpreter whose `quorvane` is another revision's install) in one of that build, alternating, on
the same avatar and clip. Prints, as medians over the rounds and as the ratio of this build to the
other: the render's frames and its fps as the "quorvane: render ..." line logs them (first audio
push to last frame), the host's chunks per second over that same span (the work done: both
builds render the same chunks), the wall time of the whole `render(..., out_mp4=...)` call
(decoding, muxing and the checks of the written file included), and the video's and the sound's
durations as ffprobe reads them from the MP4 (target: the video at most one frame longer).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
AVATAR = os.path.join(ROOT, "demo", "avatar.imx")
SPEECH = os.path.join(ROOT, "demo", "speech.wav")

CHILD = """
import json, logging, sys, time
import quorvane

avatar, speech, out = sys.argv[1:4]
logging.getLogger("quorvane").setLevel(logging.WARNING)
with quorvane.open(avatar) as a:
    t = time.perf_counter()
    n = a.render(speech, out_mp4=out)
    wall = time.perf_counter() - t
    st = a._render_stats
print(json.dumps({"frames": n, "render_s": st.render_seconds, "fps": st.render_fps, "wall_s": wall}))
"""


def durations(mp4):
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,duration", "-of", "csv=p=0",
                            f"file:{mp4}"], capture_output=True, text=True, check=True)
    return {kind: float(seconds) for kind, seconds in (line.split(",") for line in probe.stdout.split())}


def chunks_rendered():
    """The chunks the host renders for the demo clip, flush included: the same for every build."""
    from quorvane import _open
    from quorvane._mirrant2._schedule import Owed

    owed = Owed()
    owed.fed_more(len(_open._pcm(SPEECH)) // 2)
    owed.flushed()
    return owed.chunks


def one(python, out):
    r = subprocess.run([python, "-c", CHILD, AVATAR, SPEECH, out], capture_output=True, text=True, timeout=600,
                       cwd=tempfile.gettempdir())
    if r.returncode != 0:
        sys.exit(f"{python}: {r.stderr[-2000:]}")
    got = json.loads(r.stdout.splitlines()[-1])
    got.update(durations(out))
    return got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--baseline-python")
    a = ap.parse_args()
    chunks = chunks_rendered()
    builds = {"this build": sys.executable}
    if a.baseline_python:
        builds["baseline"] = a.baseline_python
    runs = {name: [] for name in builds}
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(a.rounds):
            for name, python in builds.items():
                runs[name].append(one(python, os.path.join(tmp, name.replace(" ", "_") + ".mp4")))
    medians = {}
    for name, rs in runs.items():
        m = {k: statistics.median(r[k] for r in rs) for k in ("frames", "render_s", "fps", "wall_s", "video", "audio")}
        m["chunks_per_s"] = chunks / m["render_s"]
        medians[name] = m
        print(f"{name:>10}: {m['frames']:.0f} frames, render {m['render_s']:.2f} s = {m['fps']:.1f} fps, "
              f"{m['chunks_per_s']:.3f} chunks/s ({chunks} chunks), whole call {m['wall_s']:.2f} s; "
              f"video {m['video']:.3f} s, sound {m['audio']:.3f} s (video - sound {m['video'] - m['audio']:+.3f} s)")
    if "baseline" in medians:
        ours, base = medians["this build"], medians["baseline"]
        print("this build / baseline: " + ", ".join(
            f"{k} {ours[k] / base[k]:.3f}" for k in ("fps", "chunks_per_s", "render_s", "wall_s")))


if __name__ == "__main__":
    main()
