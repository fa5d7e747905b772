"""The package in a real process: a child forked with avatars open exits and leaves them to its
parent, a process out of file descriptors is told so, the model host renders the avatar its parent
opened where no /proc names descriptors, a refusal says the system's reason and names the avatar as
the caller did, and a host ended by a truncated avatar file says so. Every case that could hang
runs in a child interpreter under a watchdog."""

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
FORKED = "this avatar was opened in another process, which forked this one: open it again in this one"
NO_PROC = ["unshare", "-m", "sh", "-c", 'umount -l /proc && exec "$@"', "sh"]

# A parent that opens the demo avatar (local or live), renders with it, forks, and waits for its
# child (at most CHILD_S) before it renders again; the child uses the avatar or not, and ends by
# sys.exit() or at the end of its script. One JSON line from each.
FORK_APP = r"""
import asyncio, gc, json, os, sys, time
import numpy as np
import quorvane

api, use, ending, demo = sys.argv[1:5]
CHILD_S = 30.0
t = np.arange(24000) / 16000
speech = (0.3 * np.sin(2 * np.pi * 220 * t) * (0.6 + 0.4 * np.sin(2 * np.pi * 3 * t))).astype(np.float32)

def say(**kw):
    print(json.dumps(kw), flush=True)

if api == "local":
    avatar = quorvane.open(demo)
    host = avatar._engine._host
    def frames():
        return [int(f.astype(np.int64).sum()) for f in avatar.render(speech)]
else:
    avatar = asyncio.run(quorvane.AsyncAvatar.create(model_path=demo, output_size=None))
    host = avatar._fixture._host
    def frames():
        rt = avatar._runtime
        rt.reset_stream()
        rt.push_audio(speech)
        rt.end_utterance()
        return [int(rt.pull_frame(-1)[1].astype(np.int64).sum()) for _ in range(rt.ticks_available())]

before = frames() if api == "local" else None
pid = os.fork()
if pid == 0:
    said = None
    if use == "use":
        try:
            if api == "local":
                frames()
            else:
                async def stream():
                    await avatar.push_audio((speech * 32767).astype("<i2").tobytes(), sample_rate=16000)
                    async for _ in avatar.run():
                        pass
                asyncio.run(asyncio.wait_for(stream(), 20))
        except Exception as e:
            said = [type(e).__name__, str(e)]
        del avatar
        gc.collect()
    say(child=os.getpid(), said=said)
    if ending == "exit":
        sys.exit(0)
else:
    t0, status = time.monotonic(), None
    while time.monotonic() - t0 < CHILD_S:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.02)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        status = "hung"
    say(parent=True, status=status, host_running=host.proc.poll() is None, before=before, after=frames())
"""


def speech(seconds):
    t = np.arange(int(seconds * 16000)) / 16000
    return (np.sin(2 * np.pi * 220 * t) * 0.3).astype(np.float32)


class TestFork:
    @pytest.mark.parametrize("api, use, ending", [("local", "idle", "exit"), ("local", "use", "end"),
                                                  ("live", "idle", "end"), ("live", "use", "exit")])
    def test_a_child_forked_with_an_avatar_open_exits_and_the_parent_renders_on(self, api, use, ending):
        # The child hung for good in its exit hook (or its collector): it closed the parent's pipes,
        # whose locks the parent's reader threads held at the fork.
        r = run_python(FORK_APP, args=(api, use, ending, DEMO), timeout=180)
        lines = [json.loads(line) for line in r.stdout.decode().splitlines() if line.startswith("{")]
        child = next(x for x in lines if "child" in x)
        parent = next(x for x in lines if "parent" in x)
        assert (r.returncode, parent["status"]) == (0, 0), r.stderr.decode()[-3000:]
        if use == "use":
            kind, text = child["said"]
            assert (kind, text.split(" (")[0]) == ("Failed" if api == "local" else "RuntimeError", FORKED)
        assert parent["host_running"] and parent["after"]  # the parent's host went on untouched
        if api == "local":
            assert parent["after"] == parent["before"]


