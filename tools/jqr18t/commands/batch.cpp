// The batch command: a pool of worker threads, each converting document after document
// through a conversion object of its own, and the outputs put in place a group at a time.  The
// documents are taken as the workers need them, from the command line or from a list, and only
// those under way are held, so that a batch of any size runs in the same memory.
#include "commands/batch.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "commands/batch_book.h"
#include "commands/batch_commit.h"
#include "commands/batch_plan.h"
#include "commands/batch_result.h"
#include "commands/batch_source.h"
#include "commands/batch_worker.h"
#include "common/display_name.h"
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
constexpr size_t kReadyLimit = kGroupLimit;  // synced and waiting, at most
// A worker syncs the outputs it has written once it holds a group's worth, or the oldest has
// waited this long: their write-back, started as each was written, has had time to run
// meanwhile, and the first sync of a round waits for the journal of most of the others.
constexpr size_t kSyncLimit = kGroupLimit;
constexpr auto kSyncDelay = std::chrono::milliseconds(50);
// How often a worker that finds the list taken looks again (whether the list keeps its holder
// waiting, or is free).
constexpr auto kListRetry = std::chrono::microseconds(200);
// What a conversion may hold open at once: the input, the output, an exception list and the
// filter's spill files, and the worker's own (a page, a sync); and what the batch holds besides
// (the standard streams, the output directory, the private folder, a list of documents).
constexpr rlim_t kDescriptorsPerWorker = 8;
constexpr rlim_t kDescriptorsBesides = 16;

struct Document {
  DocumentPlan plan;
  // Written by the worker that converts the document and read by the main thread once the
  // worker has handed the document over under the pool's lock; set once its conversion ended.
  std::optional<DocumentResult> result;
};

// What the batch came to, document by document as each ends: counts, the lines of those that
// failed or converted with warnings and of the pages that could not be written, by their place
// in the batch, and, for a book, every document's Navy DIF file.  A page's failure counts apart
// from its document's conversion: the document is converted, its page is not.
class Summary {
 public:
  explicit Summary(bool book = false) : book_(book) {}

  void skip() { ++skipped_; }

  // A Navy DIF document for the book only: nothing is done with it.
  void as_it_is(const DocumentPlan& d) {
    ++as_is_;
    if (book_) parts_.push_back(d);
  }

  void record(const DocumentPlan& d, const DocumentResult& r) {
    if (!d.converts() && r.code == 0) {
      if (r.page_written) ++pages_;
    } else if (r.code == 0) {
      ++clean_;
    } else if (r.code == JQRT_CONVERTED_WARNINGS) {
      ++warned_;
    } else {
      ++failed_;
      if (!first_failure_ || d.index < first_failure_->first) first_failure_ = {d.index, r.code};
      if (r.code == JQRT_ABORTED && interrupted()) ++cancelled_;
    }
    if (r.code != 0) {
      // The whole reason, on one line, whatever bytes the name holds.
      lines_.push_back({d.index, r.code,
                        "  " + message_name(d.input) + ": " + one_line(r.message) + " (" +
                            std::to_string(r.code) + ")"});
    }
    if (r.page_code != 0) {
      ++pages_failed_;
      if (!first_page_failure_ || d.index < first_page_failure_->first) {
        first_page_failure_ = {d.index, r.page_code};
      }
      lines_.push_back({d.index, JQRT_OK,
                        "  " + message_name(d.input) + ": " + one_line(r.page_message) +
                            " (page, " + std::to_string(r.page_code) + ")"});
    }
    if (r.page_code == 0 && !r.page_warning.empty()) {
      ++pages_warned_;
      lines_.push_back({d.index, JQRT_CONVERTED_WARNINGS,
                        "  " + message_name(d.input) + ": " + one_line(r.page_warning) +
                            " (page, " + std::to_string(JQRT_CONVERTED_WARNINGS) + ")"});
    }
    if (!r.input_kept.empty()) {
      lines_.push_back(
          {d.index, JQRT_OK,
           "  " + message_name(d.input) + ": not deleted (--hand-over): " + r.input_kept});
    }
    if (!book_) return;
    // A Navy DIF input left out (missing, or no Navy DIF document) has none for the book.
    if (converted(r.code)) {
      parts_.push_back(d);
    } else {
      ++missing_;
    }
  }

