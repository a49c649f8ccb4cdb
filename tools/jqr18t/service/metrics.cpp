// Prometheus' text exposition format: # HELP and # TYPE before each family, counters ending in
// _total, the histogram's buckets cumulative with le labels.
#include "service/metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace jqr::service {
namespace {

// Fifteen significant digits keep bounds as they are written in the source: 0.1 comes out as
// "0.1", where seventeen would give 0.10000000000000001. Whole numbers below 1e15 print without an
// exponent, and the longest result still fits the 32 bytes.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// Call it once per family, directly before that family's samples, since the format wants them in
// one group. The help text goes out unescaped, so it must hold no backslash or newline.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// The process's own figures, under the names every Prometheus client library gives them.
struct ProcessFigures {
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double open_fds = 0;
  double max_fds = 0;
  double start_time = 0;  // seconds since the epoch
  double cpu_seconds = 0;
};

// Seconds since the epoch at which the system booted, from the "btime" line, whose prefix is six
// characters long; 0 if there is no such line.
double boot_time() {
  std::ifstream stat("/proc/stat");
  for (std::string line; std::getline(stat, line);) {
    if (line.starts_with("btime ")) return std::stod(line.substr(6));
  }
  return 0;
}

ProcessFigures process_figures() {
  ProcessFigures f;
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Clock ticks per second, the unit in which /proc/self/stat gives the start time.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  // The first two fields are the total and the resident size, both in pages: 500 pages of 4096
  // bytes make 2048000. If either cannot be read, both figures stay 0.
  if (statm >> pages >> resident) {
    f.virtual_bytes = pages * page;
    f.resident_bytes = resident * page;
  }
  std::ifstream stat("/proc/self/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The fields after the command's name, which is in parentheses and may hold spaces; the
  // start time is the 22nd field of the line, the 20th after the name.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> after{std::istream_iterator<std::string>(fields), {}};
  // The first entry here is the line's third field, so index 19 is the 22nd. It counts ticks since
  // boot: 250000 ticks at 100 a second put the start 2500 seconds after the boot time.
  if (after.size() > 19) f.start_time = boot_time() + std::stod(after[19]) / ticks;
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    // The microseconds need no carry: 1.7 s user and 0.6 s system give 1 + 1300000 / 1e6 = 2.3.
    f.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  std::error_code ec;
  // With the error code, a failure to open or advance ends the loop instead of throwing, and the
  // count stays at what was reached. The count includes the descriptors this function itself has
  // open: the two streams above and the directory being listed.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.open_fds;
  }
  rlimit limit{};
  // The soft limit, the one the kernel enforces.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) f.max_fds = static_cast<double>(limit.rlim_cur);
  return f;
}

void process_text(std::string& out) {
  const ProcessFigures f = process_figures();
  const std::pair<const char*, double> gauges[] = {
      {"process_resident_memory_bytes", f.resident_bytes},
      {"process_virtual_memory_bytes", f.virtual_bytes},
      {"process_open_fds", f.open_fds},
      {"process_max_fds", f.max_fds},
      {"process_start_time_seconds", f.start_time}};
  // Matched to the gauges by position, so an entry added to one array needs its counterpart at the
  // same index in the other.
  const char* help[] = {"Resident memory size in bytes.", "Virtual memory size in bytes.",
                        "Number of open file descriptors.",
                        "Maximum number of open file descriptors.",
                        "Start time of the process since the epoch, in seconds."};
  for (size_t i = 0; i < std::size(gauges); ++i) {
    family(out, gauges[i].first, "gauge", help[i]);
    out += std::string(gauges[i].first) + " " + number(gauges[i].second) + "\n";
  }
  family(out, "process_cpu_seconds_total", "counter", "User and system CPU time, in seconds.");
  out += "process_cpu_seconds_total " + number(f.cpu_seconds) + "\n";
}

}  // namespace

// Each call must pair with one earlier request_started(), or the in-flight gauge drifts. That
// gauge is atomic and changes outside the lock; everything after it is guarded by the mutex.
void Metrics::request_finished(const std::string& path, unsigned status, std::string_view outcome,
                               uint64_t bytes_in, uint64_t bytes_out, double seconds) {
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  // A new combination starts from 0. Entries are not removed, so the paths passed in must come
  // from a small fixed set.
  ++requests_[{path, status, std::string(outcome)}];
  bytes_in_ += bytes_in;
  bytes_out_ += bytes_out;
  // Counts the request in every bucket whose bound it does not exceed, which makes the stored
  // buckets cumulative: 0.03 s raises those from 0.05 to 10, and 12 s raises none and shows only
  // in the total count.
  for (size_t i = 0; i < kLatencyBounds.size(); ++i) {
    if (seconds <= kLatencyBounds[i]) ++buckets_[i];
  }
  ++latency_count_;
  latency_sum_ += seconds;
}

