"""The package in a real process: a child forked with avatars open exits and leaves them to its
parent, running out of file descriptors is said as such, the model host renders the avatar its
parent opened where no /proc names descriptors, refusals give the system's reason and the caller's
name, and a host ended by a truncated avatar file says so. What could hang runs in a child
interpreter under a watchdog (run_python's time-out, and the forking parent's own bounded wait)."""

import asyncio
import errno
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import quorvane
from bundles import CANON, COMBINED, make
from conftest import run_python
from quorvane import _errors, _exceptions

DEMO = str(Path(__file__).parent.parent / "demo" / "avatar.imx")
HOST = "import sys; from quorvane._mirrant2._tensorhost import main; sys.exit(main(sys.argv))"
SPEECH = (0.3 * np.sin(np.arange(24000) / 16000 * 2 * np.pi * 220)).astype(np.float32)

# Opens the demo avatar (local or live) and forks; the child uses it or not, then ends by sys.exit()
# or at the end of the script; the parent waits 30 s at most for it, then renders again.
FORK_APP = r"""
import asyncio, gc, json, os, sys, time
import numpy as np, quorvane
api, use, ending, demo = sys.argv[1:5]
speech = (0.3 * np.sin(np.arange(24000) / 16000 * 2 * np.pi * 220)).astype(np.float32)
if api == "local":
    avatar = quorvane.open(demo)
    host, frames = avatar._engine._host, lambda: [int(f.sum(dtype=np.int64)) for f in avatar.render(speech)]
else:
    avatar = asyncio.run(quorvane.AsyncAvatar.create(model_path=demo, output_size=None))
    host, rt = avatar._fixture._host, avatar._runtime
    def frames():
        rt.reset_stream(); rt.push_audio(speech); rt.end_utterance()
        return [int(rt.pull_frame(-1)[1].sum(dtype=np.int64)) for _ in range(rt.ticks_available())]
    async def stream():
        await avatar.push_audio((speech * 32767).astype("<i2").tobytes(), sample_rate=16000)
        async for _ in avatar.run():
            pass
before = frames()
pid = os.fork()
if pid == 0:
    said = None
    if use == "use":
        try:
            frames() if api == "local" else asyncio.run(asyncio.wait_for(stream(), 20))
        except Exception as e:
            said = [type(e).__name__, str(e).split(" (")[0]]
        del avatar, host
        gc.collect()
    print(json.dumps({"said": said}), flush=True)
    if ending == "exit":
        sys.exit(0)
else:
    t0 = time.monotonic()
    while not (done := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() - t0 < 30:
        time.sleep(0.02)
    if not done[0]:
        os.kill(pid, 9)
    print(json.dumps({"status": done[1] if done[0] else "hung", "host_runs": host.proc.poll() is None,
                      "same": frames() == before}), flush=True)
"""


@pytest.mark.parametrize("api, use, ending", [("local", "idle", "exit"), ("local", "use", "end"),
                                              ("live", "idle", "end"), ("live", "use", "exit")])
def test_a_child_forked_with_an_avatar_open_exits_and_the_parent_renders_on(api, use, ending):
    # The child hung for good in its exit hook or its collector: it closed the parent's pipes, whose
    # buffer locks the parent's reader threads held at the fork.
    r = run_python(FORK_APP, args=(api, use, ending, DEMO), timeout=180)
    child, parent = [json.loads(x) for x in r.stdout.decode().splitlines()]
    assert (r.returncode, parent) == (0, {"status": 0, "host_runs": True, "same": True}), r.stderr.decode()[-3000:]
    forked = "this avatar was opened in another process, which forked this one: open it again in this one"
    assert child["said"] == (None if use == "idle" else ["Failed" if api == "local" else "RuntimeError", forked])