  void merge(Summary&& other) {
    clean_ += other.clean_;
    warned_ += other.warned_;
    failed_ += other.failed_;
    skipped_ += other.skipped_;
    cancelled_ += other.cancelled_;
    pages_ += other.pages_;
    pages_failed_ += other.pages_failed_;
    pages_warned_ += other.pages_warned_;
    as_is_ += other.as_is_;
    missing_ += other.missing_;
    for (const auto& [mine, theirs] :
         {std::pair{&first_failure_, &other.first_failure_},
          std::pair{&first_page_failure_, &other.first_page_failure_}}) {
      if (*theirs && (!*mine || **theirs < **mine)) *mine = *theirs;
    }
    std::move(other.lines_.begin(), other.lines_.end(), std::back_inserter(lines_));
    std::move(other.parts_.begin(), other.parts_.end(), std::back_inserter(parts_));
  }

  // The summary line, then every line kept (those of warnings only without --quiet), in the
  // order given.  `untaken`: the documents never started, when that is known; `list_left`: a
  // list that an interrupt left unread.  --quiet leaves out the summary only of a batch that
  // converted every document, with warnings or not.
  int print(const BatchRequest& request, size_t total, size_t untaken, bool list_left,
            int list_error) {
    const int status = status_of(untaken, list_left, list_error);
    if (list_error != 0 && total == 0) {  // a list that cannot be read from its start
      std::fprintf(stderr, "jqr18t: cannot read the list %s: %s\n",
                   quoted_path(request.list, false).c_str(), error_text(list_error).c_str());
      return status;
    }
    if (!request.quiet || !converted(status)) {
      std::string line = count_of(total, "document", "documents") + ": " + std::to_string(clean_) +
                         " converted, " + std::to_string(warned_) + " with warnings, " +
                         std::to_string(failed_) + " failed";
      if (pages_ > 0) {
        line += ", " + count_of(pages_, "page", "pages") + " of Navy DIF files written";
      }
      if (pages_warned_ > 0) {
        line += ", " + count_of(pages_warned_, "page shows", "pages show") +
                " problems of its document";
      }
      if (pages_failed_ > 0) {
        line += ", " + count_of(pages_failed_, "page", "pages") + " not written";
      }
      if (as_is_ > 0) {
        line += ", " + (as_is_ == 1 ? "1 Navy DIF document as it is"
                                    : std::to_string(as_is_) + " Navy DIF documents as they are");
      }
      if (skipped_ > 0) {
        line += ", " + std::to_string(skipped_) + " skipped (output already there)";
      }
      if (untaken > 0) line += ", " + std::to_string(untaken) + " not started (cancelled)";
      if (list_left) line += ", the rest of the list not read (cancelled)";
      std::fprintf(stderr, "jqr18t: %s\n", line.c_str());
    }
    std::stable_sort(lines_.begin(), lines_.end(),
                     [](const Line& a, const Line& b) { return a.index < b.index; });
    for (const Line& l : lines_) {
      if (l.code == JQRT_CONVERTED_WARNINGS && request.quiet) continue;
      std::fprintf(stderr, "%s\n", l.text.c_str());
    }
    if (list_error != 0) {
      std::fprintf(stderr,
                   "jqr18t: cannot read the list %s: %s; the documents after it were not "
                   "converted\n",
                   quoted_path(request.list, false).c_str(), error_text(list_error).c_str());
    }
    return status;
  }

  int status_of(size_t untaken, bool list_left, int list_error) const {
    // Every document converted before the interrupt came: the batch converted.
    if (interrupted() && (cancelled_ > 0 || untaken > 0 || list_left)) return JQRT_ABORTED;
    if (first_failure_) return first_failure_->second;
    if (first_page_failure_) return first_page_failure_->second;
    if (list_error != 0) return kNoInput;  // a list that cannot be read, as one that is not there
    return warned_ > 0 || pages_warned_ > 0 ? JQRT_CONVERTED_WARNINGS : JQRT_OK;
  }

