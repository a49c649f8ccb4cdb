// The conversion slots.  One lock guards the queue and what each slot runs; conversions run
// outside it.  A stop reaches a conversion only while its job holds the slot.  jqrt_stop on
// an object that is between two of a job's calls does nothing, so the watchdog sends it again
// to every stopped job that still runs, and the job's work looks at the slot's flag before
// each call.
#include "service/pool.h"

#include "service/problems.h"

namespace jqr::service {

namespace {

// How often a stopped job that still runs is sent the stop again.
constexpr auto kStopRepeat = std::chrono::milliseconds(50);

}  // namespace

Reply timed_out_reply() {
  return problem_reply(Problem("timeout",
                               "the conversion ran past the service's time limit and was "
                               "cancelled; nothing of it was kept"));
}

Reply stopped_reply() {
  Reply reply = problem_reply(Problem("stopped",
                                      "the service stopped before the conversion ended; nothing "
                                      "of it was kept"));
  reply.headers.emplace_back("Retry-After", "1");
  return reply;
}

ConversionPool::ConversionPool(unsigned slots, size_t queue_limit) : queue_limit_(queue_limit) {
  for (unsigned i = 0; i < slots; ++i) {
    auto slot = std::make_unique<Slot>();
    slot->conversion = jqrt_create();
    if (slot->conversion == nullptr) break;
    slots_.push_back(std::move(slot));
  }
  watchdog_ = std::thread([this] { watch(); });
}

ConversionPool::~ConversionPool() {
  stop();
  for (auto& slot : slots_) jqrt_free(slot->conversion);
}

ConversionPool::Slot* ConversionPool::free_slot() {
  if (busy_ >= slots_.size()) return nullptr;
  for (auto& slot : slots_) {
    if (slot->running == nullptr) return slot.get();
  }
  return nullptr;
}

std::unique_ptr<Job> ConversionPool::submit(std::unique_ptr<Job> job) {
  Slot* slot = nullptr;
  bool wake_watchdog = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return job;
    slot = free_slot();
    if (slot == nullptr && queue_.size() >= queue_limit_) return job;
    wake_watchdog = job->deadline < next_wake_;
    if (slot == nullptr) {
      queue_.push_back(std::move(job));
    } else {
      ++busy_;
      slot->running = job.get();
      slot->stopped = cancelling_;
    }
  }
  if (wake_watchdog) watched_.notify_one();
  if (slot != nullptr) run(*slot, *job);
  return nullptr;
}

bool ConversionPool::full() const {
  std::lock_guard lock(mutex_);
  return stopping_ || (busy_ >= slots_.size() && queue_.size() >= queue_limit_);
}

ConversionPool::Occupancy ConversionPool::occupancy() const {
  std::lock_guard lock(mutex_);
  return {.busy = busy_, .queued = queue_.size()};
}

// The slot goes on to the job that has waited longest, which is resumed where it came from.
void ConversionPool::run(Slot& slot, Job& job) {
  Reply reply = job.work(Worker{.conversion = slot.conversion, .stopped = slot.stopped});
  job.work = nullptr;  // with it go the request's files, before the answer leaves
  bool stopped = false;
  bool cancelled = false;
  bool stopped_last = false;
  std::shared_ptr<Job> next;
  {
    std::lock_guard lock(mutex_);
    stopped = slot.stopped.exchange(false);
    cancelled = cancelling_;
    if (queue_.empty()) {
      slot.running = nullptr;
      --busy_;
    } else {
      next = std::move(queue_.front());
      queue_.pop_front();
      slot.running = next.get();
      slot.stopped = cancelling_;
    }
    stopped_last = stopping_ && busy_ == 0 && queue_.empty();
  }
  if (stopped_last) watched_.notify_one();
  if (next) next->resume([this, &slot, next] { run(slot, *next); });
  if (stopped) reply = cancelled ? stopped_reply() : timed_out_reply();
  job.done(std::move(reply));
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
      const bool cancelled = cancelling_;
      lock.unlock();
      for (auto& job : expired) {
        job->work = nullptr;
        job->done(cancelled ? stopped_reply() : timed_out_reply());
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
  watched_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

}  // namespace jqr::service
