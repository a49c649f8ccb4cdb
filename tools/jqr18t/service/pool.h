// The workers: a fixed number of threads, each with a conversion object of its own, taking
// jobs from a bounded queue.  A job has a deadline: one still waiting at it is answered
// without running, and one running past it is stopped at once with jqrt_stop.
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

// What a job's work is handed: the worker's conversion object, and the flag that says the job
// has been stopped (its time ran out, or the service stops at once).  Work that does more than
// one conversion call looks at the flag before each step: a jqrt_stop that lands before a
// run begins does nothing.
struct Worker {
  JqrtConversion* conversion;
  const std::atomic<bool>& stopped;
};

struct Job {
  // The work, run on a worker.
  std::function<Reply(const Worker&)> work;
  // Takes the answer, exactly once, on whichever thread has it: the work's, or the
  // watchdog's for a job whose deadline came while it waited.
  std::function<void(Reply)> done;
  Clock::time_point deadline;
};

class ConversionPool {
 public:
  // Starts `workers` threads (fewer when conversion objects cannot be had; see size()).
  ConversionPool(unsigned workers, size_t queue_limit);
  ~ConversionPool();
  ConversionPool(const ConversionPool&) = delete;
  ConversionPool& operator=(const ConversionPool&) = delete;

  size_t size() const { return slots_.size(); }

  // Every worker is busy and the queue is full: a job submitted now would be handed back.
  bool full() const;
  // Queues the job, or hands it back when every worker is busy and the queue is full.
  std::unique_ptr<Job> submit(std::unique_ptr<Job> job);

  struct Load {
    size_t busy = 0;
    size_t queued = 0;
  };
  Load load() const;

  // Stops what runs and answers what waits, as at a deadline: for a stop that cannot wait.
  void cancel_all();
  // Lets what is queued run, then ends the threads.
  void stop();

 private:
  struct Slot {
    JqrtConversion* conversion = nullptr;
    Job* running = nullptr;            // the job on this worker, while its work runs
    std::atomic<bool> stopped{false};  // the job on this worker has been stopped
    std::thread thread;
  };

  void work(Slot& slot);
  void run_job(Slot& slot, std::unique_ptr<Job> job);
  void watch();
  void expire_queued(Clock::time_point now, std::vector<std::unique_ptr<Job>>& expired);
  Clock::time_point stop_overdue(Clock::time_point now);

  const size_t queue_limit_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;   // a job was queued, or the pool stops
  std::condition_variable watched_;  // a deadline to watch changed, or the pool stops
  std::deque<std::unique_ptr<Job>> queue_;
  std::vector<std::unique_ptr<Slot>> slots_;
  size_t busy_ = 0;
  bool stopping_ = false;
  bool cancelling_ = false;
  // When the watchdog wakes next.  Deadlines come in the order jobs are queued, so it is told
  // of a new one only when it sleeps without one.
  Clock::time_point next_wake_ = Clock::time_point::max();
  std::thread watchdog_;
};

// The answer to a job that ran past its deadline.
Reply timed_out_reply();

}  // namespace jqr::service
