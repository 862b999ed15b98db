// Adds the seconds of one code section of a BY group to its entry in the PERFORMANCE record.
#pragma once

#include "platform/supervisor.h"
#include "shell/context.h"

namespace qrv {

// Runs from its making to its end (an ending step included), less the time it was paused;
// without a PERFORMANCE record it reads no clock.
class SectionTimer {
 public:
  SectionTimer(const QrvContext* ctx, double PerformSpec::*entry)
      : perform_(ctx->perform), entry_(entry), start_(perform_ ? zdattim() : 0.0) {}
  SectionTimer(const SectionTimer&) = delete;
  SectionTimer& operator=(const SectionTimer&) = delete;
  ~SectionTimer() { pause(); }

  // Stops the clock (another section's time follows); resume() starts it again.
  void pause() {
    if (perform_ && running_) perform_->*entry_ += zdattim() - start_;
    running_ = false;
  }
  void resume() {
    if (perform_ && !running_) start_ = zdattim();
    running_ = true;
  }

 private:
  PerformSpec* perform_;
  double PerformSpec::*entry_;
  double start_;
  bool running_ = true;
};

}  // namespace qrv
