// The service's counters, in Prometheus' text format: requests by path and status,
// conversions by result code, bytes in and out, a latency histogram, requests in flight.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace jqr::service {

class Metrics {
 public:
  // Upper bounds of the latency histogram's buckets, in seconds (+Inf follows).
  static constexpr std::array<double, 14> kLatencyBounds{
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

  void request_started() { in_flight_.fetch_add(1, std::memory_order_relaxed); }
  // `path` is one the service knows, or "other"; `outcome` how the request ended, as the
  // access log says it.
  void request_finished(const std::string& path, unsigned status, std::string_view outcome,
                        uint64_t bytes_in, uint64_t bytes_out, double seconds);
  void conversion_ended(int16_t result);

  struct Gauges {
    size_t busy_workers = 0;
    size_t queued = 0;
    size_t workers = 0;
    size_t connections = 0;
    size_t max_connections = 0;
    uint64_t log_lines_lost = 0;
  };
  std::string text(const Gauges& gauges) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::tuple<std::string, unsigned, std::string>, uint64_t> requests_;
  std::map<int16_t, uint64_t> conversions_;
  uint64_t bytes_in_ = 0;
  uint64_t bytes_out_ = 0;
  std::array<uint64_t, kLatencyBounds.size()> buckets_{};
  uint64_t latency_count_ = 0;
  double latency_sum_ = 0;
  std::atomic<int64_t> in_flight_{0};
};

}  // namespace jqr::service
