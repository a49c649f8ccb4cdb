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
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "commands/convert.h"
#include "commands/malformed_escape.h"
#include "common/files.h"
#include "common/input_stream.h"
#include "common/messages.h"
#include "common/progress.h"
#include "jqr18t.h"
#include "view/pages.h"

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
constexpr char kLinkName[] = "JQR99INT.TMP";

struct Document {
  std::string input;
  std::string output;
  std::string list;  // the exception list a message names, when one is asked for
  uint64_t size = 0;
  bool skipped = false;         // --skip-existing: its output was there already
  std::atomic<int> percent{0};  // written by the conversion's callback, read by the bar
  // Written by the worker that converts the document and read by the main thread once the
  // worker has handed the document over under the pool's lock.
  std::optional<int> code;  // once its conversion has ended
  std::string message;
  std::string staged;       // the output under its private name, until it is in place
  std::string page;         // the page written beside the output, when one is asked for
  std::string staged_page;  // the page under its private name
  bool unsynced = false;    // the worker still has to wait for the two to reach the disk
  bool drop_input = false;  // --hand-over: the input goes once the output is in place
};

int16_t record_progress(void* data, int16_t percent) {
  static_cast<Document*>(data)->percent.store(percent, std::memory_order_relaxed);
  return 0;
}

// The option text one document's conversion gets.
std::string option_text(const BatchRequest& r, const Document& d) {
  if (!r.raw_option.empty()) return r.raw_option;
  if (r.mark_tokens) return "/PC";
  if (r.list_tokens) return "/PE=" + absolute_path(d.list);
  return {};
}

// Why the filter could not open an input: the errno of opening it here.
int diagnose_open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat info;
  const bool directory = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  ::close(fd);
  return directory ? EISDIR : 0;
}

void unstage(Document& d) {
  d.unsynced = false;
  for (std::string* staged : {&d.staged, &d.staged_page}) {
    if (!staged->empty()) ::unlink(staged->c_str());
    staged->clear();
  }
}

std::string message_for(const Document& d, int code, ResultContext context) {
  context.input = d.input;
  context.output = d.output;
  context.list = d.list;
  return describe_result(static_cast<int16_t>(code), context);
}

void fail(Document& d, int code, int error, Delivery delivery = Delivery::replace) {
  unstage(d);
  d.code = code;
  ResultContext context;
  context.error = error;
  context.delivery = delivery;
  d.message = message_for(d, code, context);
}

// One worker's own: its conversion object, and a folder of its own inside the batch's private
// folder.  The filter reads each input there through a link, writes its output there under a
// private name and puts a column block's temporary files there, so the workers never create
// or remove names in one directory at the same time, an output is renamed into place without
// crossing file systems, and the user's input folder is never written.
class Worker {
 public:
  Worker(const BatchRequest& request, JqrtConversion* conversion, std::string folder,
         bool beside_outputs)
      : request_(request),
        conversion_(conversion),
        folder_(std::move(folder)),
        link_(folder_ + "/" + kLinkName),
        beside_outputs_(beside_outputs) {}

  // Converts the document.  A converted output that is to be renamed into place is left
  // staged, its write-back started; any other is delivered to its path now.
  void convert(size_t index, Document& d) {
    OutputFile elsewhere;
    const bool renamed = renamed_into_place(d);
    ResultContext context;
    int code = renamed ? stage(index, d) : stage_elsewhere(elsewhere, d, context);
    if (code == JQRT_OK) {
      code = JQRT_CANNOT_OPEN;
      if (link_file(d.input, link_)) {
        code = run_filter(d);
        if (code == JQRT_MALFORMED_ESCAPE) locate_malformed_escape(conversion_, link_, context);
      } else {
        context.error = errno;
      }
    }
    // A handed-over input the filter has finished with goes with its link; a kept one stays.
    struct stat info;
    d.drop_input = request_.hand_over && completed(code) && ::lstat(link_.c_str(), &info) != 0;
    ::unlink(link_.c_str());
    if (interrupted() && completed(code)) code = JQRT_ABORTED;  // Ctrl-C: nothing, warnings or not
    const int filtered = code;
    if (converted(code) && !d.page.empty()) code = write_page(index, d, context);
    if (converted(code)) {
      code = renamed ? start_sync(d, code, context) : deliver(elsewhere, d, code, context);
    }
    explain(d, code, context);  // while a full disk is still full
    if (!converted(code)) unstage(d);
    d.message = code == JQRT_OK ? "" : message_for(d, code, context);
    if (!page_message_.empty()) d.message = std::move(page_message_);
    page_message_.clear();
    d.code = code;
    d.percent.store(100, std::memory_order_relaxed);
    // Cancelled, the filter has let the input go; delivered, it goes now; renamed, it goes
    // once the output has its name.
    if (d.drop_input && (!converted(filtered) || (!renamed && converted(code)))) {
      ::unlink(d.input.c_str());
    }
  }

