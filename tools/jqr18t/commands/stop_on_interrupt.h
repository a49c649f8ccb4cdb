// The conversions that Ctrl-C, SIGTERM and SIGHUP stop at once.
#pragma once

#include <cstddef>

#include "jqr18t.h"

namespace jqr::cli {

// A conversion object while it converts: an interrupt stops its run at once (jqrt_stop, at the
// run's next read however large its input, or as it waits for more of an input that grows).
// A stop that comes just before the run takes it is caught by the run's first progress report
// (stop_if_interrupted from the callback); a door checks interrupted() before it starts a run.
class StopOnInterrupt {
 public:
  explicit StopOnInterrupt(JqrtConversion* conversion);
  ~StopOnInterrupt();
  StopOnInterrupt(const StopOnInterrupt&) = delete;
  StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;

 private:
  size_t slot_;
};

// For a conversion's progress callback: stops the run when the user has interrupted.
void stop_if_interrupted(JqrtConversion* conversion);

// What a run came to as the user is told it: once the user has interrupted, a cancel (13:
// nothing put in place, the input kept), whatever the filter returned.  The filter turns the
// result of any run the stop reached into 13 itself; an interrupt that lands as a run ends
// with a failure of its own is the door's to answer.
int outcome_of_run(int code);

}  // namespace jqr::cli
