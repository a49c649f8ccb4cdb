// The batch command: a pool of worker threads, each converting document after document
// through a conversion object of its own, and the outputs put in place a group at a time.
#include "commands/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "commands/batch_commit.h"
#include "commands/batch_plan.h"
#include "commands/batch_result.h"
#include "commands/batch_worker.h"
#include "common/file_io.h"
#include "common/messages.h"
#include "common/paths.h"
#include "common/progress.h"
#include "jqr18t.h"

namespace jqr::cli {
namespace {

using Clock = std::chrono::steady_clock;

// A group is what the workers converted in this time, or this many documents if sooner.
constexpr auto kCommitInterval = std::chrono::milliseconds(100);
constexpr size_t kGroupLimit = 512;
// A worker syncs the outputs it has written once it holds a group's worth, or the oldest has
// waited this long: their write-back, started as each was written, has had time to run
// meanwhile, and the first sync of a round waits for the journal of most of the others.
constexpr size_t kSyncLimit = kGroupLimit;
constexpr auto kSyncDelay = std::chrono::milliseconds(50);

struct Document {
  DocumentPlan plan;
  std::atomic<int> percent{0};  // written by the conversion's callback, read by the bar
  // Written by the worker that converts the document and read by the main thread once the
  // worker has handed the document over under the pool's lock; set once its conversion ended.
  std::optional<DocumentResult> result;
};

// The batch's private folder, its workers' folders inside it, and their conversion objects;
// all freed and removed when the batch ends.
struct WorkerResources {
  WorkDir folder;
  bool beside_outputs = false;  // the folder lies in the output directory
  std::vector<JqrtConversion*> conversions;

  ~WorkerResources() {
    for (JqrtConversion* c : conversions) jqrt_free(c);
  }
};

struct Shortage {
  int code = JQRT_OK;
  std::string message;
};

// The batch's private folder goes into the output directory, so that outputs are renamed
// into place; into TMPDIR when that directory may not be written (its existing files are
// then written over in place).
std::optional<Shortage> make_folder(const std::string& output_dir, WorkerResources& resources) {
  auto error = resources.folder.create_in(output_dir);
  resources.beside_outputs = !error;
  if (error && (error->error == EACCES || error->error == EPERM || error->error == EROFS)) {
    error = resources.folder.create();
  }
  if (!error) return std::nullopt;
  return Shortage{JQRT_CANNOT_CREATE, private_folder_failure(error->path, error->error)};
}

// Makes up to `wanted` workers; fewer when memory or folders run out.
std::vector<Worker> make_workers(const BatchRequest& request, unsigned wanted,
                                 WorkerResources& resources, Shortage& failure) {
  std::vector<Worker> workers;
  for (unsigned i = 0; i < wanted; ++i) {
    const std::string folder = resources.folder.file("w" + std::to_string(i));
    if (::mkdir(folder.c_str(), 0700) != 0) {
      const int error = errno;
      failure = {JQRT_CANNOT_CREATE, private_folder_failure(resources.folder.path(), error)};
      break;
    }
    JqrtConversion* conversion = jqrt_create();
    if (conversion == nullptr) {
      failure = {JQRT_OUT_OF_MEMORY, "not enough memory for a conversion"};
      break;
    }
    resources.conversions.push_back(conversion);
    workers.emplace_back(request, conversion, folder, resources.beside_outputs);
  }
  return workers;
}

class Pool {
 public:
  Pool(const BatchRequest& request, std::vector<Document>& documents,
       const std::vector<size_t>& queue, int output_dir)
      : documents_(documents), queue_(queue), committer_(output_dir, request.sync) {}

  void run(std::vector<Worker>& workers, ProgressBar* bar) {
    running_ = workers.size();
    std::vector<std::thread> threads;
    for (Worker& w : workers) threads.emplace_back([this, &w] { work(w); });
    const auto start = Clock::now();
    if (bar != nullptr) bar->show(0, status(start));
    for (bool done = false; !done;) {
      std::vector<size_t> group;
      {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kCommitInterval,
                          [this] { return running_ == 0 || ready_.size() >= kGroupLimit; });
        done = running_ == 0;
        group.swap(ready_);
      }
      if (interrupted() && !cancelled_) cancel_all(workers);
      commit(group);
      if (bar != nullptr) bar->show(overall(), status(start));
    }
    for (std::thread& t : threads) t.join();
  }