  // The book once every document is done, when every one of them has its Navy DIF file: it
  // never appears without some of its documents.  The batch's status stays the first
  // failure's.
  int with_book(const BatchRequest& request, int status, bool complete) {
    if (request.book.empty()) return status;
    if (interrupted() || !complete) {
      std::fprintf(stderr, "jqr18t: the book %s was not written: cancelled\n",
                   quoted_path(request.book, true).c_str());
      return status;
    }
    if (missing_ > 0) {
      std::fprintf(
          stderr, "jqr18t: the book %s was not written: %s\n",
          quoted_path(request.book, true).c_str(),
          count_of(missing_, "document has no Navy DIF file", "documents have no Navy DIF file")
              .c_str());
      return status;
    }
    std::sort(parts_.begin(), parts_.end(),
              [](const DocumentPlan& a, const DocumentPlan& b) { return a.index < b.index; });
    std::vector<const DocumentPlan*> parts;
    for (const DocumentPlan& d : parts_) parts.push_back(&d);
    const int written = write_book(request, parts);
    return status == JQRT_OK || status == JQRT_CONVERTED_WARNINGS
               ? (written != 0 ? written : status)
               : status;
  }

 private:
  struct Line {
    size_t index;
    int code;  // JQRT_OK for a page's line
    std::string text;
  };

  static std::string count_of(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  }

  static std::string one_line(const std::string& text) {
    std::string line;
    for (const char c : text) line += c == '\n' ? ' ' : c;
    return line;
  }

  bool book_;
  size_t clean_ = 0, warned_ = 0, failed_ = 0, skipped_ = 0, cancelled_ = 0;
  size_t pages_ = 0, pages_failed_ = 0, pages_warned_ = 0, as_is_ = 0, missing_ = 0;
  // The first failure in the order given, and the first page that could not be written: index
  // and code.
  std::optional<std::pair<size_t, int>> first_failure_, first_page_failure_;
  std::vector<Line> lines_;
  std::vector<DocumentPlan> parts_;  // for the book: the documents that have a Navy DIF file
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

// As many workers as the descriptors this process may open can feed: the limit is raised as
// far as it goes, and the jobs lowered, with a warning, when even that is not enough.
unsigned affordable_jobs(unsigned wanted) {
  const rlim_t needed = kDescriptorsBesides + kDescriptorsPerWorker * wanted;
  const uint64_t allowed = open_files_allowed(needed);
  if (allowed >= needed) return wanted;
  const uint64_t room = allowed > kDescriptorsBesides + kDescriptorsPerWorker
                            ? (allowed - kDescriptorsBesides) / kDescriptorsPerWorker
                            : 1;
  const auto jobs = static_cast<unsigned>(room);
  std::fprintf(stderr,
               "jqr18t: warning: %llu open files allowed (ulimit -n) feed %u conversions at "
               "once, not %u; converting %u at a time\n",
               static_cast<unsigned long long>(allowed), jobs, wanted, jobs);
  return jobs;
}

class Pool {
 public:
  Pool(const BatchRequest& request, DocumentNames& names, BatchPlanner& planner)
      : request_(request),
        names_(names),
        planner_(planner),
        known_bytes_(planner.known_bytes()),
        before_(!request.book.empty()),
        committed_(!request.book.empty()) {}

  // The first document to convert, taken before the workers start (none: nothing is to be
  // converted, and no worker is needed).
  bool take_first() {
    first_ = take(before_);
    return first_ != nullptr;
  }

