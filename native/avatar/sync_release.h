// The arithmetic of voice-first delivery: a frame's voice goes to the application's audio sink at
// once, its picture is held until that voice starts playing out of the sink. The sink reports how
// many seconds of audio it holds and has not yet played; the frame's own voice is the last part of
// that, so its playback begins once the rest has played.
//
// Pure functions on seconds of one monotonic clock, evaluated in the order Python evaluates the
// same formulas on floats, and `SinkReads`, which decides when the sink is read and estimates it
// in between for a sink that is slow to read.
#pragma once

#include <cstdint>

namespace quorvane::avatar {

/// The sink's report as a usable amount: `raw` when it is finite and positive, 0.0 for a negative
/// report, and 0.0 for NaN or an infinity, which would hold pictures back for ever.
double queued_seconds(double raw);

/// When a picture may go out: `now + max(queued_s - voice_s, 0.0) - lead_s`, where `queued_s` is
/// the sink's report taken just after the picture's own `voice_s` seconds of voice were handed to
/// it, and `lead_s` lets the picture go slightly early.
double picture_release(double now, double queued_s, double voice_s, double lead_s);

/// Seconds to wait from `now` until `release`, never negative.
double hold_timeout(double release, double now);

/// Whether a held picture's voice starts within `lead_s` by one count of the sink: it starts
/// `start_s` seconds into the voice handed to the sink, of which `handed_s` seconds were out when
/// the sink said `queued_s` of them had not yet played, so it starts `start_s - (handed_s -
/// queued_s)` seconds after that count.
bool voice_starting(double start_s, double handed_s, double queued_s, double lead_s);

/// A held picture's release time re-read from the sink once its first one has come, the sink
/// counting as in `voice_starting`. When its voice starts within one lead it goes out (`now`).
/// Otherwise the result is the time to look again: its start less `lead_s` if the sink plays on,
/// but no later than one lead from now, so that a sink that stopped playing keeps the picture
/// held, and one that plays again releases it at most one lead early, as ever, and never after
/// its voice has started.
double held_release(double now, double start_s, double handed_s, double queued_s, double lead_s);

/// Whether a read of the sink that took `read_s` seconds is slow for a stream of `period_s`
/// seconds a frame: longer than a fifth of the period. A sink that answers that slowly blocks the
/// event loop, and with it the playout clock and the producer, for every read.
bool slow_read(double read_s, double period_s);

/// What a sink that plays in real time holds now, from the last figure of it: `queued_s` seconds
/// `elapsed_s` seconds ago, less what it has played since (it plays no more than it held), plus the
/// `handed_s` seconds of voice handed to it since, which came in after it had played that much.
/// So the figure is exact when it is brought up to date at every hand-out.
double estimated_queued(double queued_s, double elapsed_s, double handed_s);

/// When the audio sink is read, and what it is taken to hold between reads. A sink that answers
/// quickly is read at every count. Once a read takes longer than a fifth of a frame period
/// (`slow_read`), the sink is read at most once a frame period (and at once after a barge-in,
/// which the application's sink is cleared for), and between readings its figure is estimated
/// from the latest one (`estimated_queued`), as if it played in real time.
///
/// Plain state of one reader of the stream; not thread-safe. Times are seconds of one monotonic
/// clock; `handed_s` is always the voice handed to the sink so far, in seconds.
class SinkReads {
 public:
  explicit SinkReads(double period_s) : period_s_(period_s) {}

  /// Whether the sink must be read at `now` for a count: always while it answers quickly; once it
  /// is slow, when its last reading is a frame period old or a barge-in (`interrupts` changed)
  /// came since it.
  bool read_due(double now, std::int64_t interrupts) const;

  /// Records a reading: `queued_s` (already made usable), taken by `at`, by a read that took
  /// `read_s`, with `handed_s` handed out by then and `interrupts` barge-ins so far. Returns true
  /// for the read that first shows the sink slow (it is slow from then on).
  bool reading(double at, double read_s, double queued_s, double handed_s, std::int64_t interrupts);

  /// The estimated figure at `now`, with `handed_s` handed out by then; it becomes the latest
  /// figure that later estimates start from.
  double estimate(double now, double handed_s);

  /// Whether a read has shown the sink slow.
  bool slow() const { return slow_; }

 private:
  double period_s_;
  bool slow_ = false;
  bool read_ = false;  // a reading has been taken
  double read_at_ = 0.0;
  std::int64_t interrupts_ = 0;
  double at_ = 0.0;  // the latest figure: `queued_` at `at_`, with `handed_` handed out by then
  double queued_ = 0.0;
  double handed_ = 0.0;
};

}  // namespace quorvane::avatar