# From 0 to 15 descriptors left under a limit of 64: open() or create() of the demo avatar.
SWEEP = r"""
import asyncio, json, os, resource, sys, quorvane
api, demo = sys.argv[1:3]
open_, AsyncAvatar = quorvane.open, quorvane.AsyncAvatar  # the entry points, loaded on first use
resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
start, out = len(os.listdir("/proc/self/fd")), []
async def main():
    for free in range(16):
        fds = []
        try:
            while True:
                fds.append(os.open(os.devnull, os.O_RDONLY))
        except OSError:
            for _ in range(free):
                os.close(fds.pop())
        try:
            if api == "open":
                open_(demo)._release()
            else:
                await (await AsyncAvatar.create(model_path=demo, output_size=None)).shutdown()
            out.append(None)
        except Exception as e:
            out.append([type(e).__name__, getattr(e, "errno", None), str(e), str(getattr(e, "detail", ""))])
        for fd in fds:
            os.close(fd)
asyncio.run(main())
print(json.dumps({"outcomes": out, "leaked": len(os.listdir("/proc/self/fd")) - start}))
"""


class TestOutOfDescriptors:
    @pytest.mark.parametrize("api, kind", [("open", "Failed"), ("create", "OSError")])
    def test_running_out_is_said_with_the_limit_and_the_remedy_never_as_a_bad_avatar(self, api, kind):
        # open() said NotSupported or InvalidAvatar; create() an OSError naming /dev/fd/63 or a package file.
        r = run_python(SWEEP, args=(api, DEMO), timeout=240)
        got = json.loads(r.stdout.decode().splitlines()[-1])
        failed = [o for o in got["outcomes"] if o is not None]
        assert failed and got["outcomes"][-1] is None and got["leaked"] == 0  # the sweep ends on an open avatar
        said = (f"the process ran out of file descriptors while opening the avatar at {DEMO} (its limit, "
                "RLIMIT_NOFILE, is 64): close the avatars it no longer uses, or raise the limit (ulimit -n)")
        want = ["Failed", None, said] if kind == "Failed" else ["OSError", errno.EMFILE, f"[Errno 24] {said}"]
        assert all(o[:3] == want and "/dev/fd/" not in o[3] for o in failed), failed

    def test_a_host_out_of_descriptors_fails_as_itself_never_refusing_the_avatar(self):
        # It refused the avatar (status 3, "cannot read ...: [Errno 24]"): InvalidAvatar to open().
        ends = {}
        for n in range(4, 13):
            code = f"import resource; resource.setrlimit(resource.RLIMIT_NOFILE, ({n}, {n}))\n{HOST}"
            r = subprocess.run([sys.executable, "-c", code, "render-stream", DEMO], capture_output=True, timeout=60,
                               stdin=subprocess.DEVNULL)
            ends[n] = (r.returncode, b"[Errno 24]" in r.stderr, b"FATAL" in r.stderr)
        assert (1, True, False) in ends.values() and ends[12] == (0, False, False), ends
        assert all(status != 3 and not fatal for status, _, fatal in ends.values()), ends


# Renames the other avatar over the name once the host is started, before the host opens it.
SWAP_APP = r"""
import os, sys, quorvane
from quorvane._mirrant2 import _engine
name, other, swap = sys.argv[1], sys.argv[2], sys.argv[3] == "swap"
class Swapping(_engine.HostPipe):
    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        if swap:
            os.rename(name, name + ".old"), os.rename(other, name)
_engine.HostPipe = Swapping
try:
    with quorvane.open(name) as a:
        print("rendered", len(list(a.render(b"\0\1" * 16000))))
except quorvane._errors.AvatarError as e:
    print(type(e).__name__, e)
"""


def two_avatars(tmp_path, kind):
    """An avatar at a name, and another of the same kind with another face beside it."""
    other = (np.frombuffer(CANON, np.float32) * 0.5).tobytes()
    return [make(tmp_path, kind, {"combined_litert.tflite": COMBINED, "canon.bin": canon}, name=d)
            for d, canon in (("a", CANON), ("b", other))]


