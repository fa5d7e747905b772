#include "avatar/sync_release.h"

#include <algorithm>
#include <cmath>

#include "avatar/playout_rule.h"

namespace quorvane::avatar {

double queued_seconds(double raw) {
  if (!std::isfinite(raw)) return 0.0;
  return py_max(raw, 0.0);
}

double picture_release(double now, double queued_s, double voice_s, double lead_s) {
  return now + py_max(queued_s - voice_s, 0.0) - lead_s;
}

double hold_timeout(double release, double now) { return py_max(release - now, 0.0); }

bool voice_starting(double start_s, double handed_s, double queued_s, double lead_s) {
  return start_s - (handed_s - queued_s) <= lead_s;
}

double held_release(double now, double start_s, double handed_s, double queued_s, double lead_s) {
  if (voice_starting(start_s, handed_s, queued_s, lead_s)) return now;
  const double until_voice = start_s - (handed_s - queued_s);
  return now + std::min(until_voice - lead_s, lead_s);
}

bool slow_read(double read_s, double period_s) { return read_s > period_s / 5.0; }

double estimated_queued(double queued_s, double elapsed_s, double handed_s) {
  return py_max(queued_s - elapsed_s, 0.0) + handed_s;
}

bool SinkReads::read_due(double now, std::int64_t interrupts) const {
  if (!slow_ || !read_) return true;
  return interrupts != interrupts_ || now >= read_at_ + period_s_;
}

bool SinkReads::reading(double at, double read_s, double queued_s, double handed_s, std::int64_t interrupts) {
  const bool first_slow = !slow_ && slow_read(read_s, period_s_);
  slow_ = slow_ || first_slow;
  read_ = true;
  read_at_ = at;
  interrupts_ = interrupts;
  at_ = at;
  queued_ = queued_s;
  handed_ = handed_s;
  return first_slow;
}

double SinkReads::estimate(double now, double handed_s) {
  queued_ = estimated_queued(queued_, py_max(now - at_, 0.0), handed_s - handed_);
  at_ = now;
  handed_ = handed_s;
  return queued_;
}

}  // namespace quorvane::avatar
