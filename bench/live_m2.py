"""A live mirrant-2 stream of the demo avatar, as a voice agent drives it: speech pushed at real
time in 20 ms chunks (the demo clip, looped, cut into utterances with pauses between them, every
few utterances cut short by a barge-in), `sync_to` a sink that plays its voice out in real time,
and the frames read from `run()`. One run prints:

- first speech frame: against the start rule's own instant for that utterance, from the values the
  stream decided on (`t_audio1 + r1 + margin`: the second chunk's speech in, rendered, with the
  margin), less the play time of the pictures buffered then (which the rule counts on to cover
  that wait), and of that the decision's own tick and the frame's way out of run(). The rule looks
  once a tick; its instant moves by some 10 ms from tick to tick, as the arrival rate it divides
  by is measured over speech that comes in 20 ms pushes, so a first frame can land a period plus
  that movement after it. Beside it, the first push to the first speech frame over a floor that
  leaves the rule's wait for the second chunk and its margin out (the speech the first chunk
  needs, at real time, plus that chunk's own render time);
- pacing: frames per second out of run(), frames the playout clock had to repeat for want of a
  picture after an utterance started, and times the sink ran dry while an utterance played;
- A/V offset: each speech picture's release against the moment its voice starts playing;
- barge-in: interrupt() to the first resting frame;
- loop lag: the worst lateness of a 1 ms heartbeat on the event loop, beside that of an event loop
  with nothing else to do on the same machine;
- memory: resident memory after the first minute and at the end;
- where the chain runs: a steady chunk's render on a thread of this process against the same
  audio through the model host process (the pipe included), one after the other, each with the
  worst lag of an event loop of this process meanwhile.

Then, as an agent that hands over a whole reply at once drives it:

- a whole reply pushed at once (5 minutes of speech in one push_audio), played out in real time:
  peak resident memory of this process and of the model host against where each started, beside
  the real-time run's peak, and its pacing;
- barge-in during a push: a 5 s and a 60 s reply each pushed at once and interrupted 3 s into
  playout, then an answer pushed at real time: interrupt() to the answer's first speech frame;
- shutdown with the host stopped (SIGSTOP) while it streams: the event loop's worst lag during
  shutdown(), how long it took, and whether the host was ended;
- a sink that stops playing 3 s into a reply pushed at once: peak resident memory of this process
  over 30 s against where it started, and the most pictures held for the sink;
- a sink slow to read (each read of its `queued_duration` takes 25 ms) beside one that answers at
  once: after 3 s at rest, a 4 s reply pushed at once: its first picture after the push, its
  pictures per second, their A/V offset, and the reads of the sink per second.

With `--against PYTHON` every part runs once in this interpreter and once in the other (its own
installed quorvane: the build before a change, say), one after the other, each in a child process,
and each figure is printed for both.

Targets: every first speech frame started by the rule within 50 ms of its instant, never before
it; 20.0 fps with no repeat or dry sink after start; A/V offset within +-50 ms; barge-in within
100 ms; loop lag at most 10 ms; memory growth at most 5 MB over 10 minutes; a whole reply pushed at
once within a few hundred MB of the start; the answer after a barge-in during a 60 s push within
0.6 s of that after a 5 s push; loop lag during shutdown() with the host stopped under 1 s; with a
stalled sink, at most 60 pictures held and the peak memory within those (about 54 MB) of the whole
reply's; with the slow sink, the first picture within 0.5 s of the quick sink's and at least 0.9
of its pictures per second.

    .venv/bin/python bench/live_m2.py [--minutes 10] [--utterance-s 6] [--pause-s 2] [--barge-every 4]
                                      [--whole-push-s 300] [--stalled-s 30] [--against PYTHON]
                                      [--only stream,slow,...]
"""

import argparse
import asyncio
import json
import os
import signal
import subprocess
import sys
import time
import wave
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
DEMO = str(ROOT / "demo" / "avatar.imx")
CHUNK = 320  # 20 ms at 16 kHz


def rss_mb(pid="self"):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


