// The output stream of AsyncAvatar: the async iterator behind `run()`, and voice-first delivery
// to the application's audio sink (`sync_to`).
//
// With a sink, a frame's voice goes out at once and its picture is held until that voice starts
// playing: the host's publish path buffers voice while pictures go out the moment they are taken,
// so without the hold the mouth would lead the voice.
#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "avatar/bind/support.h"
#include "avatar/bind/output_parts.h"
#include "avatar/sync_release.h"
#include "pybridge/pyclass.h"

namespace quorvane::avatar::bind::out {

namespace {

constexpr const char* kNoSink =
    "sync_to() needs the LiveKit plugin's AvatarSession (after start()), an AvatarRunner, its "
    "AVSynchronizer, an rtc.AudioSource or a function returning the seconds of audio queued; got ";

// The attributes followed, in this order, from what was passed to the object that reports the
// seconds queued: a session leads to its runner, the runner to its synchroniser, that to its
// audio source.
constexpr const char* kSinkPath[] = {"_avatar_runner", "av_sync", "_audio_source"};

py::object queued_reader(py::object sink) {
  if (PyCallable_Check(sink.ptr()) && !has_attr(sink, "queued_duration")) return sink;
  py::object src = sink;
  for (const char* name : kSinkPath) {
    py::object nxt = getattr_or(src, name, py::none());
    if (!nxt.is_none()) src = nxt;
  }
  if (!has_attr(src, "queued_duration")) {
    pb::raise_new(PyExc_TypeError, py::make_tuple(std::string(kNoSink) + type_name(sink)));
  }
  // Read afresh at each call; the reader holds the object reached, not the one passed (in a form
  // the cycle collector can see: a sink may well lead back to the avatar).
  return global("functools").attr("partial")(py::module_::import("builtins").attr("getattr"), src, "queued_duration");
}

py::object run(py::object self) { return self.attr("_run_iter")(); }

void sync_to(py::object self, py::object sink) {
  if (sink.is_none()) {
    self.attr("_audio_queued") = py::none();
    return;
  }
  py::object reader = global("_queued_reader")(sink);
  self.attr("_audio_queued") = reader;
}

double release_of(py::handle pair) { return as_double(pair[py::int_(0)]); }

// Seconds of voice handed out in split frames so far, on this avatar: the sink has played this
// much less what it still holds.
double handed_of(py::handle self) { return as_double(getattr_or(self, "_sync_handed", py::float_(0.0))); }

constexpr const char* kTakenAsNothing = "it counts as 0 s queued, so pictures go out without waiting for their voice";

// How what is logged about a reader names it: `<class>.queued_duration` for a sink read by that
// attribute (the reader `_queued_reader` makes), the function itself for a function sink. The
// second value says which.
std::pair<std::string, bool> reader_name(py::handle reader) {
  py::object builtins = py::module_::import("builtins");
  if (is_instance(reader, global("functools").attr("partial")) &&
      py::object(reader.attr("func")).is(builtins.attr("getattr"))) {
    py::tuple args = reader.attr("args");
    if (args.size() == 2) return {type_name(args[0]) + ".queued_duration", true};
  }
  py::object qualname = getattr_or(reader, "__qualname__", py::none());
  return {"the sink function " + (qualname.is_none() ? type_name(reader) : std::string(py::str(qualname))), false};
}

// The sink's latest count of what it holds, taken at each split and while pictures are held at
// least once a frame period: so one odd count (a burst of seconds queued, reported once) holds no
// picture for longer than the period after it. `fresh` says the held picture now first in line
// has not yet been checked against it.
//
// A count is a read of the sink, except for a sink that is slow to read: each read blocks the
// event loop, and with it the playout clock and the producer, so such a sink is read at most once
// a frame period and estimated in between (`SinkReads`). The state follows the reader: a new
// `sync_to()` is measured afresh.
struct SinkCount {
  explicit SinkCount(double period_s) : period(period_s), reads(period_s) {}

  double period;  // seconds between counts, at most, while pictures are held
  double at = -std::numeric_limits<double>::infinity();
  double handed = 0.0;  // voice handed out, and of it not yet played, at `at`
  double queued = 0.0;
  bool fresh = false;
  SinkReads reads;
  pb::Held reader = py::none();  // the reader `reads` and `warned` are about
  bool warned = false;           // a read of it gave no finite number, and that was logged

