// The access log's lines, written by nlohmann-json, so that any byte of a path a client sent is
// escaped (and bytes that are not UTF-8 replaced).
#include "service/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "common/file_io.h"
#include "common/messages.h"

namespace jqr::service {

namespace {

constexpr size_t kLongestId = 128;
constexpr size_t kLongestPath = 1024;  // a line stays short enough to be written in one piece

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  return text;
}

bool id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.:/+=@").find(c) != std::string_view::npos;
}

bool is_off(std::string_view where) {
  return where.size() == 3 && (where[0] | 0x20) == 'o' && (where[1] | 0x20) == 'f' &&
         (where[2] | 0x20) == 'f';
}

// Never waited on: a FIFO without a reader is refused at once, and a log whose reader falls
// behind loses lines rather than holding up the requests.
int open_file(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0640);
}

}  // namespace

int AccessLog::open(const std::string& where) {
  where_ = where == "-" ? "on standard error" : cli::quoted_path(where, true);
  if (where == "-") return 0;
  if (is_off(where)) {
    fd_ = -1;
    return 0;
  }
  fd_ = open_file(where);
  if (fd_ < 0) return errno;
  path_ = where;
  owned_ = true;
  return 0;
}

int AccessLog::reopen() const {
  if (!owned_) return 0;
  const int fd = open_file(path_);
  if (fd < 0) return errno;
  // dup2 swaps the file under the same descriptor at once: a line being written goes whole to
  // the old file or to the new one.
  const int error = ::dup2(fd, fd_) < 0 ? errno : 0;
  ::close(fd);
  return error;
}

AccessLog::~AccessLog() {
  if (owned_) ::close(fd_);
}

void AccessLog::write(const AccessEntry& e) const {
  if (fd_ < 0) return;
  nlohmann::ordered_json line;
  line["time"] = utc_now();
  line["id"] = e.request_id;
  line["method"] = e.method;
  line["path"] = e.path.substr(0, kLongestPath);
  line["status"] = e.status;
  line["bytes_in"] = e.bytes_in;
  line["bytes_out"] = e.bytes_out;
  line["seconds"] = std::round(e.seconds * 1e6) / 1e6;
  line["outcome"] = e.outcome;
  line["problem"] = e.problem.empty() ? nlohmann::json() : nlohmann::json(e.problem);
  line["result"] = e.result ? nlohmann::json(*e.result) : nlohmann::json();
  line["peer"] = e.peer;
  const std::string text =
      line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // A log that cannot be written (a full disk, a reader that does not keep up) costs the
  // request nothing; the line is counted as lost, and the first loss is told.
  const ssize_t written = ::write(fd_, text.data(), text.size());
  if (written == static_cast<ssize_t>(text.size())) return;
  const int error = written < 0 ? errno : 0;
  if (lost_.fetch_add(1, std::memory_order_relaxed) == 0) {
    std::fprintf(stderr,
                 "jqr18t: the access log %s cannot be written: %s; lines are lost from now on "
                 "while it cannot (jqr18t_access_log_lines_lost_total counts them)\n",
                 where_.c_str(),
                 error != 0 ? cli::error_text(error).c_str() : "a line went in part");
  }
}

std::string request_id(std::string_view offered) {
  if (!offered.empty() && offered.size() <= kLongestId) {
    bool fits = true;
    for (const char c : offered) fits = fits && id_character(c);
    if (fits) return std::string(offered);
  }
  thread_local std::mt19937_64 random{std::random_device{}()};
  char id[40];
  std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  return id;
}

}  // namespace jqr::service