class Peak:
    """The highest resident memory of this process and of the avatar's model host, sampled every
    0.2 s on the event loop while it runs."""

    def __init__(self, avatar):
        self.pid = avatar._fixture._host.proc.pid
        self.start = (rss_mb(), rss_mb(self.pid))
        self.peak = self.start
        self.task = asyncio.create_task(self._sample())

    async def _sample(self):
        while True:
            try:
                now = (rss_mb(), rss_mb(self.pid))
            except OSError:  # the host has ended
                return
            self.peak = (max(self.peak[0], now[0]), max(self.peak[1], now[1]))
            await asyncio.sleep(0.2)

    def done(self):
        self.task.cancel()
        return self.start, self.peak


async def heartbeat(lag):
    """Keeps the worst lateness of a 1 ms sleep in lag[0]."""
    while True:
        t = time.monotonic()
        await asyncio.sleep(0.001)
        lag[0] = max(lag[0], time.monotonic() - t - 0.001)


def clip():
    with wave.open(str(ROOT / "demo" / "speech.wav")) as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


def pct(xs, p):
    return float(np.percentile(np.asarray(xs), p)) if xs else float("nan")


class Sink:
    """An audio source that plays its queue out in real time: `queued_duration` is what is left."""

    def __init__(self):
        self.end = 0.0  # monotonic time the queued voice finishes playing
        self.dry = 0

    @property
    def queued_duration(self):
        return max(0.0, self.end - time.monotonic())

    def push(self, seconds, counting):
        """Queue `seconds` of voice; returns the moment it starts playing."""
        now = time.monotonic()
        if self.end < now - 0.005 and counting:
            self.dry += 1
        start = max(now, self.end)
        self.end = start + seconds
        return start

    def clear(self):
        self.end = time.monotonic()


async def idle_lag(seconds=10.0):
    """The worst lag of a 1 ms heartbeat on an event loop with nothing else to do: the machine's own."""
    lag = [0.0]
    hb = asyncio.create_task(heartbeat(lag))
    await asyncio.sleep(seconds)
    hb.cancel()
    return lag[0]


def compare_runtimes(seconds=8.0):
    """The chain rendering the same audio on a thread of this process (the host library's Renderer
    called directly) and in the model host process (through its pipe): seconds per steady chunk,
    and the worst lag of a 1 ms heartbeat on an event loop of this process meanwhile."""
    from quorvane._mirrant2 import Mirrant2Engine
    from quorvane._mirrant2 import _tensorhost as th

    pcm = np.resize(clip(), int(16000 * seconds))
    f32 = pcm.astype(np.float32) / 32768.0
    paths, _name, canon = th.load_bundle(DEMO)
    cc, _ = th.load_color_correct(DEMO)
    renderer = th.Renderer(th.LitertChain(paths, canon, th.default_threads(1, 0)), cc)
    renderer.feed(f32[:25600])
    renderer.ready_chunks()  # chunk 0
    eng = Mirrant2Engine(DEMO)

    def in_process():
        renderer.feed(f32[25600:])
        return len(renderer.ready_chunks()) // 32

    def in_host():
        from quorvane._mirrant2._schedule import Owed

        frames = eng.frames(iter([pcm.tobytes()]))
        for _ in range(22):
            next(frames)  # chunk 0
        t = time.perf_counter()
        for _ in frames:
            pass
        rendered = Owed()  # the host's flush renders whole chunks, beyond the frames handed out
        rendered.fed_more(pcm.size)
        rendered.flushed()
        return rendered.chunks - 1, time.perf_counter() - t

    async def lag_while(fn):
        loop = asyncio.get_running_loop()
        fut = loop.run_in_executor(None, fn)
        worst = 0.0
        while not fut.done():
            t = time.monotonic()
            await asyncio.sleep(0.001)
            worst = max(worst, time.monotonic() - t - 0.001)
        return worst, await fut

    try:
        t = time.perf_counter()
        lag_in, n_in = asyncio.run(lag_while(in_process))
        t_in = (time.perf_counter() - t) / n_in
        lag_host, (n_host, t_host) = asyncio.run(lag_while(in_host))
        t_host /= n_host
    finally:
        eng.close()
    return t_in, t_host, lag_in, lag_host


