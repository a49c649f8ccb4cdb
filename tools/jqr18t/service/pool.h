// The conversion slots: a fixed number of conversion objects, each used by one job at a time,
// and a bounded queue of jobs waiting for one.  The pool has no threads of its own: a job runs
// on the thread that submits it when a slot is free, so that a request that finds one is
// converted where its body was read, with no hand-over between threads; a job that had to wait
// is handed, with the slot that came free, to where it was submitted from.  A job has a
// deadline: one still waiting at it is answered without running, and one running past it is
// stopped at once with jqrt_stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "jqr18t.h"
#include "service/reply.h"

namespace jqr::service {

using Clock = std::chrono::steady_clock;

// What a job's work is handed: the slot's conversion object, and the flag that says the job
// has been stopped (its time ran out, or the service stops at once).  Work that does more than
// one conversion call looks at the flag before each step: a jqrt_stop that lands before a
// run begins does nothing.
struct Worker {
  JqrtConversion* conversion;
  const std::atomic<bool>& stopped;
};

struct Job {
  // The work, run with a slot.
  std::function<Reply(const Worker&)> work;
  // Takes the answer, exactly once, on whichever thread has it: the work's, or the
  // watchdog's for a job whose deadline came while it waited.
  std::function<void(Reply)> done;
  // Runs `run` later where the job was submitted from (its connection's strand): how a job
  // that waited gets the slot that came free.
  std::function<void(std::function<void()> run)> resume;
  Clock::time_point deadline;
};

class ConversionPool {
 public:
  // Makes `slots` conversion objects (fewer when they cannot be had; see size()).
  ConversionPool(unsigned slots, size_t queue_limit);
  ~ConversionPool();
  ConversionPool(const ConversionPool&) = delete;
  ConversionPool& operator=(const ConversionPool&) = delete;

  size_t size() const { return slots_.size(); }

  // Every slot is busy and the queue is full: a job submitted now would be handed back.
  bool full() const;
  // Runs the job here and now when a slot is free, queues it when none is, or hands it back
  // when the queue is full too.
  std::unique_ptr<Job> submit(std::unique_ptr<Job> job);

  struct Occupancy {
    size_t busy = 0;
    size_t queued = 0;
  };
  Occupancy occupancy() const;

  // Stops what runs and answers what waits, as at a deadline: for a stop that cannot wait.
  void cancel_all();
  // Once nothing runs or waits: ends the watchdog.
  void stop();

 private:
  struct Slot {
    JqrtConversion* conversion = nullptr;
    Job* running = nullptr;            // the job holding this slot, from its start to its end
    std::atomic<bool> stopped{false};  // the job holding this slot has been stopped
  };

  // With the lock held: a free slot, or nullptr.
  Slot* free_slot();
  void run(Slot& slot, Job& job);
  void watch();
  void expire_queued(Clock::time_point now, std::vector<std::unique_ptr<Job>>& expired);
  Clock::time_point stop_overdue(Clock::time_point now);

  const size_t queue_limit_;
  mutable std::mutex mutex_;
  std::condition_variable watched_;  // a deadline to watch changed, or the pool stops
  std::deque<std::unique_ptr<Job>> queue_;
  std::vector<std::unique_ptr<Slot>> slots_;
  size_t busy_ = 0;
  bool stopping_ = false;
  bool cancelling_ = false;
  // When the watchdog wakes next.  Deadlines come in the order jobs are submitted, so it is
  // told of a new one only when it sleeps without one.
  Clock::time_point next_wake_ = Clock::time_point::max();
  std::thread watchdog_;
};

// The answer to a job that ran past its deadline.
Reply timed_out_reply();
// The answer to a job the service's stop cancelled: it may be sent again, elsewhere.
Reply stopped_reply();

}  // namespace jqr::service
