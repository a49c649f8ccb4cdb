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

// A group is what the workers converted in this time, or this many documents if sooner.
constexpr auto kCommitInterval = std::chrono::milliseconds(100);
constexpr size_t kGroupLimit = 512;
constexpr char kLinkName[] = "JQR99INT.TMP";

struct Document {
  std::string input;
  std::string output;
  std::string list;  // the exception list a message names, when one is asked for
  uint64_t size = 0;
  std::atomic<int> percent{0};  // written by the conversion's callback, read by the bar
  // Written by the worker that converts the document and read by the main thread once the
  // worker has handed the document over under the pool's lock.
  std::optional<int> code;  // once its conversion has ended
  std::string message;
  std::string staged;       // the output under its private name, until it is in place
  std::string page;         // the page written beside the output, when one is asked for
  std::string staged_page;  // the page under its private name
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat info;
  const bool directory = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  ::close(fd);
  return directory ? EISDIR : 0;
}

// One worker's own: its conversion object, and a private directory inside the output
// directory.  The filter reads each input there through a link, writes its output there under
// a private name and puts a column block's temporary files there, so the workers never create
// or remove names in one directory at the same time, an output is renamed into place without
// crossing file systems, and the user's input folder is never written.
class Worker {
 public:
  Worker(const BatchRequest& request, JqrtConversion* conversion, const WorkDir& work)
      : request_(request), conversion_(conversion), work_(work), link_(work.file(kLinkName)) {}

  void convert(size_t index, Document& d) {
    d.staged = work_.file(std::to_string(index) + ".dif");
    ResultContext context;
    context.input = d.input;
    context.output = d.output;
    context.list = d.list;
    int code = JQRT_CANNOT_OPEN;
    if (link_file(d.input, link_)) {
      code = run_filter(d);
      if (code == JQRT_MALFORMED_ESCAPE) locate_malformed_escape(conversion_, link_, context);
    } else {
      context.error = errno;
    }
    // A handed-over input the filter has finished with goes with its link; a kept one stays.
    struct stat info;
    d.drop_input = request_.hand_over && completed(code) && ::lstat(link_.c_str(), &info) != 0;
    ::unlink(link_.c_str());
    if (interrupted() && completed(code)) code = JQRT_ABORTED;  // Ctrl-C: nothing, warnings or not
    if (converted(code) && !d.page.empty()) code = write_page(index, d, context);
    if (!converted(code)) unstage(d);
    if (code == JQRT_CANNOT_OPEN && context.error == 0) context.error = diagnose_open(d.input);
    if (code == JQRT_LIST_CANNOT_OPEN && context.error == 0) {
      context.error = diagnose_create(d.list);
    }
    context.cancelled = interrupted();
    d.message = code == JQRT_OK ? "" : describe_result(static_cast<int16_t>(code), context);
    if (!page_message_.empty()) d.message = std::move(page_message_);
    page_message_.clear();
    d.code = code;
    d.percent.store(100, std::memory_order_relaxed);
    if (d.drop_input && !converted(code)) ::unlink(d.input.c_str());
  }

  void cancel() { jqrt_cancel(conversion_); }

 private:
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

  static void unstage(Document& d) {
    ::unlink(d.staged.c_str());
    d.staged.clear();
    if (!d.staged_page.empty()) ::unlink(d.staged_page.c_str());
    d.staged_page.clear();
  }

  // The page of the converted document, staged beside it; a conversion's result code.  A page
  // that cannot be written fails its document, so that a run again makes both.
  int write_page(size_t index, Document& d, ResultContext& context) {
    const bool pdf = request_.page == BatchPage::pdf;
    if (pdf && !fonts_) fonts_ = std::make_unique<PdfFonts>();
    if (pdf && !fonts_->problem().empty())
      return page_failed("cannot make a PDF: " + fonts_->problem());
    d.staged_page = work_.file(std::to_string(index) + (pdf ? ".pdf" : ".html"));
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
                           .stop = [&] { return write_error != 0; }};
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

