// The worker pool.  One lock guards the queue and what each worker runs; conversions run
// outside it.  A stop reaches a conversion only while its job is marked running on the slot.
// jqrt_stop on an object that is between two of a job's calls does nothing, so the watchdog
// sends it again to every stopped job that still runs, and the job's work looks at the slot's
// flag before each call.
#include "service/pool.h"

#include "service/problems.h"

namespace jqr::service {

namespace {

// How often a stopped job that still runs is sent the stop again.
constexpr auto kStopRepeat = std::chrono::milliseconds(50);

}  // namespace

Reply timed_out_reply() {
  Problem p(504, "urn:jqr18t:problem:timeout",
            "the conversion ran past the service's time limit and was cancelled; nothing of it "
            "was kept");
  p.title = "The conversion took too long";
  return problem_reply(p);
}

ConversionPool::ConversionPool(unsigned workers, size_t queue_limit) : queue_limit_(queue_limit) {
  for (unsigned i = 0; i < workers; ++i) {
    auto slot = std::make_unique<Slot>();
    slot->conversion = jqrt_create();
    if (slot->conversion == nullptr) break;
    slots_.push_back(std::move(slot));
  }
  for (auto& slot : slots_) slot->thread = std::thread([this, s = slot.get()] { work(*s); });
  watchdog_ = std::thread([this] { watch(); });
}

ConversionPool::~ConversionPool() {
  stop();
  for (auto& slot : slots_) jqrt_free(slot->conversion);
}

std::unique_ptr<Job> ConversionPool::submit(std::unique_ptr<Job> job) {
  bool wake_watchdog = false;
  {
    std::lock_guard lock(mutex_);
    const bool idle_worker = busy_ + queue_.size() < slots_.size();
    if (stopping_ || (!idle_worker && queue_.size() >= queue_limit_)) return job;
    wake_watchdog = job->deadline < next_wake_;
    queue_.push_back(std::move(job));
  }
  queued_.notify_one();
  if (wake_watchdog) watched_.notify_one();
  return nullptr;
}

bool ConversionPool::full() const {
  std::lock_guard lock(mutex_);
  return stopping_ || (busy_ + queue_.size() >= slots_.size() && queue_.size() >= queue_limit_);
}

ConversionPool::Load ConversionPool::load() const {
  std::lock_guard lock(mutex_);
  return {.busy = busy_, .queued = queue_.size()};
}

void ConversionPool::work(Slot& slot) {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      slot.running = job.get();
      slot.stopped = cancelling_;
    }
    run_job(slot, std::move(job));
  }
}

void ConversionPool::run_job(Slot& slot, std::unique_ptr<Job> job) {
  Reply reply = job->work(Worker{.conversion = slot.conversion, .stopped = slot.stopped});
  job->work = nullptr;  // with it go the request's files, before the answer leaves
  bool stopped = false;
  bool stopped_last = false;
  {
    std::lock_guard lock(mutex_);
    slot.running = nullptr;
    stopped = slot.stopped.exchange(false);
    --busy_;
    stopped_last = stopping_ && busy_ == 0 && queue_.empty();
  }
  if (stopped_last) watched_.notify_one();
  if (stopped) reply = timed_out_reply();
  job->done(std::move(reply));
}

void ConversionPool::expire_queued(Clock::time_point now,
                                   std::vector<std::unique_ptr<Job>>& expired) {
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (cancelling_ || (*it)->deadline <= now) {
      expired.push_back(std::move(*it));
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
}

// Stops every running job past its deadline, and again every job stopped before that still
// runs; returns when to wake next.
Clock::time_point ConversionPool::stop_overdue(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  for (auto& slot : slots_) {
    if (slot->running == nullptr) continue;
    if (slot->stopped || cancelling_ || slot->running->deadline <= now) {
      slot->stopped = true;
      jqrt_stop(slot->conversion);
      next = std::min(next, now + kStopRepeat);
    } else {
      next = std::min(next, slot->running->deadline);
    }
  }
  for (const auto& job : queue_) next = std::min(next, job->deadline);
  return next;
}

void ConversionPool::watch() {
  std::unique_lock lock(mutex_);
  while (!(stopping_ && queue_.empty() && busy_ == 0)) {
    std::vector<std::unique_ptr<Job>> expired;
    const Clock::time_point now = Clock::now();
    expire_queued(now, expired);
    const Clock::time_point next = stop_overdue(now);
    if (!expired.empty()) {
      lock.unlock();
      for (auto& job : expired) {
        job->work = nullptr;
        job->done(timed_out_reply());
      }
      lock.lock();
      continue;
    }
    next_wake_ = next;
    if (next == Clock::time_point::max()) {
      watched_.wait(lock);
    } else {
      watched_.wait_until(lock, next);
    }
    next_wake_ = Clock::time_point::min();  // awake: it looks at every job before it sleeps
  }
}

void ConversionPool::cancel_all() {
  {
    std::lock_guard lock(mutex_);
    cancelling_ = true;
  }
  watched_.notify_all();
}

void ConversionPool::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !watchdog_.joinable()) return;
    stopping_ = true;
  }
  queued_.notify_all();
  watched_.notify_all();
  for (auto& slot : slots_) {
    if (slot->thread.joinable()) slot->thread.join();
  }
  watched_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

}  // namespace jqr::service