  void take(py::handle self) {
    py::object current = self.attr("_audio_queued");
    if (!current.is(reader)) {
      reader = current;
      reads = SinkReads(period);
      warned = false;
    }
    handed = handed_of(self);
    const double now = monotonic();
    const std::int64_t interrupts = interrupts_of(self);
    fresh = true;
    if (!reads.read_due(now, interrupts)) {
      queued = reads.estimate(now, handed);
      at = now;
      return;
    }
    queued = current.is_none() ? 0.0 : read(current);
    at = monotonic();
    if (reads.reading(at, at - now, queued, handed, interrupts)) {
      log_warning(
          "quorvane: the audio sink is slow to read: %s took %.1f ms, more than a fifth of a frame period; it is "
          "read at most once a frame period from now on, and estimated in between",
          reader_name(current).first, (at - now) * 1000.0);
    }
  }

  // The sink's seconds queued, by one read of it. A read that gives no finite number (an error, a
  // value float() refuses, NaN, an infinity) counts as nothing queued; the first of a reader is
  // logged, so a sink that is never synced says why.
  double read(py::handle rd) {
    py::object got;
    try {
      got = rd();
    } catch (...) {
      py::object e = caught_exception();
      if (!is_exception(e)) pb::raise_instance(e);
      if (!warned) {
        warned = true;
        log_warning("quorvane: reading %s failed (%s: %s): %s", reader_name(rd).first, type_name(e), e,
                    kTakenAsNothing);
      }
      return 0.0;
    }
    std::optional<double> raw;
    try {
      raw = as_double(got);
    } catch (...) {
      py::object e = caught_exception();
      if (!is_exception(e)) pb::raise_instance(e);
    }
    if (raw && std::isfinite(*raw)) return queued_seconds(*raw);
    if (!warned) {
      warned = true;
      const auto [name, attribute] = reader_name(rd);
      if (attribute && PyCallable_Check(got.ptr())) {
        log_warning("quorvane: %s is a method, not a number: make it a property (it gave %r); until then %s", name,
                    got, kTakenAsNothing);
      } else {
        log_warning("quorvane: %s gave %r, not a finite number of seconds: %s", name, got, kTakenAsNothing);
      }
    }
    return 0.0;
  }
};

// Whether the oldest held picture may go out. Held entries are (release, picture, start), `start`
// being where the picture's voice begins in the voice handed out. Before its release time it goes
// out once a later count of the sink shows its voice starting (within the lead): the sink is
// counted again once the last count is a frame period old. At its release time, while a sink is
// set, the sink confirms that its voice has started, unless the stream has `ending` (it then goes
// out at that time, as ever); a sink that stopped playing keeps the picture held, its release
// moved on, and the voice it then has to catch up on plays before the picture shows.
bool head_due(py::handle self, py::handle pend, SinkCount& count, bool ending) {
  if (py::len(pend) == 0) return false;
  py::object pair = pend[py::int_(0)];
  const double now = monotonic();
  const bool due = release_of(pair) <= now;
  if (py::len(pair) < 3 || py::object(self.attr("_audio_queued")).is_none()) return due;
  if (due && ending) return true;
  const double lead_s = as_double(global("_SYNC_LEAD_S"));
  const double start_s = as_double(pair[py::int_(2)]);
  if (!due) {
    if (now >= count.at + count.period) count.take(self);
    if (!count.fresh) return false;
    count.fresh = false;
    return voice_starting(start_s, count.handed, count.queued, lead_s);
  }
  count.take(self);
  count.fresh = false;
  const double release = held_release(count.at, start_s, count.handed, count.queued, lead_s);
  if (release <= count.at) return true;
  pend[py::int_(0)] = py::make_tuple(py::float_(release), pair[py::int_(1)], pair[py::int_(2)]);
  return false;
}

// How long a reader may wait before the oldest held picture is to be looked at again: until its
// release time, and, while a sink is set, no longer than until the sink's count is a frame period
// old, or not at all when that picture has a count to be checked against.
py::object hold_wait(py::handle self, py::handle pend, const SinkCount& count) {
  if (py::len(pend) == 0) return py::none();
  py::object head = pend[py::int_(0)];
  const double now = monotonic();
  double wait_s = hold_timeout(release_of(head), now);
  if (py::len(head) >= 3 && !py::object(self.attr("_audio_queued")).is_none()) {
    wait_s = count.fresh ? 0.0 : std::min(wait_s, hold_timeout(count.at + count.period, now));
  }
  return py::float_(wait_s);
}

// Puts `item` back at the head of the asyncio queue `q`, before what stands behind it. Never
// waits; the queue has room, `item` having just been taken off it.
void put_back_first(py::handle q, py::handle item) {
  py::list rest;
  keep_in_queue(q, [&](py::handle it) {
    rest.append(it);
    return false;
  });
  q.attr("put_nowait")(item);
  for (py::handle it : rest) q.attr("put_nowait")(it);
}

// A part split from a resting frame is marked as resting too: the mark is how a consumer tells
// the avatar at rest from speech, and the split parts are new records without it.
py::object keep_resting_mark(py::handle frame, py::object part) {
  if (truthy(getattr_or(frame, "_qv_resting", py::bool_(false)))) part.attr("_qv_resting") = true;
  return part;
}

// Whether `item` is a frame with both a picture and voice while a sink is set: such a frame goes
// out in two parts.
bool splits(py::handle self, py::handle item) {
  if (py::object(self.attr("_audio_queued")).is_none()) return false;
  if (!is_instance(item, global("VideoFrame"))) return false;
  return !py::object(item.attr("bgr_image")).is_none() && !py::object(item.attr("audio_chunk")).is_none();
}

// The future that the end of the current run completes (`_run_over`), made by the run's first
// iteration: every iteration of that run waits on it beside its reads, so a teardown wakes them
// all, whatever has become of the end marker by then.
py::object run_over(py::handle self) {
  py::object loop = aio("get_running_loop")();
  py::object over = getattr_or(self, "_run_over", py::none());
  if (over.is_none() || truthy(over.attr("done")()) || !py::object(over.attr("get_loop")()).is(loop)) {
    over = loop.attr("create_future")();
    self.attr("_run_over") = over;
  }
  return over;
}

pb::AsyncGenerator run_iter(py::object self) {
  co_await pb::awaited([&] { return self.attr("_ensure_running")(); });
  // This iteration belongs to the run now current (each run has a stop event of its own). Once a
  // teardown of that run has begun it takes nothing more, not even what a later run puts in the
  // shared queue and hold, and it ends at its next step however long its consumer took over a
  // frame.
  pb::Held run_ev = self.attr("_stop_event");
  pb::Held over = run_over(self);
  auto ended = [&] {
    return truthy(over.attr("done")()) || event_is_set(run_ev) || !truthy(self.attr("_running")) ||
           !py::object(self.attr("_stop_event")).is(run_ev);
  };
  pb::Held pend = self.attr("_sync_pend");
  SinkCount count(
      as_double(owned(PyNumber_TrueDivide(py::float_(1.0).ptr(), py::object(self.attr("_engine_fps")).ptr()))));
  pb::Held cancelled;
  try {
    for (;;) {
      if (ended()) co_return;
      pb::Held item;
      bool got = true;
      // Every read takes its item in this task, in the step it resumes in: a barge-in in between
      // then finds the item still queued and drops it, and a read that times out leaves the
      // queue as it was.
      if (py::object(self.attr("_audio_queued")).is_none() && py::len(pend) == 0) {
        try {
          item = co_await pb::awaited([&] { return within(self.attr("_out_queue").attr("get")(), py::none(), over); });
        } catch (py::error_already_set& e) {
          if (!is_aio(e, "TimeoutError")) throw;
          got = false;
        }
      } else {
        py::object timeout = hold_wait(self, pend, count);
        if (truthy(self.attr("_running")) &&
            static_cast<std::int64_t>(py::len(pend)) >= as_int(global("_SYNC_HOLD_FRAMES"))) {
          // The hold is full: nothing more is read until its oldest picture goes out, so the
          // output queue fills and the producer waits for a sink that has stopped playing. A
          // barge-in or a teardown wakes this wait.
          pb::Held waiter = aio("get_running_loop")().attr("create_future")();
          self.attr("_sync_wake") = waiter;
          try {
            co_await pb::awaited([&] { return within(waiter, timeout, over); });
          } catch (py::error_already_set& e) {
            if (!is_aio(e, "TimeoutError")) throw;
          }
          self.attr("_sync_wake") = py::none();
          got = false;
        } else {
          try {
            item = co_await pb::awaited([&] { return within(self.attr("_out_queue").attr("get")(), timeout, over); });
          } catch (py::error_already_set& e) {
            if (!is_aio(e, "TimeoutError")) throw;
            got = false;
          }
        }
      }
      if (ended()) {
        // Taken in the step the run ended in, or from a later run: it stays for its own reader.
        if (got) put_back_first(self.attr("_out_queue"), item);
        co_return;
      }
      while (head_due(self, pend, count, false)) {
        py::object pair = pend.attr("popleft")();
        count.fresh = true;  // the next in line has not been checked against it
        co_yield py::object(pair[py::int_(1)]);
        if (ended()) co_return;
      }
      if (!got) continue;

      if (item.is(global("_STREAM_END"))) {
        // The marker stays for every other reader of this ended stream, and for later ones until
        // the next start empties the queue: none of them waits for items that will never come.
        put_back_first(self.attr("_out_queue"), item);
        // Held pictures go out at their times while the run lasts, or earlier once the sink shows
        // their voice starting; its teardown drops them.
        while (py::len(pend) > 0) {
          py::object wait_s = hold_wait(self, pend, count);
          try {
            co_await pb::awaited([&] { return within(aio("sleep")(wait_s), py::none(), over); });
          } catch (py::error_already_set& e) {
            if (!is_aio(e, "TimeoutError")) throw;
          }
          if (ended()) break;
          if (!head_due(self, pend, count, true)) continue;
          py::object pair = pend.attr("popleft")();
          count.fresh = true;
          co_yield py::object(pair[py::int_(1)]);
          if (ended()) break;
        }
        co_return;
      }
      if (PyExceptionInstance_Check(item.ptr())) pb::raise_instance(item);

      if (splits(self, item)) {
        py::object ac = item.attr("audio_chunk");
        py::object replace = global("dataclasses").attr("replace");
        const std::int64_t interrupts = interrupts_of(self);
        co_yield keep_resting_mark(item, replace(item, py::arg("bgr_image") = py::none()));
        // A barge-in while the consumer held the voice drops the picture with its utterance, and
        // a teardown drops it with its run.
        if (ended()) co_return;
        if (interrupts_of(self) != interrupts) continue;
        py::object size = ac.attr("data").attr("size");
        py::object rate = owned(PyNumber_Float(py::object(ac.attr("sample_rate")).ptr()));
        py::object dur_obj = owned(PyNumber_TrueDivide(size.ptr(), rate.ptr()));
        const double dur = as_double(dur_obj);
        py::object picture =
            keep_resting_mark(item, replace(item, py::arg("audio_chunk") = py::none(), py::arg("end_of_speech") = false));
        // The sink has this frame's voice now: the count taken is the sink's latest, and the
        // pictures held before this one are checked against it (this one's release comes from it).
        const double handed_s = handed_of(self);
        self.attr("_sync_handed") = handed_s + dur;
        count.take(self);
        const double release = picture_release(count.at, count.queued, dur, as_double(global("_SYNC_LEAD_S")));
        pend.attr("append")(py::make_tuple(py::float_(release), picture, py::float_(handed_s)));
        count.fresh = py::len(pend) > 1;
        continue;
      }
      co_yield item;
    }
  } catch (py::error_already_set& e) {
    if (!is_aio(e, "CancelledError")) throw;
    cancelled = e.value();
  }
  // Only a cancellation of the consumer gets here: the producer of its run is stopped before the
  // cancellation goes on (a run already ended, and any later one, are not this consumer's to
  // stop); an error of stop() goes on in its place, with the cancellation as its context.
  if (ended()) pb::raise_instance(cancelled);
  py::object stop_error;
  try {
    co_await pb::awaited([&] { return self.attr("stop")(); });
  } catch (...) {
    stop_error = caught_exception();
  }
  if (stop_error) {
    py::object ctx = py::reinterpret_steal<py::object>(PyException_GetContext(stop_error.ptr()));
    if (!ctx && !stop_error.is(cancelled)) PyException_SetContext(stop_error.ptr(), cancelled.inc_ref().ptr());
    pb::raise_instance(stop_error);
  }
  pb::raise_instance(cancelled);
}

}  // namespace

void register_stream(py::module_& m, py::object cls) {
  m.def("_queued_reader", &queued_reader, py::arg("sink"),
        "The reader of seconds of audio queued in `sink` and not yet played, or TypeError.");
  pb::def_method(cls, "run", &run);
  pb::def_method(cls, "_run_iter", &run_iter);
  pb::def_method(cls, "sync_to", &sync_to, py::arg("sink"));
}

}  // namespace quorvane::avatar::bind::out