  void cancel() { jqrt_cancel(conversion_); }

 private:
  // An output (and its page) is renamed from the worker's folder when that folder lies in the
  // output directory and the output is a regular file or not there yet; links, devices, FIFOs
  // and files written over in place go through an OutputFile of their own.
  bool renamed_into_place(const Document& d) const {
    if (!beside_outputs_) return false;
    for (const std::string* path : {&d.output, &d.page}) {
      struct stat info;
      if (path->empty()) continue;
      const bool plain =
          ::lstat(path->c_str(), &info) != 0 ? errno == ENOENT : S_ISREG(info.st_mode);
      if (!plain) return false;
    }
    return true;
  }

  int stage(size_t index, Document& d) const {
    d.staged = folder_ + "/" + std::to_string(index) + ".dif";
    return JQRT_OK;
  }

  // The filter writes straight into the output's private file: in the worker's folder when
  // the output only needs its bytes copied there (a stream, a file written over), beside its
  // target when it is to be renamed over it (through a link).
  int stage_elsewhere(OutputFile& out, Document& d, ResultContext& context) {
    const std::string parent = private_folder_parent(inspect_destination(d.output));
    const auto error = parent.empty() ? out.open_in(folder_, d.output) : out.open(d.output);
    context.delivery = out.delivery();
    if (error) {
      context.error = error->error;
      return error->error == EINTR && interrupted() ? JQRT_ABORTED : JQRT_CANNOT_CREATE;
    }
    d.staged = out.private_path();
    return JQRT_OK;
  }

  // The page first, as when outputs are renamed: a Navy DIF file in place says that its
  // document is done.
  int deliver(OutputFile& out, Document& d, int code, ResultContext& context) {
    if (!d.staged_page.empty()) {
      bool opened = false;
      if (const int error = deliver_copy(d.staged_page, d.page, opened); error != 0) {
        if (error == EINTR && interrupted()) return JQRT_ABORTED;
        page_failed("cannot write the page " + quoted_path(d.page, true) + ": " +
                    error_text(error));
        return opened ? JQRT_WRITE_ERROR : JQRT_CANNOT_CREATE;
      }
      ::unlink(d.staged_page.c_str());
      d.staged_page.clear();
    }
    d.staged.clear();  // the OutputFile's own, removed with it
    if (const auto error = out.commit(request_.sync)) {
      context.error = error->error;
      return error->error == EINTR && interrupted() ? JQRT_ABORTED : JQRT_WRITE_ERROR;
    }
    return code;
  }

