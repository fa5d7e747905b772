"""Staging of model members: the staging directory from MIRRANT2_STAGE_DIR, private staged copies
named after the member, directory members used in place, and no unrecorded partial files."""

import os
import stat
import textwrap

import pytest

from bundle_files import make_bundle
from conftest import run_python

LOG = "[render-stream-tensorhost]"


def read(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.fixture
def staging(th, monkeypatch, tmp_path):
    """A clean environment: no stage dir set, the default temp dir pointed into tmp_path; files
    staged during the test are released afterwards."""
    default = tmp_path / "default-tmp"
    default.mkdir()
    monkeypatch.delenv("MIRRANT2_STAGE_DIR", raising=False)
    for var in ("TEMP", "TMP"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("TMPDIR", str(default))
    before = list(th._STAGED)
    yield default
    th._release_staged([p for p in list(th._STAGED) if p not in before])


def makedirs_error(path):
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as e:
        return str(e)
    raise AssertionError(f"{path} was usable")


class TestStageDir:
    def test_unset_means_the_default(self, th, staging, capfd):
        assert th._stage_dir() is None
        assert capfd.readouterr().err == ""

    @pytest.mark.parametrize("value", ["", "   ", " \t \n", "\u00a0\u3000"])
    def test_empty_or_blank_means_the_default_without_a_message(self, th, staging, monkeypatch, capfd, value):
        monkeypatch.setenv("MIRRANT2_STAGE_DIR", value)
        assert th._stage_dir() is None
        assert capfd.readouterr().err == ""

    def test_missing_directory_is_created_with_its_parents(self, th, staging, monkeypatch, tmp_path):
        target = tmp_path / "a" / "b" / "stage"
        monkeypatch.setenv("MIRRANT2_STAGE_DIR", f"  {target}  ")
        assert th._stage_dir() == str(target)
        assert target.is_dir()
        assert th._stage_dir() == str(target)  # an existing directory is fine

    @pytest.mark.parametrize("below", ["", "sub"])
    def test_unusable_directory_is_logged(self, th, staging, monkeypatch, capfd, tmp_path, below):
        blocker = tmp_path / "a-file"
        blocker.write_bytes(b"")
        value = str(blocker / below) if below else str(blocker)
        monkeypatch.setenv("MIRRANT2_STAGE_DIR", value)
        assert th._stage_dir() is None
        expected = (
            f"{LOG} MIRRANT2_STAGE_DIR={value!r} unusable ({makedirs_error(value)}) "
            "— staging in the default temp dir instead\n"
        )
        assert capfd.readouterr().err == expected


class TestStageTflite:
    def test_directory_member_is_used_in_place(self, th, staging, tmp_path):
        bundle = make_bundle(tmp_path, "dir", [("combined_litert.tflite", b"model")])
        before = list(th._STAGED)
        path = th._stage_tflite(bundle, "combined_litert.tflite", b"ignored")
        assert path == os.path.join(bundle, "combined_litert.tflite")
        assert list(th._STAGED) == before
        th._release_staged([path])
        assert read(path) == b"model"
        assert os.listdir(staging) == []

    @pytest.mark.parametrize("members", [[], [("combined_litert.tflite/inner", b"")]], ids=["missing", "subdirectory"])
    def test_directory_without_that_file_stages_the_data(self, th, staging, tmp_path, members):
        bundle = make_bundle(tmp_path, "dir", members)
        path = th._stage_tflite(bundle, "combined_litert.tflite", b"data")
        assert os.path.dirname(path) == str(staging)
        assert read(path) == b"data"
        assert path in th._STAGED

    def test_staged_copy_is_private_named_after_the_member_and_recorded(self, th, staging, tmp_path):
        bundle = make_bundle(tmp_path, "imx", [("m/identity.tflite", b"x")])
        data = bytes(range(256)) * 1000
        path = th._stage_tflite(bundle, "models/identity.tflite", data)
        name = os.path.basename(path)
        assert name.endswith("_identity.tflite") and "models" not in name
        assert os.path.dirname(path) == str(staging)
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        assert read(path) == data
        assert th._STAGED[len(th._STAGED) - 1] == path
        th._release_staged([path])
        assert not os.path.exists(path) and path not in th._STAGED

    def test_same_base_name_twice_gives_two_files(self, th, staging, tmp_path):
        bundle = make_bundle(tmp_path, "zip", [])
        a = th._stage_tflite(bundle, "a/shared-enc.tflite", b"first")
        b = th._stage_tflite(bundle, "b/shared-enc.tflite", b"second")
        assert a != b
        assert (read(a), read(b)) == (b"first", b"second")
        assert [p for p in th._STAGED if p in (a, b)] == [a, b]

    def test_into_the_stage_dir(self, th, staging, monkeypatch, tmp_path):
        stage = tmp_path / "new" / "stage"
        monkeypatch.setenv("MIRRANT2_STAGE_DIR", str(stage))
        path = th._stage_tflite(tmp_path / "no-bundle", "combined_litert.tflite", bytearray(b"ba"))
        assert os.path.dirname(path) == str(stage)
        assert read(path) == b"ba"

    def test_relative_stage_dir_gives_an_absolute_path(self, th, staging, monkeypatch, tmp_path):
        monkeypatch.chdir(tmp_path)
        monkeypatch.setenv("MIRRANT2_STAGE_DIR", "rel/stage")
        path = th._stage_tflite("nothing", "x.tflite", memoryview(b"mv"))
        assert path == str(tmp_path / "rel" / "stage" / os.path.basename(path))

    def test_unusable_stage_dir_falls_back_to_the_default(self, th, staging, monkeypatch, capfd, tmp_path):
        blocker = tmp_path / "a-file"
        blocker.write_bytes(b"")
        monkeypatch.setenv("MIRRANT2_STAGE_DIR", str(blocker))
        path = th._stage_tflite("nothing", "combined_litert.tflite", b"d")
        assert os.path.dirname(path) == str(staging)
        err = capfd.readouterr().err
        assert err.startswith(f"{LOG} MIRRANT2_STAGE_DIR={str(blocker)!r} unusable ([Errno 17] File exists")

    def test_failed_write_leaves_no_file_and_no_record(self, tmp_path):
        # A file-size limit makes the write fail part-way (the interpreter ignores SIGXFSZ).
        code = textwrap.dedent(
            """
            import os, resource, sys
            from quorvane._mirrant2 import _tensorhost as th
            os.environ["MIRRANT2_STAGE_DIR"] = sys.argv[1]
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
            try:
                th._stage_tflite("nothing", "combined_litert.tflite", b"x" * 100000)
            except OSError as e:
                print(type(e).__name__, e.errno, os.path.basename(e.filename).endswith("_combined_litert.tflite"))
            print(os.listdir(sys.argv[1]), len(th._STAGED))
            """
        )
        out = run_python(code, args=(str(tmp_path),))
        assert out.returncode == 0, out.stderr
        assert out.stdout.decode().splitlines() == ["OSError 27 True", "[] 0"]


def test_sigterm_sigint_and_sighup_during_start_up_remove_what_was_staged_and_end_by_the_signal(tmp_path):
    # Seeded moments across start-up, from the loading of the host module on (the interpreter's
    # own initialisation before it is not the host's to answer for); half of them just after a
    # staged copy appears, the window in which a plain kill used to leave it behind. Ctrl-C was at
    # times swallowed (the host served on) or reported as a failed import; a closed terminal
    # (SIGHUP) left the partial copy. The staging directory made for the host alone goes too, as
    # its parent may have died of the same signal.
    import random
    import signal
    import subprocess
    import time

    from bundles import CANON, COMBINED, make
    from pipe_client import host_command

    bundle = make(tmp_path, "zip", {"canon.bin": CANON, "combined_litert.tflite": COMBINED})
    stage = tmp_path / "stage"
    stage.mkdir()
    rng = random.Random(1301)
    caught_staged = 0
    for i in range(24):
        sig = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)[i % 3]
        own = stage / f"quorvane-host-{i}"  # the host makes it
        proc = subprocess.Popen(host_command(bundle), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE,
                                env=dict(os.environ, MIRRANT2_STAGE_DIR=str(own), MIRRANT2_STAGE_DIR_OWNED="1"))
        deadline = time.monotonic() + 30
        if i % 4 < 2:
            while not (own.is_dir() and os.listdir(own)) and proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.0002)
            time.sleep(rng.uniform(0, 0.002))
            caught_staged += own.is_dir() and bool(os.listdir(own))
        else:
            while proc.poll() is None and time.monotonic() < deadline:
                with open(f"/proc/{proc.pid}/maps", "rb") as maps:
                    if b"_tensorhost" in maps.read():
                        break
            time.sleep(rng.uniform(0, 0.6))
        proc.send_signal(sig)
        try:
            out, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        assert (i, proc.returncode) == (i, -sig), err.decode()
        assert os.listdir(stage) == [], (i, sig)
        assert b"Error" not in err and b"Traceback" not in err, err.decode()
        assert out in (b"", b'READY {"fps":20,"width":416,"height":720,"sample_rate":16000,"color":null}\n')
    print(f"{caught_staged} of 12 signals sent while a staged copy existed")
    assert caught_staged > 0, "no signal met a staged copy: the check above proves less than it should"