  // Converts everything, the outputs put in place in the directory open at `output_dir`.
  void run(std::vector<Worker>& workers, int output_dir, ProgressBar* bar) {
    committer_.emplace(output_dir, request_.sync);
    running_ = workers.size();
    slots_ = std::vector<Slot>(workers.size());
    for (Slot& slot : slots_) slot.summary = Summary(!request_.book.empty());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < workers.size(); ++i) {
      threads.emplace_back(
          [this, &workers, i, first = i == 0 ? std::move(first_) : nullptr]() mutable {
            work(workers[i], slots_[i], std::move(first));
          });
    }
    const auto start = Clock::now();
    if (bar != nullptr) show(*bar, start);
    for (bool done = false; !done;) {
      std::vector<Document*> group;
      {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kCommitInterval,
                          [this] { return running_ == 0 || ready_.size() >= kGroupLimit; });
        done = running_ == 0;
        group.swap(ready_);
      }
      drained_.notify_all();
      if (interrupted() && !cancelled_) cancel_all(workers);
      commit(group);
      if (bar != nullptr) show(*bar, start);
    }
    for (std::thread& t : threads) t.join();
  }

  // What every document came to, once the workers are done.
  Summary summary() {
    Summary all = std::move(before_);
    for (Slot& slot : slots_) all.merge(std::move(slot.summary));
    all.merge(std::move(committed_));
    return all;
  }

  size_t taken() const { return taken_; }
  // Names left in the list when the batch ended early.
  bool unread() const { return !exhausted_; }

 private:
  // A worker's own: what its documents came to, and the progress of the one it converts.
  struct Slot {
    Summary summary;
    std::atomic<int> percent{0};
    std::atomic<uint64_t> size{0};
  };

  // The next document to convert, planned; those that are skipped or refused are accounted
  // for on the way, in `summary`.  None at the end of the names, or after Ctrl-C.  Before it
  // waits for more of a list, `waiting` runs.
  std::unique_ptr<Document> take(Summary& summary, const std::function<void()>& waiting = {}) {
    // The files named on the command line are taken without a lock; a list is read by one
    // worker at a time.
    std::unique_lock lock(taking_, std::defer_lock);
    // A worker that would wait for the list hands its outputs over first, so that they take
    // their names meanwhile: while the list keeps it waiting, or another worker that waits on
    // the list holds it.
    const auto lock_list = [&] {
      while (!lock.try_lock()) {
        if (waiting && list_waits_.load()) {
          waiting();
          lock.lock();
          return;
        }
        std::this_thread::sleep_for(kListRetry);
      }
    };
    if (!names_.count()) lock_list();
    while (!interrupted()) {
      std::optional<DocumentNames::Name> name;
      size_t index = 0;
      if (const std::optional<size_t> count = names_.count()) {
        index = next_.fetch_add(1);
        if (index < *count) name = names_.at(index);
      } else {
        if (waiting && !names_.at_hand(kSyncDelay.count())) {
          list_waits_ = true;
          lock.unlock();
          waiting();
          lock.lock();
        }
        index = taken_;
        name = names_.next();
        list_waits_ = false;
      }
      if (!name) {
        exhausted_ = true;
        return nullptr;
      }
      ++taken_;
      DocumentPlan plan = planner_.name_of(*name, index);
      // What the file system says is looked at without the list's lock.
      if (lock.owns_lock()) lock.unlock();
      planner_.examine(plan);
      if (plan.skipped) {
        summary.skip();
      } else if (plan.refusal != 0) {
        DocumentResult r;
        r.code = plan.refusal;
        r.message = plan.refusal_message;
        summary.record(plan, r);
      } else if (!plan.converts() && plan.page_source.empty()) {
        summary.as_it_is(plan);
      } else if (plan.missing != 0) {
        summary.record(plan, failure(plan, JQRT_CANNOT_OPEN, plan.missing));
      } else {
        auto d = std::make_unique<Document>();
        d->plan = std::move(plan);
        return d;
      }
      ++finished_;
      if (!names_.count()) lock_list();
    }
    return nullptr;
  }

  void work(Worker& worker, Slot& slot, std::unique_ptr<Document> first) {
    std::vector<Document*> unsynced;  // converted and staged, write-back started
    Clock::time_point oldest;
    // A list that keeps the worker waiting (a slow pipe) does not keep its outputs from their
    // names meanwhile.
    const auto waiting = [&] {
      if (!unsynced.empty()) hand_over(unsynced, slot.summary);
    };
    for (std::unique_ptr<Document> taken = std::move(first);
         taken || (taken = take(slot.summary, waiting)); taken = nullptr) {
      Document* d = taken.release();  // the pool's until it is finished
      slot.percent.store(0, std::memory_order_relaxed);
      slot.size.store(d->plan.size, std::memory_order_relaxed);
      d->result = worker.convert(d->plan.index, d->plan, slot.percent);
      done_bytes_.fetch_add(d->plan.size, std::memory_order_relaxed);
      slot.size.store(0, std::memory_order_relaxed);
      if (!d->result->staged_any()) {
        finish(d, slot.summary);
        continue;
      }
      if (unsynced.empty()) oldest = Clock::now();
      unsynced.push_back(d);
      // Unsynced outputs need no round: they are handed over at once.
      if (!request_.sync || unsynced.size() >= kSyncLimit || Clock::now() - oldest >= kSyncDelay) {
        hand_over(unsynced, slot.summary);
      }
    }
    hand_over(unsynced, slot.summary);
    std::lock_guard lock(mutex_);
    --running_;
    changed_.notify_one();
  }

  // Each output reaches the disk, by the worker that wrote it, before it takes its name: a
  // file under its final name is always whole.  Only the batch's own files are waited for.
  void hand_over(std::vector<Document*>& unsynced, Summary& summary) {
    for (Document* d : unsynced) make_durable(d->plan, *d->result);
    std::vector<Document*> failed;
    {
      std::unique_lock lock(mutex_);
      for (Document* d : unsynced) {
        if (d->result->staged_any()) {
          ready_.push_back(d);
        } else {
          failed.push_back(d);
        }
      }
      if (ready_.size() >= kGroupLimit) changed_.notify_one();
      // A committer that falls behind (a disk that stalls) holds the workers back, so that
      // what waits to take its name stays bounded, however many documents there are.
      drained_.wait(lock, [this] { return ready_.size() < kReadyLimit; });
    }
    unsynced.clear();
    for (Document* d : failed) finish(d, summary);
  }

  // The document's outcome goes into the summary, and the document is let go.
  void finish(Document* d, Summary& summary) {
    summary.record(d->plan, *d->result);
    ++finished_;
    delete d;
  }

  void cancel_all(std::vector<Worker>& workers) {
    cancelled_ = true;
    for (Worker& w : workers) w.cancel();
  }

  void commit(const std::vector<Document*>& group) {
    std::vector<StagedDocument> staged;
    staged.reserve(group.size());
    for (Document* d : group) staged.push_back({&d->plan, &*d->result});
    committer_->commit(staged);
    for (Document* d : group) finish(d, committed_);
  }

  // The bytes done so far of those known, the documents under way counted by their progress.
  double overall() const {
    double done = static_cast<double>(done_bytes_.load(std::memory_order_relaxed));
    for (const Slot& slot : slots_) {
      done += static_cast<double>(slot.size.load(std::memory_order_relaxed)) *
              slot.percent.load(std::memory_order_relaxed) / 100.0;
    }
    return known_bytes_ > 0 ? std::min(1.0, done / static_cast<double>(known_bytes_)) : 0;
  }

  void show(ProgressBar& bar, Clock::time_point start) const {
    const std::optional<size_t> total = names_.count();
    std::string text = std::to_string(finished_.load());
    if (total) text += "/" + std::to_string(*total);
    const double fraction = overall();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (interrupted()) {
      text += " cancelled";
    } else if (total && fraction > 0.01 && fraction < 1 && seconds >= 1) {
      text +=
          "  " + std::to_string(static_cast<long>(seconds * (1 - fraction) / fraction)) + " s left";
    }
    bar.show(total ? fraction : 0, text);
  }

  const BatchRequest& request_;
  DocumentNames& names_;
  BatchPlanner& planner_;
  const uint64_t known_bytes_;
  std::optional<Committer> committer_;
  std::mutex taking_;                     // held while the next name is read and planned
  std::atomic<bool> list_waits_ = false;  // the list keeps the worker that holds it waiting
  std::unique_ptr<Document> first_;
  std::atomic<size_t> next_{0};      // the next of the files named on the command line
  std::atomic<size_t> taken_{0};     // names taken so far
  std::atomic<size_t> finished_{0};  // documents whose outcome is known
  std::atomic<bool> exhausted_{false};
  Summary before_;     // what the first taking came to, before the workers started
  Summary committed_;  // the main thread's, for the documents it put in place
  std::vector<Slot> slots_;
  std::atomic<uint64_t> done_bytes_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable drained_;  // the ready documents were taken to be committed
  std::vector<Document*> ready_;     // synced, waiting for the next group commit
  size_t running_ = 0;
  bool cancelled_ = false;
};