  // The bytes of a staged file delivered to `destination` as any output is; the errno of what
  // failed (after `opened`, or before), or 0.
  int deliver_copy(const std::string& staged, const std::string& destination, bool& opened) const {
    OutputFile out;
    if (const auto error = out.open(destination)) return error->error;
    opened = true;
    const int from = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) return errno;
    const auto copy = copy_stream(from, out.fd());
    ::close(from);
    if (copy) return copy->error;
    const auto error = out.commit(request_.sync);
    return error ? error->error : 0;
  }

  // Write-back starts at once, while the worker converts its next documents; the worker waits
  // for it (fdatasync) before it hands the output over to be renamed.  No descriptor stays
  // open meanwhile, however many documents and workers there are.
  int start_sync(Document& d, int code, ResultContext& context) const {
    if (!request_.sync) return code;
    for (const std::string* path : {&d.staged, &d.staged_page}) {
      if (path->empty()) continue;
      const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        context.error = errno;
        return JQRT_WRITE_ERROR;
      }
      start_write_back(fd);
      ::close(fd);
    }
    d.unsynced = true;
    return code;
  }

  void explain(const Document& d, int code, ResultContext& context) const {
    if (context.error != 0) return;
    if (code == JQRT_CANNOT_OPEN) context.error = diagnose_open(d.input);
    if (code == JQRT_LIST_CANNOT_OPEN) context.error = diagnose_create(d.list);
    // The filter tells only that a write failed: a full disk is named.
    if (code == JQRT_WRITE_ERROR || (code == JQRT_ABORTED && !interrupted())) {
      context.error = diagnose_write(folder_);
    }
    context.cancelled = interrupted();
  }

  // The page of the converted document, staged beside it; a conversion's result code.  A page
  // that cannot be written fails its document, so that a run again makes both.
  int write_page(size_t index, Document& d, ResultContext& context) {
    const bool pdf = request_.page == BatchPage::pdf;
    if (pdf && !fonts_) fonts_ = std::make_unique<PdfFonts>();
    if (pdf && !fonts_->problem().empty())
      return page_failed("cannot make a PDF: " + fonts_->problem());
    d.staged_page = folder_ + "/" + std::to_string(index) + (pdf ? ".pdf" : ".html");
    const int fd = ::open(d.staged_page.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    InputStream dif;
    if (fd < 0 || dif.open(d.staged) != 0) {
      const int error = errno;
      if (fd >= 0) ::close(fd);
      return page_failed("cannot write the page " + quoted_path(d.page, true) + ": " +
                         error_text(error));
    }
    int write_error = 0;
    ByteSink sink([&](std::string_view bytes) {
      if (write_error == 0 && !write_all(fd, bytes)) write_error = errno;
    });
    const PageRequest page{.kind = pdf ? PageKind::pdf : PageKind::html,
                           .title = base_name(d.output),
                           .marks = false,
                           .creator = "jqr18t " JQR18T_VERSION,
                           .fonts = fonts_.get(),
                           .stop = [&] { return write_error != 0; },
                           .paper = {}};
    const PageResult result = write_pages(dif, sink, page);
    if (::close(fd) != 0 && write_error == 0) write_error = errno;
    context.cancelled = interrupted();
    if (result.read_error == EINTR) return JQRT_ABORTED;
    if (write_error == 0 && result.read_error != 0) write_error = result.read_error;
    if (write_error != 0) {
      return page_failed("cannot write the page " + quoted_path(d.page, true) + ": " +
                         error_text(write_error));
    }
    if (!result.pdf_error.empty()) {
      return page_failed("cannot make the PDF " + quoted_path(d.page, true) + ": " +
                         result.pdf_error);
    }
    return JQRT_OK;
  }

  int page_failed(const std::string& message) {
    page_message_ = message;
    return JQRT_WRITE_ERROR;
  }

  int run_filter(Document& d) const {
    const std::string option = option_text(request_, d);
    const std::string listed = listed_output_name(d.output);
    const JqrtRequest call{
        .intermediate_path = link_.c_str(),
        .output_path = d.staged.c_str(),
        .version_text = request_.version_text.c_str(),
        .extra_options = option.c_str(),
        .progress = record_progress,
        .progress_data = &d,
        .flags = request_.hand_over ? 0u : JQRT_KEEP_INTERMEDIATE,
        .listed_output_path = listed.c_str(),
    };
    return jqrt_convert(conversion_, &call);
  }

  const BatchRequest& request_;
  JqrtConversion* conversion_;
  std::string folder_;
  std::string link_;
  bool beside_outputs_;
  std::unique_ptr<PdfFonts> fonts_;  // loaded on the worker's thread at its first PDF
  std::string page_message_;         // why the page of the document at hand was not written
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
  return Shortage{JQRT_CANNOT_CREATE, "cannot create a private directory in " +
                                          quoted_path(error->path, true) + ": " +
                                          error_text(error->error)};
}