class TestOutOfDescriptors:
    SWEEP = r"""
import asyncio, json, os, resource, sys
import quorvane
api, demo = sys.argv[1:3]
open_, AsyncAvatar = quorvane.open, quorvane.AsyncAvatar  # the entry points, loaded on first use
resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
start = len(os.listdir("/proc/self/fd"))
out = []

def leave_free(n):
    fds = []
    try:
        while True:
            fds.append(os.open(os.devnull, os.O_RDONLY))
    except OSError:
        pass
    for _ in range(n):
        os.close(fds.pop())
    return fds

async def main():
    for free in range(16):
        fds = leave_free(free)
        try:
            if api == "open":
                open_(demo)._release()
            else:
                await (await AsyncAvatar.create(model_path=demo, output_size=None)).shutdown()
            out.append(None)
        except Exception as e:
            out.append([type(e).__name__, getattr(e, "errno", None), str(e), str(getattr(e, "detail", ""))])
        finally:
            for fd in fds:
                os.close(fd)

asyncio.run(main())
print(json.dumps({"outcomes": out, "leaked": len(os.listdir("/proc/self/fd")) - start}))
"""

    @pytest.mark.parametrize("api, kind", [("open", "Failed"), ("create", "OSError")])
    def test_running_out_is_said_with_the_limit_and_the_remedy_never_as_a_bad_avatar(self, api, kind):
        # It was NotSupported or InvalidAvatar from open(), an OSError naming /dev/fd/63 from create().
        r = run_python(self.SWEEP, args=(api, DEMO), timeout=240)
        assert r.returncode == 0, r.stderr.decode()[-3000:]
        got = json.loads(r.stdout.decode().splitlines()[-1])
        failed = [o for o in got["outcomes"] if o is not None]
        assert failed and got["outcomes"][-1] is None  # the sweep crosses from failures to an open avatar
        said = (f"the process ran out of file descriptors while opening the avatar at {DEMO} (its limit, "
                "RLIMIT_NOFILE, is 64): close the avatars it no longer uses, or raise the limit (ulimit -n)")
        for name, code, text, detail in failed:
            assert (name, text) == (kind, said if kind == "Failed" else f"[Errno {errno.EMFILE}] {said}")
            assert code == (None if kind == "Failed" else errno.EMFILE) and "/dev/fd/" not in detail
        assert got["leaked"] == 0


    def test_a_host_out_of_descriptors_fails_as_itself_never_refusing_the_avatar(self):
        # It refused the avatar (status 3: "cannot read ...: [Errno 24]"), which open() reports as
        # InvalidAvatar.
        ends = {}
        for limit in range(4, 13):
            code = (f"import resource, sys; resource.setrlimit(resource.RLIMIT_NOFILE, ({limit}, {limit}))\n"
                    "from quorvane._mirrant2._tensorhost import main; sys.exit(main(sys.argv))")
            r = subprocess.run([sys.executable, "-c", code, "render-stream", DEMO], capture_output=True, timeout=60,
                               stdin=subprocess.DEVNULL)
            ends[limit] = (r.returncode, b"[Errno 24]" in r.stderr, b"FATAL" in r.stderr)
        assert (1, True, False) in ends.values() and ends[12] == (0, False, False), ends
        assert all(status != 3 and not fatal for status, _, fatal in ends.values()), ends


SWAP_APP = r"""
import os, sys
import quorvane
from quorvane._mirrant2 import _engine
name, other, swap = sys.argv[1], sys.argv[2], sys.argv[3] == "swap"

class Swapping(_engine.HostPipe):
    # The other avatar is renamed over the name once the host is started, before it opens it.
    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        if swap:
            os.rename(name, name + ".old")
            os.rename(other, name)

_engine.HostPipe = Swapping
try:
    with quorvane.open(name) as a:
        print("rendered", len(list(a.render(b"\0\1" * 16000))))
except quorvane._errors.AvatarError as e:
    print(type(e).__name__, e)
"""


@pytest.fixture
def two_avatars(tmp_path, request):
    """An avatar at a name and, beside it, another of the same kind with another face."""
    kind = request.param
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    other = (np.frombuffer(CANON, np.float32) * 0.5).astype(np.float32).tobytes()
    return (make(tmp_path / "a", kind, {"combined_litert.tflite": COMBINED, "canon.bin": CANON}),
            make(tmp_path / "b", kind, {"combined_litert.tflite": COMBINED, "canon.bin": other}))