// The directory itself is made when missing, as mkdir makes it: its parents must be there.
int open_output_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return -1;
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int finish_batch(const BatchRequest& request, Pool& pool, const DocumentNames& names) {
  Summary summary = pool.summary();
  const std::optional<size_t> count = names.count();
  const size_t untaken = count ? *count - pool.taken() : 0;
  const bool list_left = !count && pool.unread() && names.error() == 0 && interrupted();
  const int list_error = names.error() == EINTR ? 0 : names.error();
  const bool left = list_left || (names.error() == EINTR && interrupted());
  const int status =
      summary.print(request, count.value_or(pool.taken()), untaken, left, list_error);
  return summary.with_book(request, status, untaken == 0 && !left && list_error == 0);
}

std::unique_ptr<DocumentNames> names_of(const BatchRequest& request, int& code) {
  if (request.list.empty()) return std::make_unique<DocumentNames>(request.files);
  int error = 0;
  auto names = DocumentNames::of_list(request.list, request.list_separator, error);
  if (!names) {
    std::fprintf(stderr, "jqr18t: cannot read the list %s: %s\n",
                 quoted_path(request.list, false).c_str(), error_text(error).c_str());
    code = kNoInput;
  }
  return names;
}

}  // namespace

int run_batch(const BatchRequest& request) {
  BatchPlanner planner(request);
  if (planner.refusal() != 0) return planner.refusal();
  int code = 0;
  const std::unique_ptr<DocumentNames> names = names_of(request, code);
  if (!names) return code;
  handle_interrupts();
  Pool pool(request, *names, planner);
  if (!pool.take_first()) {
    if (!request.list.empty() && pool.taken() == 0 && names->error() == 0) {
      std::fprintf(stderr, "jqr18t: no documents to convert: the list %s names no file\n",
                   quoted_path(request.list, false).c_str());
      return kNoInput;
    }
    // Resumed after a kill with every output in place: what the killed run left goes still.
    struct stat info;
    if (::stat(request.output_dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      reclaim_private_folders(planner.folder());
    }
    return finish_batch(request, pool, *names);
  }
  const int output_dir = open_output_dir(request.output_dir);
  if (output_dir < 0) {
    const int error = errno;
    std::fprintf(stderr, "jqr18t: cannot create output directory %s: %s\n",
                 quoted_path(request.output_dir, true).c_str(), error_text(error).c_str());
    return JQRT_CANNOT_CREATE;
  }
  WorkerResources resources;
  std::optional<Shortage> failure = make_folder(planner.folder(), resources);
  std::vector<Worker> workers;
  if (!failure) {
    Shortage shortage;
    const std::optional<size_t> count = names->count();
    const unsigned wanted = static_cast<unsigned>(
        std::max<size_t>(1, std::min<size_t>(request.jobs, count.value_or(request.jobs))));
    workers = make_workers(request, affordable_jobs(wanted), resources, shortage);
    if (workers.empty()) failure = shortage;
  }
  if (failure) {
    std::fprintf(stderr, "jqr18t: %s\n", failure->message.c_str());
    ::close(output_dir);
    return failure->code;
  }
  std::optional<ProgressBar> bar;
  if (request.progress_bar && !request.quiet) {
    bar.emplace(STDERR_FILENO, "batch", planner.known_bytes());
  }
  pool.run(workers, output_dir, bar ? &*bar : nullptr);
  if (bar) bar->finish();
  ::close(output_dir);
  return finish_batch(request, pool, *names);
}

}  // namespace jqr::cli