async def stream(a):
    from quorvane._avatar import AsyncAvatar

    speech = clip()
    avatar = await AsyncAvatar.create(model_path=DEMO, output_size=None)
    rest = avatar._fixture._rest
    sink = Sink()
    avatar.sync_to(sink)
    peak = Peak(avatar)
    loop_lag = [0.0]
    state = {"n": 0, "playing": False, "barge_t": None}
    seen, first_push, first_frame, r0, started = set(), {}, {}, {}, {}
    voice_start = {}  # (message id, frame index) -> the moment its voice starts playing
    offsets, barge, repeats, pictures = [], [], [0], [0]
    t_start = time.monotonic()
    deadline = t_start + a.minutes * 60
    rss = {}

    async def consume():
        async for f in avatar.run():
            now = time.monotonic()
            ac, mid = f.audio_chunk, f.source_message_id
            if ac is not None:  # a voice part: into the sink at once
                start = sink.push(ac.data.size / 16000, state["playing"])
                if mid is not None:
                    voice_start[(mid, f.frame_index)] = start
                    if mid not in seen:
                        seen.add(mid)
                        first_frame[state["n"]] = now
                        r0[state["n"]] = getattr(avatar, "_m2_r0", None)
                        # What started this utterance, as the stream decided it (a build that
                        # does not record it has none).
                        st = getattr(avatar, "_m2_start", None)
                        if st is not None:
                            started[state["n"]] = dict(vars(st))
                        state["playing"] = True
            if f.bgr_image is not None:
                pictures[0] += 1
                start = voice_start.pop((mid, f.frame_index), None) if mid is not None else None
                if start is not None:
                    offsets.append(now - start)
                elif state["playing"]:
                    repeats[0] += 1  # no speech picture to show while the utterance plays
                if state["barge_t"] is not None and np.array_equal(f.bgr_image, rest):
                    barge.append(now - state["barge_t"])
                    state["barge_t"] = None
            if f.end_of_speech and mid is not None:
                state["playing"] = False

    async def push():
        k = 0
        next_t = time.monotonic()
        while time.monotonic() < deadline:
            state["n"] += 1
            n = state["n"]
            barged = a.barge_every and n % a.barge_every == 0
            cut = int(a.utterance_s * 16000)
            stop_at = cut // 2 if barged else cut
            for off in range(0, stop_at, CHUNK):
                seg = np.resize(np.roll(speech, -k), CHUNK)
                k = (k + CHUNK) % speech.size
                await asyncio.sleep(max(0.0, next_t - time.monotonic()))
                next_t += CHUNK / 16000
                if off == 0:
                    first_push[n] = time.monotonic()
                await avatar.push_audio(seg.tobytes(), sample_rate=16000, last_chunk=off + CHUNK >= cut)
            if barged:
                # The reply plays a while, then the listener talks over it.
                await asyncio.sleep(1.5)
                avatar.interrupt()
                sink.clear()
                state["barge_t"] = time.monotonic()
                state["playing"] = False
            await asyncio.sleep(a.pause_s)
            next_t = time.monotonic()
            minute = int((time.monotonic() - t_start) // 60)
            if minute >= 1 and str(minute) not in rss:
                rss[str(minute)] = rss_mb()
                rss.setdefault("first", rss[str(minute)])

    hb = asyncio.create_task(heartbeat(loop_lag))
    cons = asyncio.create_task(consume())
    await asyncio.sleep(1.0)  # resting frames first
    loop_lag[0] = 0.0
    t0 = time.monotonic()
    n0 = pictures[0]
    await push()
    await asyncio.sleep(a.pause_s + 2)
    elapsed = time.monotonic() - t0
    fps = (pictures[0] - n0) / elapsed
    rss["end"] = rss_mb()
    hb.cancel()
    mem = peak.done()
    await avatar.shutdown()
    cons.cancel()
    lat = [(first_frame[n] - first_push[n], r0[n]) for n in first_push if n in first_frame and r0.get(n) is not None]
    # The first speech frame against the rule's instant: the rule starts play once the pictures
    # buffered then, played from now, would last until the second chunk is due (`t_audio1 + r1 +
    # margin`); it looks once a tick, so the first frame comes at most a period after that instant
    # less their play time, and never before.
    # Of that, the decision itself (its tick after the instant) and the delivery of the frame from
    # the decision to run() (the event loop's lag on a busy machine).
    by, rule, decided = {}, [], []
    for n, st in started.items():
        if st["at"] < first_push[n]:
            continue  # (a start of an earlier utterance: this one's was not recorded)
        by[st["by"]] = by.get(st["by"], 0) + 1
        if st["by"] == "rule":
            instant = st["t_audio1"] + st["r1_s"] + st["margin_s"]
            rule.append(first_frame[n] + st["ready"] * st["period_s"] - instant)
            decided.append(st["at"] + st["ready"] * st["period_s"] - instant)
    return dict(lat=lat, rule=rule, decided=decided, by=by, recorded=bool(started), fps=fps, repeats=repeats[0], dry=sink.dry,
                offsets=offsets, barge=barge, lag=loop_lag[0], rss=rss, elapsed=elapsed,
                utterances=len(first_push), mem=mem)


class Listener:
    """A consumer of run() that plays voice into a sink at real time and notes when each message's
    first speech frame (its voice part) came out, and when its end did."""

    def __init__(self, avatar):
        self.avatar, self.sink = avatar, Sink()
        avatar.sync_to(self.sink)
        self.first, self.ended, self.frames, self.speech = {}, {}, 0, 0
        self.task = asyncio.create_task(self._consume())

    async def _consume(self):
        async for f in self.avatar.run():
            now, mid = time.monotonic(), f.source_message_id
            if f.audio_chunk is not None:
                self.sink.push(f.audio_chunk.data.size / 16000, False)
                if mid is not None:
                    self.first.setdefault(mid, now)
            if f.bgr_image is not None:
                self.frames += 1
                self.speech += mid is not None
            if f.end_of_speech and mid is not None:
                self.ended[mid] = now

    async def next_utterance(self, before, timeout=900.0):
        """The id of the first message with speech out after the messages in `before`."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            new = [m for m in self.first if m not in before]
            if new:
                return new[0]
            await asyncio.sleep(0.005)
        raise TimeoutError("no speech frame came")


def speech_of(seconds):
    return np.resize(clip(), int(16000 * seconds)).astype("<i2")


async def whole_push(seconds):
    """A reply of `seconds` pushed in one call and played out in real time."""
    from quorvane._avatar import AsyncAvatar

    avatar = await AsyncAvatar.create(model_path=DEMO, output_size=None)
    me = Listener(avatar)
    await asyncio.sleep(1.0)
    peak = Peak(avatar)
    t0 = time.monotonic()
    await avatar.push_audio(speech_of(seconds).tobytes(), sample_rate=16000, last_chunk=True)
    mid = await me.next_utterance(set())
    while mid not in me.ended:
        await asyncio.sleep(0.05)
    elapsed = time.monotonic() - me.first[mid]
    mem = peak.done()
    await avatar.shutdown()
    return dict(mem=mem, first=me.first[mid] - t0, elapsed=elapsed, speech=me.speech)


async def barge_during_push(lengths=(5.0, 60.0), answer_s=2.0):
    """Each reply pushed at once and interrupted 3 s into its playout; then an answer pushed at
    real time. interrupt() to the answer's first speech frame, for each length, on one avatar."""
    from quorvane._avatar import AsyncAvatar

    avatar = await AsyncAvatar.create(model_path=DEMO, output_size=None)
    me = Listener(avatar)
    await asyncio.sleep(1.0)
    out = {}
    for seconds in lengths:
        before = set(me.first)
        await avatar.push_audio(speech_of(seconds).tobytes(), sample_rate=16000, last_chunk=True)
        mid = await me.next_utterance(before)
        await asyncio.sleep(3.0)
        t_int = time.monotonic()
        avatar.interrupt()
        me.sink.clear()
        before = set(me.first)
        answer = speech_of(answer_s)
        next_t = time.monotonic()
        for off in range(0, answer.size, CHUNK):
            await asyncio.sleep(max(0.0, next_t - time.monotonic()))
            next_t += CHUNK / 16000
            await avatar.push_audio(answer[off:off + CHUNK].tobytes(), sample_rate=16000,
                                    last_chunk=off + CHUNK >= answer.size)
        reply = await me.next_utterance(before)
        out[seconds] = me.first[reply] - t_int
        assert reply != mid
        while reply not in me.ended:
            await asyncio.sleep(0.05)
        await asyncio.sleep(1.0)
    await avatar.shutdown()
    return out


async def shutdown_stopped_host(seconds=20.0):
    """shutdown() while the model host, streaming a reply, is stopped (SIGSTOP)."""
    from quorvane._avatar import AsyncAvatar

    avatar = await AsyncAvatar.create(model_path=DEMO, output_size=None)
    me = Listener(avatar)
    proc = avatar._fixture._host.proc
    await avatar.push_audio(speech_of(seconds).tobytes(), sample_rate=16000, last_chunk=True)
    await me.next_utterance(set())
    await asyncio.sleep(1.0)
    os.kill(proc.pid, signal.SIGSTOP)
    await asyncio.sleep(0.5)
    in_flight = avatar._engine_job is not None and not avatar._engine_job.done()
    lag = [0.0]
    hb = asyncio.create_task(heartbeat(lag))
    await asyncio.sleep(0.05)
    t = time.monotonic()
    try:
        await avatar.shutdown()
    finally:
        took = time.monotonic() - t
        hb.cancel()
        ended = proc.poll() is not None
        if not ended:
            proc.kill()
    return dict(lag=lag[0], took=took, ended=ended, in_flight=in_flight)


class StoppedSink(Sink):
    """A sink that plays in real time until `stop_at`, then keeps what it is given without playing."""

    def __init__(self, stop_at):
        super().__init__()
        self.stop_at = stop_at

    @property
    def queued_duration(self):
        return max(0.0, self.end - min(time.monotonic(), self.stop_at))


async def stalled_sink(seconds=30.0, stall_after=3.0):
    """A reply pushed at once whose sink stops playing `stall_after` s into playout: the peak
    memory of this process over `seconds` s, and the most pictures held for the sink."""
    from quorvane._avatar import AsyncAvatar

    avatar = await AsyncAvatar.create(model_path=DEMO, output_size=None)
    sink = StoppedSink(float("inf"))
    avatar.sync_to(sink)
    held = [0]

    async def consume():
        async for f in avatar.run():
            if f.audio_chunk is not None:
                sink.push(f.audio_chunk.data.size / 16000, False)
                if f.source_message_id is not None and sink.stop_at == float("inf"):
                    sink.stop_at = time.monotonic() + stall_after
            held[0] = max(held[0], len(avatar._sync_pend))

    cons = asyncio.create_task(consume())
    await asyncio.sleep(1.0)
    peak = Peak(avatar)
    await avatar.push_audio(speech_of(seconds + 30.0).tobytes(), sample_rate=16000, last_chunk=True)
    await asyncio.sleep(seconds)
    mem = peak.done()
    await avatar.shutdown()
    cons.cancel()
    return dict(mem=mem, held=held[0])


class SlowSink(Sink):
    """A sink that plays in real time and takes `read_s` to tell what it holds, as one that asks an
    audio device or another thread for its queue does."""

    def __init__(self, read_s):
        super().__init__()
        self.read_s, self.reads = read_s, 0

    @property
    def queued_duration(self):
        self.reads += 1
        if self.read_s:
            time.sleep(self.read_s)
        return super().queued_duration


async def slow_sink_reply(read_s, rest_s=3.0, reply_s=4.0):
    """After `rest_s` at rest, a `reply_s` reply pushed at once, played through a sink whose reads
    take `read_s`: its first picture after the push, its pictures per second, their A/V offset,
    and the sink's reads per second."""
    from quorvane._avatar import AsyncAvatar

    avatar = await AsyncAvatar.create(model_path=DEMO, output_size=None)
    sink = SlowSink(read_s)
    avatar.sync_to(sink)
    shown, starts, offsets = [], {}, []

    async def consume():
        async for f in avatar.run():
            now, mid = time.monotonic(), f.source_message_id
            if f.audio_chunk is not None:
                start = sink.push(f.audio_chunk.data.size / 16000, False)
                if mid is not None:
                    starts[f.frame_index] = start
            if f.bgr_image is not None and mid is not None:
                shown.append(now)
                start = starts.pop(f.frame_index, None)
                if start is not None:
                    offsets.append(now - start)

    cons = asyncio.create_task(consume())
    await asyncio.sleep(rest_s)
    reads0, t0 = sink.reads, time.monotonic()
    await avatar.push_audio(speech_of(reply_s).tobytes(), sample_rate=16000, last_chunk=True)
    expect = int(reply_s * avatar.fps)
    while len(shown) < expect and time.monotonic() - t0 < 60.0:
        await asyncio.sleep(0.05)
    reads = (sink.reads - reads0) / (time.monotonic() - t0)
    await avatar.shutdown()
    cons.cancel()
    first = shown[0] - t0 if shown else float("nan")
    fps = (len(shown) - 1) / (shown[-1] - shown[0]) if len(shown) > 1 else float("nan")
    return dict(first=first, fps=fps, pictures=len(shown), offsets=offsets, reads=reads)


def slow_sinks(read_s=0.025):
    return {str(r): asyncio.run(slow_sink_reply(r)) for r in (0.0, read_s)}


# The parts of the run, each measured by one call in the interpreter that runs it.
PARTS = {
    "where": lambda a: compare_runtimes() if not a.no_compare else None,
    "idle": lambda a: asyncio.run(idle_lag()),
    "stream": lambda a: asyncio.run(stream(a)),
    "whole": lambda a: asyncio.run(whole_push(a.whole_push_s)),
    "barge": lambda a: {str(k): v for k, v in asyncio.run(barge_during_push()).items()},
    "shutdown": lambda a: asyncio.run(shutdown_stopped_host()),
    "stalled": lambda a: asyncio.run(stalled_sink(a.stalled_s)),
    "slow": lambda a: slow_sinks(),
}


def child_part(python, part, argv):
    """Runs one part in a child of `python`, from outside the checkout so that it imports its own
    installed quorvane; its result is its last line of output."""
    out = subprocess.run([python, os.path.abspath(__file__), "--part", part] + argv, stdout=subprocess.PIPE,
                         text=True, cwd="/", check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def print_part(part, r, a, show, earlier):
    """Prints one part's figures; `show(text)` prints a line for the build that measured them, and
    `earlier` holds that build's results of the parts before."""
    if part == "where" and r is not None:
        t_in, t_host, lag_in, lag_host = r
        show(f"where the chain runs: a steady chunk (1.6 s of audio) takes {t_in * 1000:.0f} ms on a thread of "
             f"this process, {t_host * 1000:.0f} ms in the model host (pipe included); the event loop's worst "
             f"lag meanwhile {lag_in * 1000:.1f} ms against {lag_host * 1000:.1f} ms")
    elif part == "idle":
        show(f"event loop alone on this machine: worst lag {r * 1000:.1f} ms over 10 s")
    elif part == "stream":
        show(f"utterances {r['utterances']} over {r['elapsed']:.0f} s")
        if not r["recorded"]:
            show("first speech frame against the start rule's instant: not recorded by this build")
        elif r["rule"]:
            d = r["rule"]
            others = ", ".join(f"{k} {v}" for k, v in sorted(r["by"].items()) if k != "rule") or "none"
            show(f"first speech frame against the start rule's instant (t_audio1 + r1 + margin, less the play "
                 f"time of the pictures buffered then): p50 {pct(d, 50) * 1000:+.0f} ms, min {min(d) * 1000:+.0f} ms, "
                 f"max {max(d) * 1000:+.0f} ms over {len(d)} started by the rule, {sum(x < 0 for x in d)} before "
                 f"it, {sum(x > 0.05 for x in d)} over +50 (target 0 to +50, none before); started otherwise: "
                 f"{others}")
            dec = r["decided"]
            late = [x - y for x, y in zip(d, dec)]
            show(f"  of which the decision's tick after the instant: p50 {pct(dec, 50) * 1000:+.0f} ms, max "
                 f"{max(dec) * 1000:+.0f} ms; the frame's way from the decision out of run(): p50 "
                 f"{pct(late, 50) * 1000:.1f} ms, max {max(late) * 1000:.1f} ms")
        else:
            show(f"first speech frame: no utterance started by the rule (started by: {r['by']})")
        floor = [25600 / 16000 + r0 for _, r0 in r["lat"]]
        over = [lat - fl for (lat, _), fl in zip(r["lat"], floor)]
        if over:
            show(f"first speech frame after the first push: median {np.median([x for x, _ in r['lat']]) * 1000:.0f} "
                 f"ms; over a floor that leaves out the rule's wait for the second chunk and its margin (the first "
                 f"chunk's speech at real time + its render, median {np.median(floor) * 1000:.0f} ms): p50 "
                 f"{pct(over, 50) * 1000:.0f} ms, max {max(over) * 1000:.0f} ms")
        show(f"pacing: {r['fps']:.2f} fps (target 20.0); repeated pictures after start {r['repeats']}, "
             f"sink ran dry {r['dry']} times (target 0, 0)")
        show(f"A/V offset (picture release - voice start): p5 {pct(r['offsets'], 5) * 1000:+.0f} ms, "
             f"p95 {pct(r['offsets'], 95) * 1000:+.0f} ms over {len(r['offsets'])} frames (target within +-50)")
        if r["barge"]:
            show(f"barge-in to resting frame: max {max(r['barge']) * 1000:.0f} ms, median "
                 f"{np.median(r['barge']) * 1000:.0f} ms over {len(r['barge'])} (target <= 100)")
        show(f"event loop: worst lag {r['lag'] * 1000:.1f} ms (target <= 10)")
        rss = r["rss"]
        first = rss.get("first")
        if first is not None:
            series = " ".join(f"{v:.0f}" for k, v in sorted((int(k), v) for k, v in rss.items() if k.isdigit()))
            show(f"memory: RSS {first:.1f} MB after the first minute, {rss['end']:.1f} MB at the end, growth "
                 f"{rss['end'] - first:+.1f} MB (target <= 5); by minute: {series}")
        else:
            show(f"memory: RSS {rss['end']:.1f} MB at the end (run shorter than a minute: no growth figure)")
    elif part == "whole":
        runs = [(f"{a.whole_push_s:g} s pushed at once", r["mem"])]
        if "stream" in earlier:
            runs.insert(0, ("real-time pushes", earlier["stream"]["mem"]))
        for label, (start, peak) in runs:
            show(f"peak memory, {label}: this process {start[0]:.0f} -> {peak[0]:.0f} MB ({peak[0] - start[0]:+.0f}), "
                 f"model host {start[1]:.0f} -> {peak[1]:.0f} MB ({peak[1] - start[1]:+.0f}) (target: a few hundred MB)")
        show(f"{a.whole_push_s:g} s pushed at once: first speech frame {r['first'] * 1000:.0f} ms after the push, "
             f"played in {r['elapsed']:.1f} s, {r['speech'] / r['elapsed']:.2f} speech fps (target 20.0)")
    elif part == "barge":
        show("barge-in during a push, interrupt() to the answer's first speech frame: "
             + ", ".join(f"{float(k):g} s push {v * 1000:.0f} ms" for k, v in r.items())
             + f"; difference {(r['60.0'] - r['5.0']) * 1000:+.0f} ms (target <= 600)")
    elif part == "shutdown":
        show(f"shutdown() with the host stopped ({'a call' if r['in_flight'] else 'no call'} in flight): took "
             f"{r['took'] * 1000:.0f} ms, event loop's worst lag {r['lag'] * 1000:.0f} ms (target < 1000), host "
             f"{'ended' if r['ended'] else 'STILL RUNNING'}")
    elif part == "stalled":
        (start, _), (peak, _) = r["mem"]
        whole = ""
        if "whole" in earlier:
            (w_start, _), (w_peak, _) = earlier["whole"]["mem"]
            whole = f" {w_peak - w_start:+.0f} MB"
        show(f"sink stopped 3 s into playout, watched {a.stalled_s:g} s: peak memory of this process {start:.0f} -> "
             f"{peak:.0f} MB ({peak - start:+.0f}), at most {r['held']} pictures held (target: at most 60, and within "
             f"54 MB of the whole reply's{whole})")
    elif part == "slow":
        quick, slow = r["0.0"], r["0.025"]
        for label, x in (("answering at once", quick), ("25 ms a read", slow)):
            show(f"sink {label}, a 4 s reply after 3 s at rest: first picture {x['first'] * 1000:.0f} ms after the "
                 f"push, {x['fps']:.2f} fps over {x['pictures']} pictures, A/V offset p5 "
                 f"{pct(x['offsets'], 5) * 1000:+.0f} ms p95 {pct(x['offsets'], 95) * 1000:+.0f} ms, "
                 f"{x['reads']:.1f} reads a second")
        show(f"slow sink against quick: first picture {(slow['first'] - quick['first']) * 1000:+.0f} ms (target "
             f"<= 500), pace {slow['fps'] / quick['fps']:.2f} of it (target >= 0.9)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=10.0, help="minutes of pushed speech and pauses")
    ap.add_argument("--utterance-s", type=float, default=6.0)
    ap.add_argument("--pause-s", type=float, default=2.0)
    ap.add_argument("--barge-every", type=int, default=4, help="every Nth utterance is cut by interrupt()")
    ap.add_argument("--no-compare", action="store_true", help="skip the in-process against host timing")
    ap.add_argument("--whole-push-s", type=float, default=300.0, help="seconds of speech pushed at once")
    ap.add_argument("--stalled-s", type=float, default=30.0, help="seconds a stalled sink is watched")
    ap.add_argument("--against", help="another interpreter (its own installed quorvane), measured side by side")
    ap.add_argument("--only", help="the parts to run, comma-separated: " + ", ".join(PARTS))
    ap.add_argument("--part", choices=sorted(PARTS), help=argparse.SUPPRESS)  # (a child's one part)
    a, _ = ap.parse_known_args()
    if a.part:
        print(json.dumps(PARTS[a.part](a)))
        return 0
    argv = sys.argv[1:]
    if a.against:
        # A child gets every option but this one.
        argv = [x for i, x in enumerate(argv) if not x.startswith("--against")
                and not (i and argv[i - 1] == "--against")]
        builds = [("this build", sys.executable), ("against", a.against)]
    else:
        builds = [("this build", None)]
    print(f"load average {os.getloadavg()[0]:.2f}, {os.cpu_count()} CPUs; {a.minutes:g} min of speech")
    if a.against:
        print(f"this build: {sys.executable}; against: {a.against}; each part in both, one after the other")
    results = {label: {} for label, _ in builds}
    parts = a.only.split(",") if a.only else list(PARTS)
    unknown = sorted(set(parts) - set(PARTS))
    if unknown:
        ap.error(f"--only: no part {', '.join(unknown)} (the parts: {', '.join(PARTS)})")
    for part in parts:
        for label, python in builds:
            r = PARTS[part](a) if python is None else child_part(python, part, argv)
            prefix = f"[{label}] " if a.against else ""
            print_part(part, r, a, lambda text: print(prefix + text, flush=True), results[label])
            results[label][part] = r


if __name__ == "__main__":
    sys.exit(main())
