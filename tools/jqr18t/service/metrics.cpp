// Prometheus' text exposition format: # HELP and # TYPE before each family, counters ending in
// _total, the histogram's buckets cumulative with le labels.
#include "service/metrics.h"

#include <cstdio>

namespace jqr::service {
namespace {

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

void family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

void Metrics::request_finished(const std::string& path, unsigned status, uint64_t bytes_in,
                               uint64_t bytes_out, double seconds) {
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  ++requests_[{path, status}];
  bytes_in_ += bytes_in;
  bytes_out_ += bytes_out;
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

std::string Metrics::text(const Gauges& gauges) const {
  std::string out;
  std::lock_guard lock(mutex_);
  family(out, "jqr18t_http_requests_total", "counter", "Requests answered, by path and status.");
  for (const auto& [key, count] : requests_) {
    out += "jqr18t_http_requests_total{path=\"" + key.first + "\",status=\"" +
           std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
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
  for (size_t i = 0; i < kLatencyBounds.size(); ++i) {
    out += "jqr18t_http_request_duration_seconds_bucket{le=\"" + number(kLatencyBounds[i]) +
           "\"} " + std::to_string(buckets_[i]) + "\n";
  }
  out += "jqr18t_http_request_duration_seconds_bucket{le=\"+Inf\"} " +
         std::to_string(latency_count_) + "\n";
  out += "jqr18t_http_request_duration_seconds_sum " + number(latency_sum_) + "\n";
  out += "jqr18t_http_request_duration_seconds_count " + std::to_string(latency_count_) + "\n";
  family(out, "jqr18t_http_requests_in_flight", "gauge",
         "Requests whose first line has been read and whose answer is not yet sent.");
  out += "jqr18t_http_requests_in_flight " +
         std::to_string(in_flight_.load(std::memory_order_relaxed)) + "\n";
  family(out, "jqr18t_workers", "gauge", "Conversion workers.");
  out += "jqr18t_workers " + std::to_string(gauges.workers) + "\n";
  family(out, "jqr18t_workers_busy", "gauge", "Workers running a job.");
  out += "jqr18t_workers_busy " + std::to_string(gauges.busy_workers) + "\n";
  family(out, "jqr18t_queue_length", "gauge", "Jobs waiting for a worker.");
  out += "jqr18t_queue_length " + std::to_string(gauges.queued) + "\n";
  return out;
}

}  // namespace jqr::service