// Makes up to `wanted` workers; fewer when memory or folders run out.
std::vector<Worker> make_workers(const BatchRequest& request, unsigned wanted,
                                 WorkerResources& resources, Shortage& failure) {
  std::vector<Worker> workers;
  for (unsigned i = 0; i < wanted; ++i) {
    const std::string folder = resources.folder.file("w" + std::to_string(i));
    if (::mkdir(folder.c_str(), 0700) != 0) {
      failure = {JQRT_CANNOT_CREATE, "cannot create a private directory in " +
                                         quoted_path(resources.folder.path(), true) + ": " +
                                         error_text(errno)};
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
      : request_(request), documents_(documents), queue_(queue), output_dir_(output_dir) {}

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
      worker.convert(index, d);
      {
        std::lock_guard lock(mutex_);
        ++finished_;
      }
      if (!d.staged.empty()) {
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
    for (const size_t i : unsynced) {
      Document& d = documents_[i];
      if (!d.unsynced) continue;
      if (const int error = wait_for_disk(d); error != 0) fail(d, JQRT_WRITE_ERROR, error);
      d.unsynced = false;
    }
    std::lock_guard lock(mutex_);
    for (const size_t i : unsynced) {
      if (!documents_[i].staged.empty()) ready_.push_back(i);
    }
    unsynced.clear();
    if (ready_.size() >= kGroupLimit) changed_.notify_one();
  }

  // The page and the output on the disk; the errno of the first that failed, or 0.
  static int wait_for_disk(const Document& d) {
    for (const std::string* path : {&d.staged_page, &d.staged}) {
      if (path->empty()) continue;
      const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
      const bool synced = fd >= 0 && ::fdatasync(fd) == 0;
      const int error = errno;
      if (fd >= 0) ::close(fd);
      if (!synced) return error;
    }
    return 0;
  }

  void cancel_all(std::vector<Worker>& workers) {
    cancelled_ = true;
    for (Worker& w : workers) w.cancel();
  }

  // The group's outputs take their names, then the directory's new entries reach the disk.
  void commit(const std::vector<size_t>& group) {
    if (group.empty()) return;
    for (const size_t i : group) put_in_place(documents_[i]);
    if (request_.sync) ::fsync(output_dir_);
  }

  // The page goes first: a Navy DIF file in place says that its document is done.
  void put_in_place(Document& d) {
    if (!d.staged_page.empty()) {
      if (const int error = place(d.staged_page, d.page); error != 0) {
        return fail(d, error == EISDIR ? JQRT_CANNOT_CREATE : JQRT_WRITE_ERROR, error);
      }
      d.staged_page.clear();
    }
    if (const int error = place(d.staged, d.output); error != 0) {
      return fail(d, error == EISDIR ? JQRT_CANNOT_CREATE : JQRT_WRITE_ERROR, error);
    }
    d.staged.clear();
    if (d.drop_input) ::unlink(d.input.c_str());
  }

  // Renames a staged file into place; the errno of what failed, or 0.  A replaced file's
  // permissions and owner go to its successor; a new one keeps those it was made with.
  static int place(const std::string& staged, const std::string& destination) {
    struct stat existing;
    if (::stat(destination.c_str(), &existing) == 0) {
      if (S_ISDIR(existing.st_mode)) return EISDIR;
      if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
        [[maybe_unused]] const int ignored =
            ::chown(staged.c_str(), existing.st_uid, existing.st_gid);
      }
      if (::chmod(staged.c_str(), existing.st_mode & 07777) != 0) return errno;
    }
    return ::rename(staged.c_str(), destination.c_str()) == 0 ? 0 : errno;
  }

  double overall() const {
    double total = 0, done = 0;
    for (const size_t i : queue_) {
      const Document& d = documents_[i];
      const double weight = static_cast<double>(d.size) + 1;  // empty files count too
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

  const BatchRequest& request_;
  std::vector<Document>& documents_;
  const std::vector<size_t>& queue_;  // the documents to convert, by index
  const int output_dir_;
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
    if (d.skipped) {
      ++skipped;
    } else if (!d.code) {
      ++not_started;
    } else if (*d.code == 0) {
      ++clean;
    } else if (*d.code == JQRT_CONVERTED_WARNINGS) {
      ++warned;
    } else {
      ++failed;
      if (!first_failure) first_failure = *d.code;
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
    if (!d.code || *d.code == 0) continue;
    if (*d.code == JQRT_CONVERTED_WARNINGS && request.quiet) continue;
    std::fprintf(stderr, "  %s: %s (%d)\n", d.input.c_str(), first_line(d.message).c_str(),
                 *d.code);
  }
  if (interrupted()) return JQRT_ABORTED;
  if (first_failure) return *first_failure;
  return warned > 0 ? JQRT_CONVERTED_WARNINGS : JQRT_OK;
}

// The exception list of a raw option text, for messages.
std::string list_of(const BatchRequest& request, const std::string& output) {
  if (request.list_tokens) return with_extension(output, ".lst");
  return raw_list_path(request.raw_option).value_or("");
}

// Output names must not collide: two inputs of one name in different folders would overwrite
// each other in the output directory.
bool plan(const BatchRequest& request, std::vector<Document>& documents) {
  std::string directory = request.output_dir;
  while (directory.size() > 1 && directory.ends_with('/')) directory.pop_back();
  std::set<std::string> names;
  size_t index = 0;
  for (const std::string& input : request.files) {
    if (input == "-") {
      std::fprintf(stderr, "jqr18t: batch converts files, not standard input; use convert\n");
      return false;
    }
    Document& d = documents[index++];
    d.input = input;
    d.output = directory + "/" + base_name(with_extension(input, ".dif"));
    d.list = list_of(request, d.output);
    if (request.page != BatchPage::none) {
      d.page = with_extension(d.output, request.page == BatchPage::pdf ? ".pdf" : ".html");
    }
    if (!names.insert(d.output).second) {
      std::fprintf(stderr,
                   "jqr18t: two inputs would both be converted to %s; convert them in "
                   "separate batches\n",
                   quoted_path(d.output, true).c_str());
      return false;
    }
    struct stat info;
    if (::stat(input.c_str(), &info) == 0) d.size = static_cast<uint64_t>(info.st_size);
    // An output there in any form (even a dangling link) was put there whole.
    d.skipped = request.skip_existing && ::lstat(d.output.c_str(), &info) == 0;
  }
  return true;
}

// The documents to convert; an input that is not there fails here, without the pool.
std::vector<size_t> queue_of(std::vector<Document>& documents) {
  std::vector<size_t> queue;
  for (size_t i = 0; i < documents.size(); ++i) {
    Document& d = documents[i];
    if (d.skipped) continue;
    struct stat info;
    if (::stat(d.input.c_str(), &info) != 0) {
      fail(d, JQRT_CANNOT_OPEN, errno);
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
  for (const size_t i : queue) total += documents[i].size;
  if (request.progress_bar && !request.quiet) bar.emplace(STDERR_FILENO, "batch", total);
  Pool pool(request, documents, queue, output_dir);
  pool.run(workers, bar ? &*bar : nullptr);
  if (bar) bar->finish();
}

}  // namespace

int run_batch(const BatchRequest& request) {
  std::vector<Document> documents(request.files.size());
  if (!plan(request, documents)) return kUsageError;
  handle_interrupts();
  const std::vector<size_t> queue = queue_of(documents);
  if (queue.empty()) {
    // Resumed after a kill with every output in place: what the killed run left goes still.
    struct stat info;
    if (::stat(request.output_dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      reclaim_private_folders(absolute_path(request.output_dir));
    }
    return summarise(request, documents);
  }
  const int output_dir = open_output_dir(request.output_dir);
  if (output_dir < 0) {
    std::fprintf(stderr, "jqr18t: cannot create output directory %s: %s\n",
                 quoted_path(request.output_dir, true).c_str(), error_text(errno).c_str());
    return JQRT_CANNOT_CREATE;
  }
  WorkerResources resources;
  std::optional<Shortage> failure = make_folder(absolute_path(request.output_dir), resources);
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