 private:
  void work(Worker& worker) {
    std::vector<size_t> unsynced;  // converted and staged, write-back started
    Clock::time_point oldest;
    for (;;) {
      const size_t next = next_.fetch_add(1);
      if (next >= queue_.size() || interrupted()) break;
      const size_t index = queue_[next];
      Document& d = documents_[index];
      d.result = worker.convert(index, d.plan, d.percent);
      {
        std::lock_guard lock(mutex_);
        ++finished_;
      }
      if (!d.result->staged.empty()) {
        if (unsynced.empty()) oldest = Clock::now();
        unsynced.push_back(index);
      }
      if (unsynced.size() >= kSyncLimit ||
          (!unsynced.empty() && Clock::now() - oldest >= kSyncDelay)) {
        hand_over(unsynced);
      }
    }
    hand_over(unsynced);
    std::lock_guard lock(mutex_);
    --running_;
    changed_.notify_one();
  }

  // Each output reaches the disk, by the worker that wrote it, before it takes its name: a
  // file under its final name is always whole.  Only the batch's own files are waited for.
  void hand_over(std::vector<size_t>& unsynced) {
    for (const size_t i : unsynced) make_durable(documents_[i].plan, *documents_[i].result);
    std::lock_guard lock(mutex_);
    for (const size_t i : unsynced) {
      if (!documents_[i].result->staged.empty()) ready_.push_back(i);
    }
    unsynced.clear();
    if (ready_.size() >= kGroupLimit) changed_.notify_one();
  }

  void cancel_all(std::vector<Worker>& workers) {
    cancelled_ = true;
    for (Worker& w : workers) w.cancel();
  }

  void commit(const std::vector<size_t>& group) {
    std::vector<StagedDocument> staged;
    staged.reserve(group.size());
    for (const size_t i : group) staged.push_back({&documents_[i].plan, &*documents_[i].result});
    committer_.commit(staged);
  }

  double overall() const {
    double total = 0, done = 0;
    for (const size_t i : queue_) {
      const Document& d = documents_[i];
      const double weight = static_cast<double>(d.plan.size) + 1;  // empty files count too
      total += weight;
      done += weight * d.percent.load(std::memory_order_relaxed) / 100.0;
    }
    return total > 0 ? done / total : 1.0;
  }

  std::string status(Clock::time_point start) const {
    size_t finished;
    {
      std::lock_guard lock(mutex_);
      finished = finished_;
    }
    std::string text = std::to_string(finished) + "/" + std::to_string(queue_.size());
    if (interrupted()) return text + " cancelling";
    const double fraction = overall();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (fraction > 0.01 && fraction < 1 && seconds >= 1) {
      text +=
          "  " + std::to_string(static_cast<long>(seconds * (1 - fraction) / fraction)) + " s left";
    }
    return text;
  }

