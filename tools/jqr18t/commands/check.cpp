// check reads each file through the page layout the views use, keeping no page, and hears
// every problem the layout meets.  Files are read on a pool of threads and reported in the
// order given, each as soon as it and every file before it is done.
#include "commands/check.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "common/display_name.h"
#include "common/exit_status.h"
#include "common/file_io.h"
#include "common/input_stream.h"
#include "common/interrupts.h"
#include "common/messages.h"
#include "jqr18t.h"
#include "notation/notation.h"
#include "view/page_model.h"
#include "view/problem_text.h"

namespace jqr::cli {
namespace {

constexpr int kNotNavyDif = kNotationError;          // 65: the file is not the data check reads
constexpr std::string_view kSignature = "\x1b[1$K";  // a Navy DIF document's first bytes

// What became of one file.
struct FileReport {
  int code = 0;                   // 0 sound, 12 with problems, or why it could not be checked
  std::vector<Problem> problems;  // the first kMostProblemLines
  size_t count = 0;               // all of them
  std::string failure;            // why it could not be checked, in words
};

// Reads one file through the layout.
FileReport check_file(const std::string& path) {
  FileReport report;
  InputStream in;
  if (const int error = in.open(path); error != 0) {
    report.code = JQRT_CANNOT_OPEN;
    report.failure = "cannot open it: " + error_text(error);
    return report;
  }
  PagedDocument document([](Page&) {},
                         LayoutOptions{.problems =
                                           [&](const Problem& p) {
                                             if (++report.count <= kMostProblemLines) {
                                               report.problems.push_back(p);
                                             }
                                           },
                                       .unclosed_region = {}});
  std::string head, piece;
  while (head.size() < kSignature.size() && in.read(piece)) head += piece;
  // A file that ends inside the signature is a Navy DIF document cut off, as the views draw it.
  const bool cut_signature = !head.empty() && head.size() < kSignature.size() &&
                             std::string_view(kSignature).starts_with(head);
  if (in.error() == 0 && !std::string_view(head).starts_with(kSignature) && !cut_signature) {
    report.code = kNotNavyDif;
    report.failure = head.empty() ? "it is empty, not a Navy DIF document"
                                  : "it is not a Navy DIF document: it does not begin with "
                                    "ESC \"[1$K\" (convert an intermediate file first)";
    return report;
  }
  document.feed(head);
  while (in.error() == 0 && in.read(piece)) document.feed(piece);
  if (in.error() != 0) {
    report.code = in.error() == EINTR ? JQRT_ABORTED : JQRT_READ_ERROR;
    report.failure = "cannot read it: " + error_text(in.error());
    report.problems.clear();
    report.count = 0;
    return report;
  }
  document.finish();
  // A header that never closes is known only at the end, its opening earlier.
  std::stable_sort(report.problems.begin(), report.problems.end(),
                   [](const Problem& a, const Problem& b) { return a.offset < b.offset; });
  report.code = report.count == 0 ? JQRT_OK : JQRT_CONVERTED_WARNINGS;
  return report;
}

std::string count_of(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The lines of one file's report as text.
void print_text(const std::string& path, const FileReport& r) {
  const std::string name = quoted_path(path, false);
  if (!r.failure.empty()) {  // a file that could not be checked: a failure, told as one
    std::fflush(stdout);
    std::fprintf(stderr, "jqr18t: %s: %s\n", name.c_str(), r.failure.c_str());
    return;
  }
  for (const Problem& p : r.problems) {
    std::printf("%s: %s\n", name.c_str(),
                problem_text(p.offset, p.what, p.bytes, p.detail).c_str());
  }
  if (r.count > r.problems.size()) {
    std::printf(
        "%s: %s not listed one by one\n", name.c_str(),
        count_of(r.count - r.problems.size(), "further problem", "further problems").c_str());
  }
}

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return hex;
}

void print_json(const std::string& path, const FileReport& r) {
  nlohmann::json line;
  line["file"] = display_name(path);
  // A name that is not UTF-8 reads the same as others once its stray bytes are U+FFFD: its
  // bytes too, in hexadecimal, so that a script finds the file it is about.
  if (line["file"] != path) line["file_bytes"] = hex_of(path);
  line["status"] = !r.failure.empty() ? "failed" : r.count == 0 ? "sound" : "warnings";
  line["code"] = r.code;
  if (!r.failure.empty()) line["failure"] = r.failure;
  line["problems"] = nlohmann::json::array();
  for (const Problem& p : r.problems) {
    nlohmann::json problem{
        {"offset", p.offset}, {"problem", std::string(p.what)}, {"unreadable", p.unreadable}};
    if (!p.bytes.empty()) problem["bytes"] = render_notation_line(p.bytes, View::dif);
    if (!p.detail.empty()) problem["detail"] = p.detail;
    line["problems"].push_back(problem);
  }
  line["count"] = r.count;
  std::printf("%s\n", line.dump().c_str());
}

struct Tally {
  size_t sound = 0, warned = 0, failed = 0, unchecked = 0;
  std::optional<int> first_failure;