  const BatchRequest& request_;
  JqrtConversion* conversion_;
  const WorkDir& work_;
  std::string link_;
  std::unique_ptr<PdfFonts> fonts_;  // loaded on the worker's thread at its first PDF
  std::string page_message_;         // why the page of the document at hand was not written
};

// Frees its conversion objects and removes its private directories when the batch ends.
struct WorkerResources {
  std::vector<JqrtConversion*> conversions;
  std::vector<std::unique_ptr<WorkDir>> directories;

  ~WorkerResources() {
    for (JqrtConversion* c : conversions) jqrt_free(c);
  }
};

// Makes up to `wanted` workers; fewer when memory or private directories run out.
struct Shortage {
  int code = JQRT_OK;
  std::string message;
};

std::vector<Worker> make_workers(const BatchRequest& request, const std::string& output_dir,
                                 unsigned wanted, WorkerResources& resources, Shortage& failure) {
  std::vector<Worker> workers;
  for (unsigned i = 0; i < wanted; ++i) {
    auto work = std::make_unique<WorkDir>();
    if (const auto error = work->create_in(output_dir)) {
      failure = {JQRT_CANNOT_CREATE, "cannot create a private directory in " +
                                         quoted_path(error->path, true) + ": " +
                                         error_text(error->error)};
      break;
    }
    JqrtConversion* conversion = jqrt_create();
    if (conversion == nullptr) {
      failure = {JQRT_OUT_OF_MEMORY, "not enough memory for a conversion"};
      break;
    }
    resources.conversions.push_back(conversion);
    workers.emplace_back(request, conversion, *work);
    resources.directories.push_back(std::move(work));
  }
  return workers;
}

class Pool {
 public:
  Pool(const BatchRequest& request, std::vector<Document>& documents, int output_dir)
      : request_(request), documents_(documents), output_dir_(output_dir) {}

  void run(std::vector<Worker>& workers, ProgressBar* bar) {
    running_ = workers.size();
    std::vector<std::thread> threads;
    for (Worker& w : workers) threads.emplace_back([this, &w] { work(w); });
    const auto start = std::chrono::steady_clock::now();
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
    for (;;) {
      const size_t index = next_.fetch_add(1);
      if (index >= documents_.size() || interrupted()) break;
      worker.convert(index, documents_[index]);
      std::lock_guard lock(mutex_);
      ++finished_;
      if (converted(*documents_[index].code)) ready_.push_back(index);
      if (ready_.size() == kGroupLimit) changed_.notify_one();
    }
    std::lock_guard lock(mutex_);
    --running_;
    changed_.notify_one();
  }

  void cancel_all(std::vector<Worker>& workers) {
    cancelled_ = true;
    for (Worker& w : workers) w.cancel();
  }

  // Every output of the group reaches the disk in one pass of the file system before any of
  // them takes its name: a file under its final name is always whole.
  void commit(const std::vector<size_t>& group) {
    if (group.empty()) return;
    if (request_.sync && ::syncfs(output_dir_) != 0) {
      const int error = errno;
      for (const size_t i : group) fail(documents_[i], JQRT_WRITE_ERROR, error);
      return;
    }
    for (const size_t i : group) put_in_place(documents_[i]);
    if (request_.sync) ::fsync(output_dir_);
  }

  // A replaced file's permissions go to its successor; a new one keeps those the filter gave
  // it on creation.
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

  // Renames a staged file into place; the errno of what failed, or 0.
  static int place(const std::string& staged, const std::string& destination) {
    struct stat existing;
    if (::stat(destination.c_str(), &existing) == 0) {
      if (S_ISDIR(existing.st_mode)) return EISDIR;
      if (::chmod(staged.c_str(), existing.st_mode & 07777) != 0) return errno;
    }
    return ::rename(staged.c_str(), destination.c_str()) == 0 ? 0 : errno;
  }