  std::vector<Document>& documents_;
  const std::vector<size_t>& queue_;  // the documents to convert, by index
  const Committer committer_;
  std::atomic<size_t> next_{0};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<size_t> ready_;  // synced, waiting for the next group commit
  size_t finished_ = 0;
  size_t running_ = 0;
  bool cancelled_ = false;
};

std::string first_line(std::string text) {
  const size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

std::string count_of(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The summary line, then every document that failed or converted with warnings (those only
// without --quiet), in the order given.
int summarise(const BatchRequest& request, const std::vector<Document>& documents) {
  size_t clean = 0, warned = 0, failed = 0, skipped = 0, not_started = 0;
  std::optional<int> first_failure;
  for (const Document& d : documents) {
    if (d.plan.skipped) {
      ++skipped;
    } else if (!d.result) {
      ++not_started;
    } else if (d.result->code == 0) {
      ++clean;
    } else if (d.result->code == JQRT_CONVERTED_WARNINGS) {
      ++warned;
    } else {
      ++failed;
      if (!first_failure) first_failure = d.result->code;
    }
  }
  if (!request.quiet || failed > 0) {
    std::string line = count_of(documents.size(), "document", "documents") + ": " +
                       std::to_string(clean) + " converted, " + std::to_string(warned) +
                       " with warnings, " + std::to_string(failed) + " failed";
    if (skipped > 0) line += ", " + std::to_string(skipped) + " skipped (output already there)";
    if (not_started > 0) line += ", " + std::to_string(not_started) + " not started (cancelled)";
    std::fprintf(stderr, "jqr18t: %s\n", line.c_str());
  }
  for (const Document& d : documents) {
    if (!d.result || d.result->code == 0) continue;
    if (d.result->code == JQRT_CONVERTED_WARNINGS && request.quiet) continue;
    std::fprintf(stderr, "  %s: %s (%d)\n", d.plan.input.c_str(),
                 first_line(d.result->message).c_str(), d.result->code);
  }
  if (interrupted()) return JQRT_ABORTED;
  if (first_failure) return *first_failure;
  return warned > 0 ? JQRT_CONVERTED_WARNINGS : JQRT_OK;
}

// The documents to convert; an input that is not there fails here, without the pool.
std::vector<size_t> queue_of(std::vector<Document>& documents) {
  std::vector<size_t> queue;
  for (size_t i = 0; i < documents.size(); ++i) {
    Document& d = documents[i];
    if (d.plan.skipped) continue;
    struct stat info;
    if (::stat(d.plan.input.c_str(), &info) != 0) {
      d.result = failure(d.plan, JQRT_CANNOT_OPEN, errno);
      continue;
    }
    queue.push_back(i);
  }
  return queue;
}

// The directory itself is made when missing, as mkdir makes it: its parents must be there.
int open_output_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return -1;
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void convert_all(const BatchRequest& request, std::vector<Document>& documents,
                 const std::vector<size_t>& queue, int output_dir, std::vector<Worker>& workers) {
  std::optional<ProgressBar> bar;
  uint64_t total = 0;
  for (const size_t i : queue) total += documents[i].plan.size;
  if (request.progress_bar && !request.quiet) bar.emplace(STDERR_FILENO, "batch", total);
  Pool pool(request, documents, queue, output_dir);
  pool.run(workers, bar ? &*bar : nullptr);
  if (bar) bar->finish();
}

}  // namespace

int run_batch(const BatchRequest& request) {
  BatchPlan plan = plan_batch(request);
  if (plan.refusal != 0) return plan.refusal;
  std::vector<Document> documents(plan.documents.size());
  for (size_t i = 0; i < documents.size(); ++i) documents[i].plan = std::move(plan.documents[i]);
  handle_interrupts();
  const std::vector<size_t> queue = queue_of(documents);
  if (queue.empty()) {
    // Resumed after a kill with every output in place: what the killed run left goes still.
    struct stat info;
    if (::stat(request.output_dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      reclaim_private_folders(plan.folder);
    }
    return summarise(request, documents);
  }
  const int output_dir = open_output_dir(request.output_dir);
  if (output_dir < 0) {
    const int error = errno;
    std::fprintf(stderr, "jqr18t: cannot create output directory %s: %s\n",
                 quoted_path(request.output_dir, true).c_str(), error_text(error).c_str());
    return JQRT_CANNOT_CREATE;
  }
  WorkerResources resources;
  std::optional<Shortage> failure = make_folder(plan.folder, resources);
  std::vector<Worker> workers;
  if (!failure) {
    Shortage shortage;
    const unsigned wanted =
        static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(request.jobs, queue.size())));
    workers = make_workers(request, wanted, resources, shortage);
    if (workers.empty()) failure = shortage;
  }
  if (failure) {
    std::fprintf(stderr, "jqr18t: %s\n", failure->message.c_str());
    ::close(output_dir);
    return failure->code;
  }
  convert_all(request, documents, queue, output_dir, workers);
  ::close(output_dir);
  return summarise(request, documents);
}

}  // namespace jqr::cli