  void add(const FileReport& r) {
    if (r.code == JQRT_OK) {
      ++sound;
    } else if (r.code == JQRT_CONVERTED_WARNINGS) {
      ++warned;
    } else if (r.code == JQRT_ABORTED) {
      ++unchecked;
    } else {
      ++failed;
      if (!first_failure) first_failure = r.code;
    }
  }
};

// What became of the lines written so far: 0 once they are out, or the errno of the write that
// failed.
int flushed() {
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return 0;
  return errno != 0 ? errno : EIO;
}

void print_summary(const CheckRequest& request, const Tally& t) {
  const size_t files = request.files.size();
  if (request.json) {
    const nlohmann::json summary{{"summary",
                                  {{"files", files},
                                   {"sound", t.sound},
                                   {"warnings", t.warned},
                                   {"failed", t.failed},
                                   {"not_checked", files - t.sound - t.warned - t.failed}}}};
    std::printf("%s\n", summary.dump().c_str());
    return;
  }
  std::string line = count_of(files, "file", "files") + ": " + std::to_string(t.sound) +
                     " sound, " + std::to_string(t.warned) + " with problems, " +
                     std::to_string(t.failed) + " could not be checked";
  const size_t cancelled = files - t.sound - t.warned - t.failed;
  if (cancelled > 0) line += ", " + std::to_string(cancelled) + " not checked (cancelled)";
  std::fprintf(stderr, "jqr18t: %s\n", line.c_str());
}

// Each file read at once holds a descriptor: the limit is raised as far as it goes, and fewer
// are read at a time, with a warning, when even that is not enough, so that no sound file is
// told as one that could not be opened.
constexpr uint64_t kDescriptorsBesides = 16;  // standard streams, the program's own files

size_t affordable_readers(size_t wanted) {
  const uint64_t needed = kDescriptorsBesides + wanted;
  const uint64_t allowed = open_files_allowed(needed);
  if (allowed >= needed) return wanted;
  const size_t room = allowed > kDescriptorsBesides + 1 ? allowed - kDescriptorsBesides : 1;
  std::fprintf(stderr,
               "jqr18t: warning: %llu open files allowed (ulimit -n) let %zu files be read at "
               "once, not %zu; reading %zu at a time\n",
               static_cast<unsigned long long>(allowed), room, wanted, room);
  return room;
}

// The files read on `jobs` threads; each report handed to `report` in the order given, until
// `report` says it cannot take more.
class CheckPool {
 public:
  explicit CheckPool(const CheckRequest& request)
      : request_(request), reports_(request.files.size()) {}

  template <typename Report>
  void run(Report report) {
    const size_t jobs =
        affordable_readers(std::max<size_t>(1, std::min<size_t>(request_.jobs, reports_.size())));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < jobs; ++i) threads.emplace_back([this] { work(); });
    for (size_t i = 0; i < reports_.size(); ++i) {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [&] { return reports_[i].has_value() || stopped_ == threads.size(); });
      if (!reports_[i]) break;  // cancelled before it was read
      FileReport r = std::move(*reports_[i]);
      reports_[i].reset();
      lock.unlock();
      if (!report(i, r)) {
        given_up_ = true;
        break;
      }
    }
    for (std::thread& t : threads) t.join();
  }

 private:
  void work() {
    for (;;) {
      const size_t i = next_.fetch_add(1);
      if (i >= reports_.size() || interrupted() || given_up_) break;
      FileReport r = check_file(request_.files[i]);
      std::lock_guard lock(mutex_);
      reports_[i] = std::move(r);
      done_.notify_one();
    }
    std::lock_guard lock(mutex_);
    ++stopped_;
    done_.notify_one();
  }

  const CheckRequest& request_;
  std::vector<std::optional<FileReport>> reports_;  // done, not yet reported
  std::atomic<size_t> next_{0};
  std::atomic<bool> given_up_{false};  // the report cannot be written: no file more is read
  std::mutex mutex_;
  std::condition_variable done_;
  size_t stopped_ = 0;  // threads that ran out of files
};

}  // namespace

int run_check(const CheckRequest& request) {
  handle_interrupts();
  Tally tally;
  CheckPool pool(request);
  int write_error = 0;
  pool.run([&](size_t i, const FileReport& r) {
    tally.add(r);
    if (r.code == JQRT_ABORTED) return true;
    if (request.json) {
      print_json(request.files[i], r);
    } else {
      print_text(request.files[i], r);
    }
    write_error = flushed();
    return write_error == 0;
  });
  if (write_error == 0) {
    print_summary(request, tally);
    write_error = flushed();
  }
  // A report that never reached its reader is no report: a full disk, a reader gone.
  if (write_error != 0) {
    std::fprintf(stderr, "jqr18t: cannot write standard output: %s\n",
                 error_text(write_error).c_str());
    return JQRT_WRITE_ERROR;
  }
  if (interrupted()) return JQRT_ABORTED;
  if (tally.first_failure) return *tally.first_failure;
  return tally.warned > 0 ? JQRT_CONVERTED_WARNINGS : JQRT_OK;
}

}  // namespace jqr::cli