class TestTheHostRendersTheAvatarItsParentOpened:
    @pytest.mark.parametrize("two_avatars", ["dir", "imx"], indirect=True)
    @pytest.mark.parametrize("swap", ["swap", "keep"])
    def test_without_proc_a_swapped_name_is_refused_naming_the_change(self, two_avatars, swap):
        # Without /proc the host was handed the name, and rendered whatever lay there by then.
        if shutil.which("unshare") is None or subprocess.run(NO_PROC + ["true"], capture_output=True).returncode:
            pytest.skip("no mount namespace of its own to unmount /proc in")
        name, other = two_avatars
        r = subprocess.run(NO_PROC + [sys.executable, "-c", SWAP_APP, name, other, swap], capture_output=True,
                           text=True, timeout=120, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stderr[-3000:]
        if swap == "keep":
            assert r.stdout.startswith("rendered ")
            return
        assert r.stdout.startswith(f"InvalidAvatar that avatar could not be loaded by the mirrant-2 engine: {name} is "
                                   "no longer the avatar its parent opened: another file or directory was put at "
                                   "that name ")
        assert "/dev/fd/" not in r.stdout

    @pytest.mark.parametrize("two_avatars", ["dir"], indirect=True)
    def test_the_host_checks_what_it_opens_against_the_descriptor_it_was_handed(self, two_avatars):
        name, other = two_avatars
        fd = os.open(other, os.O_RDONLY)
        try:
            r = subprocess.run([sys.executable, "-c", "import sys; from quorvane._mirrant2._tensorhost import main; "
                                "sys.exit(main(sys.argv))", "render-stream", name],
                               env=dict(os.environ, MIRRANT2_BUNDLE_FD=str(fd)), pass_fds=(fd,), capture_output=True,
                               timeout=60, stdin=subprocess.DEVNULL)
        finally:
            os.close(fd)
        assert (r.returncode, r.stdout) == (3, b"")
        assert f"FATAL: {name} is no longer the avatar its parent opened".encode() in r.stderr


class TestRefusalsSayWhy:
    def test_a_chain_of_links_too_long_is_said_not_taken_for_a_missing_avatar(self, tmp_path):
        # Both APIs said the avatar was not there ("no avatar at", "Corvine model not found").
        prev = DEMO
        for i in range(41):
            (tmp_path / f"l{i}").symlink_to(prev)
            prev = str(tmp_path / f"l{i}")
        with pytest.raises(_errors.InvalidAvatar) as ei:
            quorvane.open(prev)
        assert str(ei.value) == f"cannot open the avatar at {prev}: too many levels of symbolic links"
        with pytest.raises(_exceptions.ModelNotFoundError) as ei:
            import asyncio

            asyncio.run(quorvane.AsyncAvatar.create(model_path=prev, output_size=None))
        assert str(ei.value) == f"Corvine model not found: {prev} (too many levels of symbolic links)"

    def test_a_directory_that_is_no_avatar_is_refused_by_its_own_name(self, tmp_path):
        # The detail named the descriptor the package had opened: [Errno 21] Is a directory: '/dev/fd/13'.
        with pytest.raises(_errors.InvalidAvatar) as ei:
            quorvane.open(tmp_path)
        assert str(ei.value) == "that is not a usable avatar: is a directory"
        assert str(ei.value.detail) == f"[Errno {errno.EISDIR}] Is a directory: {str(tmp_path)!r}"


def test_a_host_ended_by_a_truncated_model_file_says_so_naming_the_avatar(tmp_path):
    # It said only "the host exited with status -7".
    bundle = make(tmp_path, "dir", {"combined_litert.tflite": COMBINED, "canon.bin": CANON})
    with quorvane.open(bundle) as a:
        assert len(list(a.render(speech(2.0)))) > 0
        os.truncate(os.path.join(bundle, "combined_litert.tflite"), 0)
        with pytest.raises(_errors.Failed) as ei:
            list(a.render(speech(2.0)))
    assert str(ei.value).startswith(f"the mirrant-2 engine stopped: an avatar file was truncated while in use: {bundle} ")
    assert "was ended by SIGBUS" in str(ei.value.detail)
