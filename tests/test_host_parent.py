"""The package's side of the host pipe (``HostPipe``, and the starts of ``Mirrant2Engine`` and of
the runtime's ``ChainFixture``) against hosts that misbehave: what it keeps of a host stays bounded,
a start-up line it cannot use fails the start at once, a record out of step fails the render before
any of it is delivered, an interrupted start ends its host, and no staged file outlives its host;
and the host it starts: isolated as the parent is, and handed an avatar it can open. The parents run
in child interpreters, under a time-out."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from bundles import CANON, IDENTITY, SHARED_ENC, make, manifest, sha
from conftest import run_python

HERE = Path(__file__).parent
SCRIPTED = str(HERE / "scripted_host.py")
DEMO = str(HERE.parent / "demo" / "avatar.imx")
FLOOD = 48 << 20


def parent(code, env=None, timeout=120):
    """Runs `code` as the parent in a child interpreter that has the scripted host as its model
    host; returns the JSON the code prints."""
    head = textwrap.dedent(f"""
        import json, os, resource, sys, time
        sys.path.insert(0, {str(HERE)!r})
        import quorvane._m2_runtime as rt
        import quorvane._mirrant2._engine as eng
        from quorvane._mirrant2._host_pipe import HostPipe
        eng.host_command = rt.host_command = lambda: [sys.executable, {SCRIPTED!r}]

        def peak_mb():
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    """)
    r = run_python(head + textwrap.dedent(code), env=env, timeout=timeout)
    assert r.returncode == 0, r.stderr.decode()[-3000:]
    return json.loads(r.stdout.decode().splitlines()[-1])


@pytest.fixture
def small(tmp_path):
    """A bundle of the test models, which a host loads in a fraction of a second."""
    from bundles import COMBINED

    return make(tmp_path, "imx", {"canon.bin": CANON, "combined_litert.tflite": COMBINED})


@pytest.mark.parametrize("flood", ["FLOOD_ERR", "FLOOD_OUT"])
def test_what_is_kept_of_a_flooding_host_is_bounded(flood):
    # 512 MB of standard error without a newline grew the parent by 1.5 GB, and as much on
    # standard output before READY by 1 GB; here 48 MB must cost it next to nothing.
    got = parent("""
        before = peak_mb()
        h = HostPipe(eng.host_command())
        h.ready.wait(60)
        h.stop(grace_s=0 if h.hello is None else 30)
        print(json.dumps({"growth": peak_mb() - before, "ready": h.hello is not None, "error": getattr(h, "start_error", None),
                          "tail": len(h.tail())}))
    """, env={flood: str(FLOOD)})
    print(f"{flood}: the parent grew by {got['growth']:.1f} MB")
    assert got["growth"] < 16
    assert got["tail"] < 80 << 10
    if flood == "FLOOD_ERR":
        assert got["ready"] and got["error"] is None
    else:
        assert not got["ready"] and got["error"] == "no READY line in the first 65536 bytes of the host's output"


def test_a_long_fatal_line_is_cut():
    # The refusal carried the whole line: 537 M characters for 512 MB.
    got = parent("""
        try:
            eng.Mirrant2Engine(os.environ["AVATAR"])
        except Exception as e:
            print(json.dumps({"kind": type(e).__name__, "detail": e.detail}))
    """, env={"FATAL": str(FLOOD), "AVATAR": DEMO})
    assert len(got["detail"]) < 9000
    assert got["detail"].startswith("FATAL: fff") and got["detail"].endswith("f [...]")
    assert got["kind"] == "InvalidAvatar"


@pytest.mark.parametrize("line", [
    '{"fps":20,"width":4000000000,"height":720,"sample_rate":16000,"color":null}',
    '{"fps":20,"width":416,"height":"720","sample_rate":16000,"color":null}',
    '{"fps":true,"width":416,"height":720,"sample_rate":16000,"color":null}',
    '{"fps":20,"width":416,"height":720,"color":null}',
    '[20,416,720]',
    '{"fps":20,',
    '[' * 50000,
], ids=["absurd", "text", "bool", "no-rate", "list", "broken", "nested"])
def test_a_ready_line_that_is_not_sane_fails_the_start_at_once(line):
    # An absurd size killed the reader thread and a render then waited out its 300 s stall
    # time-out; other bad lines waited for a host that was not going to exit.
    got = parent("""
        from quorvane._session import EngineFailed
        out = {}
        for name, start in (("engine", lambda: eng.Mirrant2Engine(os.environ["AVATAR"])),
                            ("fixture", lambda: rt.ChainFixture(os.environ["AVATAR"], preferred_ep="auto",
                                                                intra_op_threads=0))):
            t0 = time.monotonic()
            try:
                start()
                out[name] = "started"
            except (EngineFailed, RuntimeError) as e:
                out[name] = [type(e).__name__, round(time.monotonic() - t0, 1),
                             str(getattr(e, "detail", None) or e)]
        print(json.dumps(out))
    """, env={"READY_LINE": f"READY {line}\n", "AVATAR": DEMO})
    for name, kind in (("engine", "EngineFailed"), ("fixture", "RuntimeError")):
        assert got[name] != "started", name
        got_kind, seconds, text = got[name]
        assert got_kind == kind and seconds < 5 and "READY line" in text, got[name]


@pytest.mark.parametrize("misbehaviour, complete, failed, delivered, live", [
    ("READY_AGAIN", 0, "lost frames: frame 1145128274 came as the first", 0, "where frame 3 was due"),
    ("STRAY", 1, "lost step: a record came after the end record of the last render", 0, "where frame 4 was due"),
    ("TIMES=5", 0, "lost step: frame 89 came past the frames that the 48000 samples sent imply", 60, "record was due"),
    ("RECORD=-2", 0, "lost step: the host broke the frame protocol with a record numbered -2, and is still running", 0,
     "record numbered -2, and is still running"),
], ids=["ready-again", "after-the-end", "past-the-audio", "bad-record"])
def test_every_record_is_checked_against_its_render_before_any_of_it_is_delivered(misbehaviour, complete, failed,
                                                                                 delivered, live):
    # Renders of 3 s (60 frames) by a host on the chain's schedule that misbehaves, on both APIs.
    # The local API handed out a second READY line as a frame, a record after an end record as the
    # next render's first frame, five times the frames of the audio as a complete render, and
    # failed on a record numbered -2 after 10 s, with "the host exited with status None".
    got = parent("""
        import numpy as np
        from quorvane._session import EngineFailed
        engine, out = eng.Mirrant2Engine(os.environ["AVATAR"]), {"complete": 0}
        for _ in range(2):
            time.sleep(0.3)  # a record the host sends after its end record is there by now
            frames, t0 = [], time.monotonic()
            try:
                for img in engine.frames(iter([bytes(32000)] * 3)):
                    frames.append(int(img[0, 0, 0]))
                out["complete"] += len(frames) == 60
            except EngineFailed as e:
                out["failed"] = [f"{e.args[0][21:]}: {e.detail}", frames, time.monotonic() - t0 < 5]
                break
        engine.close()
        try:
            runtime = rt.ChainRuntime(rt.ChainFixture(os.environ["AVATAR"], preferred_ep="auto", intra_op_threads=0))
            time.sleep(0.3)
            runtime.push_audio(np.zeros(48000, np.float32))
            runtime.end_utterance()
        except RuntimeError as e:
            out["live"] = str(e)
        print(json.dumps(out))
    """, env=dict([misbehaviour.split("=") if "=" in misbehaviour else (misbehaviour, "1")], CHAIN="1", AVATAR=DEMO))
    assert got["complete"] == complete and got.get("failed", [""])[0].startswith(failed), got
    assert got["failed"][1:] == [list(range(3, 3 + delivered)), True] and live in got.get("live", ""), got


def test_an_interrupted_start_ends_its_host(tmp_path):
    # Ctrl-C while the host loaded left it running until the interpreter exited, and what it
    # had staged on disk for good. The interrupt is kept, as the interactive interpreter keeps
    # the last one, so a host left to a collection of its owner still runs; "fixture-ready" is
    # interrupted once the host is ready, while the fixture waits for its picture of silence.
    stage = tmp_path / "stage"
    stage.mkdir()
    got = parent("""
        import signal, threading
        import quorvane
        from quorvane import _core

        def interrupt_once_running(pidfile):
            while not os.path.exists(pidfile):
                time.sleep(0.01)
            time.sleep(0.3)  # the parent waits for READY by now
            os.kill(os.getpid(), signal.SIGINT)

        import asyncio

        def create():
            return quorvane.AsyncAvatar.create(model_path=os.environ["AVATAR"], output_size=None)

        async def create_cancelled():
            task = asyncio.ensure_future(create())
            while not os.path.exists(os.environ["PIDFILE"]):
                await asyncio.sleep(0.01)
            await asyncio.sleep(0.3)
            task.cancel()
            await task

        out, kept = {}, []
        for name, start in (("open", lambda: quorvane.open(os.environ["AVATAR"])),
                            ("fixture", lambda: _core.Fixture(os.environ["AVATAR"])),
                            ("create", lambda: asyncio.run(create())),
                            ("create-cancelled", lambda: asyncio.run(create_cancelled())),
                            ("fixture-ready", lambda: _core.Fixture(os.environ["AVATAR"]))):
            if name == "fixture-ready":
                del os.environ["HANG"]  # the scripted host is ready, and never renders that picture
            os.environ["PIDFILE"] = os.path.join(os.environ["TMP_DIR"], name + ".pid")
            if name != "create-cancelled":
                threading.Thread(target=interrupt_once_running, args=(os.environ["PIDFILE"],)).start()
            try:
                start()
                out[name] = "started"
                continue
            except (KeyboardInterrupt, asyncio.CancelledError) as e:
                kept.append(e)
            pid = int(open(os.environ["PIDFILE"]).read())
            try:
                running = os.waitpid(pid, os.WNOHANG) == (0, 0)
            except ChildProcessError:
                running = False  # stopped and reaped
            out[name] = {"running": running, "staged": sorted(os.listdir(os.environ["MIRRANT2_STAGE_DIR"]))}
            if running:
                os.kill(pid, signal.SIGKILL)
        print(json.dumps(out))
    """, env={"HANG": "1", "AVATAR": DEMO, "TMP_DIR": str(tmp_path), "MIRRANT2_STAGE_DIR": str(stage)})
    ended = {"running": False, "staged": []}
    assert got == {"open": ended, "fixture": ended, "create": ended, "create-cancelled": ended, "fixture-ready": ended}


def test_no_staged_file_outlives_its_host(tmp_path, monkeypatch):
    # A copy the host rejected stayed for its whole life, and for good once the package killed
    # the host mid-render. Now a rejected copy goes at once, the copies loaded go once loaded, and
    # the host's own staging directory goes with the host, however it ended.
    from quorvane._mirrant2 import Mirrant2Engine

    base = tmp_path / "base" / "shared-enc.tflite"
    base.parent.mkdir()
    base.write_bytes(SHARED_ENC)
    want = sha(SHARED_ENC)
    bundle = make(tmp_path, "imx", {"canon.bin": CANON, "identity.tflite": IDENTITY, "shared-enc.tflite": b"other",
                                    "manifest.json": manifest(dependencies=[{"id": "mirrant2.shared-enc", "sha256": want}])})
    stage = tmp_path / "stage"
    monkeypatch.setenv("MIRRANT2_STAGE_DIR", str(stage))
    monkeypatch.setenv("MIRRANT2_SHARED_ENC", str(base))
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    engine = Mirrant2Engine(bundle)
    try:
        assert [f for _, _, files in os.walk(stage) for f in files] == []
        frames = engine.frames(iter([b"\1\0" * 16000] * 30))
        next(frames)
        frames.close()  # the host still renders what it was sent: closing the engine kills it
    finally:
        engine.close()
    assert os.listdir(stage) == []


ISOLATION = ["-I", "-E", "-s"] + (["-P"] if sys.version_info >= (3, 11) else [])


@pytest.mark.parametrize("flag", ISOLATION)
def test_the_host_is_as_isolated_as_its_parent(tmp_path, flag):
    # The host was started with no flags: with PYTHONPATH set, a sitecustomize.py (or a json.py,
    # or a quorvane.py) ran in the host of a parent that had shut them out.
    planted = tmp_path / "planted"
    planted.mkdir()
    marker = tmp_path / "ran"
    (planted / "sitecustomize.py").write_text(f"open({str(marker)!r}, 'a').write('ran')\n")
    probe = ("import json, sys; print(json.dumps([getattr(sys.flags, k, 0) for k in "
             "('isolated', 'ignore_environment', 'no_user_site', 'safe_path')]))")
    code = textwrap.dedent(f"""
        import json, subprocess, sys
        from quorvane._mirrant2._engine import host_command
        cmd = host_command()
        cmd[cmd.index("-c") + 1] = {probe!r}  # the host's interpreter, as it is started
        host = json.loads(subprocess.run(cmd, capture_output=True, check=True).stdout)
        print(json.dumps({{"parent": [getattr(sys.flags, k, 0) for k in
                                     ("isolated", "ignore_environment", "no_user_site", "safe_path")],
                          "host": host}}))
    """)
    env = dict(os.environ, PYTHONPATH=str(planted) if flag in ("-I", "-E") else "")
    r = subprocess.run([sys.executable, flag, "-c", code], capture_output=True, env=env, timeout=60)
    assert r.returncode == 0, r.stderr.decode()[-3000:]
    got = json.loads(r.stdout.decode().splitlines()[-1])
    assert got["host"] == got["parent"] and any(got["parent"])
    assert not marker.exists()


@pytest.mark.parametrize("safe", ["", "PYTHONSAFEPATH=1"] + (["-P"] if sys.version_info >= (3, 11) else []))
def test_no_module_of_the_working_directory_runs_in_the_host_whatever_the_search_path_says(tmp_path, small, safe):
    # With PYTHONPATH=:/opt/lib (`export PYTHONPATH=$PYTHONPATH:/opt/lib`), a parent gone into its
    # downloads had its host import the signal.py, json.py, ... there, also under -P, or with a
    # trailing ":", "." or the directory itself; the interpreter imports encodings and
    # sitecustomize as it starts. The absolute entry stays: its sitecustomize runs in each host.
    lib, work, ran = tmp_path / "lib", tmp_path / "work", str(tmp_path / "ran")
    plant = "import os; open({ran!r}, 'a').write('{name} %d\\n' % os.getpid())\n"
    lib.mkdir()
    (lib / "sitecustomize.py").write_text(plant.format(ran=ran, name="lib"))
    (tmp_path / "link").symlink_to(work)
    entries = [f"{e}:{lib}" for e in ("", ".", "rel", work, tmp_path / "link")] + [f"{lib}:"]
    names = [d + n for d in ("", "rel/") for n in ("sitecustomize.py", "encodings/__init__.py", "signal.py", "json.py",
                                                     "numpy.py", "quorvane.py")]
    r = run_python(textwrap.dedent(f"""
        import json, os, quorvane._session
        from quorvane._mirrant2._engine import Mirrant2Engine
        for name in {names!r}:  # only now that the parent has imported all it needs
            os.makedirs(os.path.dirname(os.path.join({str(work)!r}, name)), exist_ok=True)
            open(os.path.join({str(work)!r}, name), "w").write({plant!r}.format(ran={ran!r}, name=name))
        os.chdir({str(work)!r})
        hosts = {{}}
        for os.environ["PYTHONPATH"] in {entries!r}:
            engine = Mirrant2Engine({small!r})
            hosts[engine._host.proc.pid] = sum(1 for _ in engine.frames(iter([bytes(3200)])))
            engine.close()
        print(json.dumps(hosts))
    """), env={"PYTHONSAFEPATH": "1"} if safe.startswith("PYTHONSAFEPATH") else None,
        flags=["-P"] if safe == "-P" else [], timeout=120)
    assert r.returncode == 0, r.stderr.decode()[-3000:]
    hosts = json.loads(r.stdout)
    assert sorted(Path(ran).read_text().splitlines()) == sorted(f"lib {pid}" for pid in hosts)
    assert list(hosts.values()) == [2] * len(entries)  # 1600 samples: two frames


def test_an_interactive_setting_never_changes_the_hosts_exit(tmp_path):
    # With PYTHONINSPECT=1 the host printed a SystemExit traceback and ended with status 1, not
    # 3: a refused avatar came out of open() as Failed and of create() as RuntimeError.
    from bundles import COMBINED

    bundle = make(tmp_path, "imx", {"combined_litert.tflite": COMBINED})  # no canon: refused
    r = run_python(textwrap.dedent(f"""
        import json
        import quorvane._m2_runtime as rt
        from quorvane._mirrant2._engine import Mirrant2Engine
        out = []
        for start in (lambda: Mirrant2Engine({bundle!r}),
                      lambda: rt.ChainFixture({bundle!r}, preferred_ep="auto", intra_op_threads=0)):
            try:
                start()
                out.append("started")
            except Exception as e:
                out.append([type(e).__name__, str(getattr(e, "detail", None) or e)[-200:]])
        print(json.dumps(out))
    """), env={"PYTHONINSPECT": "1", "HOME": str(tmp_path)}, timeout=120)
    got = json.loads(r.stdout.decode().splitlines()[0])
    assert [kind for kind, _ in got] == ["InvalidAvatar", "ValueError"], got
    assert all("FATAL: no canon.bin in " in text for _, text in got), got


@pytest.mark.parametrize("api", ["open", "create"])
@pytest.mark.parametrize("naming", ["link/..", "absolute link/..", "deep working directory", "swapped after the look"])
def test_the_host_opens_the_very_avatar_its_parent_accepted(tmp_path, naming, api):
    # The host was handed os.path.abspath(name), which drops "link/.." as text: it opened
    # app/avatar.imx where the system (and the package) read real/avatar.imx. It opened the name
    # again too, so a file swapped in after the package's look was rendered unchecked. Here every
    # avatar but the one the package read is one the host refuses (it has no canon).
    from bundles import CANON, COMBINED

    good = make(tmp_path, "imx", {"canon.bin": CANON, "combined_litert.tflite": COMBINED}, name="good")
    bad = make(tmp_path, "imx", {"combined_litert.tflite": COMBINED}, name="bad")
    app, sub = tmp_path / "app", tmp_path / "real" / "sub"
    sub.mkdir(parents=True)
    app.mkdir()
    os.symlink(sub, app / "link")
    shutil.copyfile(good, tmp_path / "real" / "avatar.imx")
    shutil.copyfile(bad, app / "avatar.imx")
    r = run_python(textwrap.dedent(f"""
        import asyncio, json, os, shutil
        import quorvane, quorvane._imx_engine, quorvane._open
        os.chdir({str(app)!r})
        name = {{"link/..": "link/../avatar.imx", "absolute link/..": {str(app / "link" / ".." / "avatar.imx")!r},
                 "swapped after the look": "mine.imx"}}.get({naming!r}, "-avatar.imx")
        if {naming!r} == "deep working directory":  # past PATH_MAX
            for _ in range(24):
                os.mkdir("d" * 200)
                os.chdir("d" * 200)
            assert len(os.fsencode(os.path.abspath(name))) > 4096
        if name in ("mine.imx", "-avatar.imx"):
            shutil.copyfile({good!r}, name)
        def swapping(look):
            def looked(path):
                found = look(path)
                if {naming!r} == "swapped after the look":
                    os.replace(shutil.copyfile({bad!r}, "swap.tmp"), path)
                return found
            return looked
        quorvane._open._engine_of = swapping(quorvane._open._engine_of)
        quorvane._imx_engine.engine_id_for_path = swapping(quorvane._imx_engine.engine_id_for_path)

        async def live():
            avatar = await quorvane.AsyncAvatar.create(model_path=name, output_size=None)
            await avatar.shutdown()
            return "created"

        try:
            if {api!r} == "open":
                with quorvane.open(name) as avatar:
                    got = sum(1 for _ in avatar.render(bytes(3200)))
            else:
                got = asyncio.run(live())
        except Exception as e:
            got = f"{{type(e).__name__}}: {{getattr(e, 'detail', None) or e}}"
        print(json.dumps(got))
    """), env={"HOME": str(tmp_path)}, timeout=120)
    assert r.returncode == 0, r.stderr.decode()[-3000:]
    got = json.loads(r.stdout.decode().splitlines()[-1])
    assert got == "created" if api == "create" else (type(got) is int and got > 0), got


@pytest.mark.parametrize("death", ["SIGTERM", "SIGHUP", "SIGINT", "SIGKILL"])
def test_nothing_staged_stays_whatever_ends_the_parent_and_its_host_during_their_start(tmp_path, small, death):
    # A signal to the group (a service manager's SIGTERM, a closed terminal's SIGHUP) in the first
    # milliseconds of a start left an empty quorvane-host-* in TMPDIR: the parent made it, and died
    # of it before the host could remove it. Seeded moments from the start to past READY; SIGKILL
    # is of the parent alone, after READY. A supervisor reaps the orphaned hosts.
    go = b"ready" if death == "SIGKILL" else b"go"
    parent_code = (f"import tempfile, time, quorvane._session; from quorvane._mirrant2._engine import Mirrant2Engine\n"
                   f"tempfile.gettempdir()  # its probe file is the interpreter's, not the package's\n"
                   f"print('go', flush=True); e = Mirrant2Engine({small!r}); list(e.frames(iter([bytes(3200)])))\n"
                   f"print('ready', flush=True); time.sleep(60)")
    r = run_python(textwrap.dedent(f"""
        import ctypes, json, os, random, signal, subprocess, sys, time
        ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
        rng, left = random.Random({death!r}), []
        for i in range(1 if {death!r} == "SIGKILL" else 8):
            os.mkdir(tmp := os.path.join({str(tmp_path)!r}, str(i)))
            par = subprocess.Popen([sys.executable, "-c", {parent_code!r}], stdout=subprocess.PIPE,
                                   start_new_session=True, env=dict(os.environ, TMPDIR=tmp))
            while par.stdout.readline().strip() not in ({go!r}, b""):
                pass
            time.sleep(0.4 * ((i + rng.random()) / 8) ** 2)  # the first moments the densest
            os.killpg(par.pid, signal.{death}) if {death!r} != "SIGKILL" else par.kill()
            while True:
                try:
                    os.waitpid(-1, 0)
                except ChildProcessError:  # all reaped
                    break
            left += os.listdir(tmp)
        print(json.dumps(left))
    """), timeout=240)
    assert r.returncode == 0 and json.loads(r.stdout) == [], r.stderr.decode()[-3000:]


@pytest.mark.parametrize("ignored", ["INT", "HUP", "TERM"])
def test_a_signal_the_parent_was_started_with_ignored_the_host_ignores_too(tmp_path, small, ignored):
    # `python app.py &` in a script starts the app with SIGINT ignored: Ctrl-C to the group still
    # ended its host ("the host exited with status -2"). nohup's SIGHUP was kept. The signal comes
    # every few milliseconds, all through the start and two renders.
    code = textwrap.dedent(f"""
        import json, os, signal, threading
        from quorvane._mirrant2._engine import Mirrant2Engine
        import quorvane._session
        done = threading.Event()

        def storm():
            while not done.wait(0.003):
                os.killpg(0, signal.SIG{ignored})

        threading.Thread(target=storm).start()
        try:
            engine = Mirrant2Engine({small!r})
            print(json.dumps([sum(1 for _ in engine.frames(iter([bytes(3200)]))) for _ in range(2)]))
        finally:
            done.set()
    """)
    r = subprocess.run(["sh", "-c", f'trap "" {ignored}; exec "$0" -c "$1"', sys.executable, code], capture_output=True,
                       start_new_session=True, timeout=120)
    assert r.returncode == 0 and json.loads(r.stdout) == [2, 2], r.stderr.decode()[-3000:]