class TestTheHostRendersTheAvatarItsParentOpened:
    @pytest.mark.parametrize("kind, swap", [("dir", "swap"), ("imx", "swap"), ("imx", "keep")])
    def test_without_proc_a_swapped_name_is_refused_naming_the_change(self, tmp_path, kind, swap):
        # Without /proc the host was handed the name and rendered whatever lay there by then.
        bare = ["unshare", "-m", "sh", "-c", 'umount -l /proc && exec "$@"', "sh"]
        if shutil.which("unshare") is None or subprocess.run(bare + ["true"], capture_output=True).returncode:
            pytest.skip("no mount namespace of its own to unmount /proc in")
        name, other = two_avatars(tmp_path, kind)
        r = subprocess.run(bare + [sys.executable, "-c", SWAP_APP, name, other, swap], capture_output=True, text=True,
                           timeout=120, stdin=subprocess.DEVNULL)
        assert r.stdout.startswith("rendered " if swap == "keep" else
                                   f"InvalidAvatar that avatar could not be loaded by the mirrant-2 engine: {name} is "
                                   "no longer the avatar its parent opened: another file or directory was put at "
                                   "that name "), r.stdout + r.stderr[-3000:]

    def test_the_host_checks_what_it_opens_against_the_descriptor_it_was_handed(self, tmp_path):
        name, other = two_avatars(tmp_path, "dir")
        fd = os.open(other, os.O_RDONLY)
        r = subprocess.run([sys.executable, "-c", HOST, "render-stream", name], pass_fds=(fd,), capture_output=True,
                           env=dict(os.environ, MIRRANT2_BUNDLE_FD=str(fd)), timeout=60, stdin=subprocess.DEVNULL)
        os.close(fd)
        assert (r.returncode, r.stdout) == (3, b"")
        assert f"FATAL: {name} is no longer the avatar its parent opened".encode() in r.stderr


def test_refusals_give_the_systems_reason_and_name_the_avatar_as_the_caller_did(tmp_path):
    # A chain of 41 links was "no avatar at" it (and "Corvine model not found" to create()); a
    # directory that is no avatar had the detail "[Errno 21] Is a directory: '/dev/fd/13'".
    links = [DEMO] + [str(tmp_path / f"l{i}") for i in range(41)]
    for target, link in zip(links, links[1:]):
        os.symlink(target, link)
    with pytest.raises(_errors.InvalidAvatar, match="^cannot open the avatar at .*: too many levels of symbolic links$"):
        quorvane.open(links[-1])
    with pytest.raises(_exceptions.ModelNotFoundError) as ei:
        asyncio.run(quorvane.AsyncAvatar.create(model_path=links[-1], output_size=None))
    assert str(ei.value) == f"Corvine model not found: {links[-1]} (too many levels of symbolic links)"
    (tmp_path / "empty").mkdir()
    with pytest.raises(_errors.InvalidAvatar) as ei:
        quorvane.open(tmp_path / "empty")
    assert (str(ei.value), str(ei.value.detail)) == (
        "that is not a usable avatar: is a directory", f"[Errno {errno.EISDIR}] Is a directory: '{tmp_path / 'empty'}'")


def test_a_host_ended_by_a_truncated_model_file_says_so_naming_the_avatar(tmp_path):
    # It said only "the host exited with status -7".
    bundle = make(tmp_path, "dir", {"combined_litert.tflite": COMBINED, "canon.bin": CANON})
    with quorvane.open(bundle) as a:
        assert len(list(a.render(SPEECH))) > 0
        os.truncate(os.path.join(bundle, "combined_litert.tflite"), 0)
        with pytest.raises(_errors.Failed) as ei:
            list(a.render(SPEECH))
    assert str(ei.value).startswith(f"the mirrant-2 engine stopped: an avatar file was truncated while in use: {bundle} ")
    assert "was ended by SIGBUS" in str(ei.value.detail)