void Metrics::conversion_ended(int16_t result) {
  std::lock_guard lock(mutex_);
  ++conversions_[result];
}

// The lock is held throughout, so the request, conversion, byte and latency figures all belong to
// one moment. The gauges are whatever the caller sampled beforehand.
std::string Metrics::text(const Gauges& gauges) const {
  std::string out;
  std::lock_guard lock(mutex_);
  family(out, "jqr18t_http_requests_total", "counter",
         "Requests, by path, status and how they ended.");
  // Label values are written unescaped, so a path or outcome must hold no quote, backslash or
  // newline.
  for (const auto& [key, count] : requests_) {
    const auto& [path, status, outcome] = key;
    out += "jqr18t_http_requests_total{path=\"" + path + "\",status=\"" + std::to_string(status) +
           "\",outcome=\"" + outcome + "\"} " + std::to_string(count) + "\n";
  }
  family(out, "jqr18t_conversions_total", "counter",
         "Conversions run by the filter, by result code.");
  for (const auto& [code, count] : conversions_) {
    out += "jqr18t_conversions_total{result=\"" + std::to_string(code) + "\"} " +
           std::to_string(count) + "\n";
  }
  family(out, "jqr18t_http_request_bytes_total", "counter", "Bytes of request bodies read.");
  out += "jqr18t_http_request_bytes_total " + std::to_string(bytes_in_) + "\n";
  family(out, "jqr18t_http_response_bytes_total", "counter", "Bytes of response bodies sent.");
  out += "jqr18t_http_response_bytes_total " + std::to_string(bytes_out_) + "\n";
  family(out, "jqr18t_http_request_duration_seconds", "histogram",
         "Time from a request's first line to the end of its answer.");
  // Written as stored, because request_finished() has already accumulated them; adding them up
  // here would count requests twice.
  for (size_t i = 0; i < kLatencyBounds.size(); ++i) {
    out += "jqr18t_http_request_duration_seconds_bucket{le=\"" + number(kLatencyBounds[i]) +
           "\"} " + std::to_string(buckets_[i]) + "\n";
  }
  // The +Inf bucket has to equal the _count sample, so both come from the same counter.
  out += "jqr18t_http_request_duration_seconds_bucket{le=\"+Inf\"} " +
         std::to_string(latency_count_) + "\n";
  out += "jqr18t_http_request_duration_seconds_sum " + number(latency_sum_) + "\n";
  out += "jqr18t_http_request_duration_seconds_count " + std::to_string(latency_count_) + "\n";
  family(out, "jqr18t_http_requests_in_flight", "gauge",
         "Requests whose first line has been read and whose answer is not yet sent.");
  out += "jqr18t_http_requests_in_flight " +
         std::to_string(in_flight_.load(std::memory_order_relaxed)) + "\n";
  family(out, "jqr18t_http_connections", "gauge", "Connections open.");
  out += "jqr18t_http_connections " + std::to_string(gauges.connections) + "\n";
  family(out, "jqr18t_http_connections_max", "gauge", "Connections that may be open at once.");
  out += "jqr18t_http_connections_max " + std::to_string(gauges.max_connections) + "\n";
  family(out, "jqr18t_access_log_lines_lost_total", "counter",
         "Access-log lines that could not be written.");
  out += "jqr18t_access_log_lines_lost_total " + std::to_string(gauges.log_lines_lost) + "\n";
  family(out, "jqr18t_workers", "gauge", "Conversion workers.");
  out += "jqr18t_workers " + std::to_string(gauges.workers) + "\n";
  family(out, "jqr18t_workers_busy", "gauge", "Workers running a job.");
  out += "jqr18t_workers_busy " + std::to_string(gauges.busy_workers) + "\n";
  family(out, "jqr18t_queue_length", "gauge", "Jobs waiting for a worker.");
  out += "jqr18t_queue_length " + std::to_string(gauges.queued) + "\n";
  // Uses none of the members, only what the system reports about the process.
  process_text(out);
  return out;
}

}  // namespace jqr::service