  static void fail(Document& d, int code, int error) {
    ::unlink(d.staged.c_str());
    d.staged.clear();
    if (!d.staged_page.empty()) ::unlink(d.staged_page.c_str());
    d.staged_page.clear();
    d.code = code;
    ResultContext context;
    context.input = d.input;
    context.output = d.output;
    context.error = error;
    d.message = describe_result(static_cast<int16_t>(code), context);
  }

  double overall() const {
    double total = 0, done = 0;
    for (const Document& d : documents_) {
      const double weight = static_cast<double>(d.size) + 1;  // empty files count too
      total += weight;
      done += weight * d.percent.load(std::memory_order_relaxed) / 100.0;
    }
    return total > 0 ? done / total : 1.0;
  }

  std::string status(std::chrono::steady_clock::time_point start) const {
    size_t finished;
    {
      std::lock_guard lock(mutex_);
      finished = finished_;
    }
    std::string text = std::to_string(finished) + "/" + std::to_string(documents_.size());
    if (interrupted()) return text + " cancelling";
    const double fraction = overall();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (fraction > 0.01 && fraction < 1 && seconds >= 1) {
      text +=
          "  " + std::to_string(static_cast<long>(seconds * (1 - fraction) / fraction)) + " s left";
    }
    return text;
  }

  const BatchRequest& request_;
  std::vector<Document>& documents_;
  const int output_dir_;
  std::atomic<size_t> next_{0};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<size_t> ready_;  // converted, waiting for the next group commit
  size_t finished_ = 0;
  size_t running_ = 0;
  bool cancelled_ = false;
};

std::string first_line(std::string text) {
  const size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

int summarise(const BatchRequest& request, const std::vector<Document>& documents) {
  size_t clean = 0, warned = 0, failed = 0, skipped = 0;
  std::optional<int> first_failure;
  for (const Document& d : documents) {
    if (!d.code) {
      ++skipped;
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
    std::fprintf(stderr, "jqr18t: %zu documents: %zu converted, %zu with warnings, %zu failed",
                 documents.size(), clean, warned, failed);
    if (skipped > 0) std::fprintf(stderr, ", %zu not started (cancelled)", skipped);
    std::fprintf(stderr, "\n");
  }
  for (const Document& d : documents) {
    if (!d.code || *d.code == 0 || *d.code == JQRT_CONVERTED_WARNINGS) continue;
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
  }
  return true;
}

int open_output_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return -1;
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

int run_batch(const BatchRequest& request) {
  std::vector<Document> documents(request.files.size());
  if (!plan(request, documents)) return kUsageError;
  const int output_dir = open_output_dir(request.output_dir);
  if (output_dir < 0) {
    std::fprintf(stderr, "jqr18t: cannot create output directory %s: %s\n",
                 quoted_path(request.output_dir, true).c_str(), error_text(errno).c_str());
    return JQRT_CANNOT_CREATE;
  }
  handle_interrupts();
  WorkerResources resources;
  Shortage failure;
  const unsigned wanted =
      static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(request.jobs, documents.size())));
  std::vector<Worker> workers =
      make_workers(request, absolute_path(request.output_dir), wanted, resources, failure);
  if (workers.empty()) {
    std::fprintf(stderr, "jqr18t: %s\n", failure.message.c_str());
    ::close(output_dir);
    return failure.code;
  }
  std::optional<ProgressBar> bar;
  uint64_t total = 0;
  for (const Document& d : documents) total += d.size;
  if (request.progress_bar && !request.quiet) bar.emplace(STDERR_FILENO, "batch", total);
  Pool pool(request, documents, output_dir);
  pool.run(workers, bar ? &*bar : nullptr);
  if (bar) bar->finish();
  ::close(output_dir);
  return summarise(request, documents);
}

}  // namespace jqr::cli
