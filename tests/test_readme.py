"""The programs a new user copies run as written: the README's quick start, the examples of
`help(quorvane)` and of `AsyncAvatar`, each against the demo avatar in a child interpreter with a
time limit; and what the package names at its top is what it raises and returns."""

import json
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quorvane

ROOT = Path(__file__).resolve().parent.parent
# Frames of the demo clip's speech (8.2 s at 20 fps, less the one frame the chain may hold back):
# the least that a program which renders, or shows, all of it may count.
DEMO_SPEECH_FRAMES = 164
# A hang fails the test, never the suite. Generous: a shared machine under load renders slowly.
TIME_LIMIT_S = 240


def readme_programs():
    """Every fenced ```python block of the README, as (its section's title, its code), in order."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    return [(section.split("\n", 1)[0], code)
            for section in re.split(r"^(?=## )", text, flags=re.M)
            for code in re.findall(r"^```python\n(.*?)^```$", section, re.S | re.M)]


def indented_example(doc):
    """The first indented block of a docstring that holds a whole program (its import lines on)."""
    lines = doc.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("    import "))
    end = start
    while end < len(lines) and (lines[end].startswith("    ") or not lines[end].strip()):
        end += 1
    return textwrap.dedent("\n".join(lines[start:end]))


@pytest.fixture
def user_dir(tmp_path):
    """A working directory as a user has it: the demo files at `demo/`, nothing else of ours."""
    (tmp_path / "demo").symlink_to(ROOT / "demo")
    return tmp_path


def run_program(code, cwd):
    proc = subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True,
                          timeout=TIME_LIMIT_S)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stderr[-3000:]}"
    return proc.stdout


def mp4_streams(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,nb_frames",
                          "-of", "json", str(path)], capture_output=True, text=True, check=True)
    return {s["codec_type"]: s.get("nb_frames") for s in json.loads(out.stdout)["streams"]}


def check_mp4(out, cwd):
    n_frames = int(re.fullmatch(r"(\d+) frames in hello\.mp4\n", out).group(1))
    streams = mp4_streams(cwd / "hello.mp4")
    assert int(streams["video"]) == n_frames >= DEMO_SPEECH_FRAMES
    assert "audio" in streams  # the file's speech is the video's sound
    assert sorted(p.name for p in cwd.iterdir()) == ["demo", "hello.mp4"]  # no .part left


def check_frame_loop(out, cwd):
    lines = out.splitlines()  # one line a second of video
    assert len(lines) >= -(-DEMO_SPEECH_FRAMES // 20)
    for second, line in enumerate(lines):
        assert line.startswith(f"{second:4.1f} s  (720, 416, 3)  mean level "), line


def check_live(out, cwd):
    assert int(re.fullmatch(r"(\d+) pictures\n", out).group(1)) >= DEMO_SPEECH_FRAMES


def check_help_example(out, cwd):
    assert mp4_streams(cwd / "hello.mp4")["video"]


def check_error_example(out, cwd):
    assert out == "no avatar at demo/no-such-avatar.imx\n"


def check_quiet(out, cwd):
    assert out == ""


@pytest.mark.parametrize("name", ["file to MP4", "frame loop", "live loop", "catching errors",
                                  "help(quorvane)", "help(AsyncAvatar)"])
def test_examples_run_as_written(name, user_dir):
    programs = readme_programs()
    # Every program of the README is one of these, so a new one cannot go untested.
    assert [title for title, _ in programs] == ["## Quick start"] * 3 + ["## Errors"]
    code, check = {
        "file to MP4": (programs[0][1], check_mp4),
        "frame loop": (programs[1][1], check_frame_loop),
        "live loop": (programs[2][1], check_live),
        "catching errors": (programs[3][1], check_error_example),
        "help(quorvane)": (indented_example(quorvane.__doc__), check_help_example),
        "help(AsyncAvatar)": (indented_example(quorvane.AsyncAvatar.__doc__), check_quiet),
    }[name]
    check(run_program(code, user_dir), user_dir)


def test_top_names_are_the_objects_the_package_uses():
    from quorvane import _avatar, _errors, _exceptions, _open

    assert sorted(quorvane.__all__) == sorted(set(quorvane.__all__))
    star = {}
    exec("from quorvane import *", star)
    assert {k for k in star if not k.startswith("__")} == set(quorvane.__all__)
    expected = {"open": _open.open, "AsyncAvatar": _avatar.AsyncAvatar,
                "AsyncQuorvane": _avatar.AsyncAvatar}
    expected.update((n, getattr(_errors, n)) for n in ("AvatarError", "InvalidAvatar",
                                                       "NotSupported", "Failed"))
    expected.update((n, getattr(_exceptions, n)) for n in ("QuorvaneError", "ModelNotFoundError",
                                                           "RuntimeNotReadyError"))
    assert set(expected) == set(quorvane.__all__)
    for name, obj in expected.items():
        assert star[name] is obj and getattr(quorvane, name) is obj, name
    # What open() raises is caught by the top package's names.
    with pytest.raises(quorvane.InvalidAvatar, match="^no avatar at "):
        quorvane.open(os.path.join(ROOT, "demo", "no-such-avatar.imx"))
    with pytest.raises(quorvane.AvatarError):
        quorvane.open("")
    # The texts that name the package's async class name one that is there.
    assert "quorvane.AsyncQuorvane" in quorvane.AsyncAvatar.__doc__
    assert quorvane.AsyncQuorvane.create == quorvane.AsyncAvatar.create
