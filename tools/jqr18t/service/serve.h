// jqr18t serve: the conversion service over HTTP/1.1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jqr::service {

struct ServeOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 8080;
  unsigned jobs = 1;   // conversions at once
  unsigned queue = 0;  // jobs that may wait for a worker; 0: four per worker, at least 64
  uint64_t max_bytes = 64ull << 20;
  double timeout = 60;         // seconds from a body's end to its answer
  double head_timeout = 5;     // seconds for a request's head, from the connection or answer
  double read_timeout = 30;    // seconds for a body, and for each piece of an answer
  double grace = 10;           // seconds a stop waits for the requests in flight
  double drain_delay = 0;      // seconds a stop keeps accepting, /readyz failing, before it closes
  size_t max_connections = 0;  // 0: as many as the descriptor limit leaves room for
  std::string access_log = "-";  // a line per request: "-" standard error, "off", or a file
};

// The connections a service with `jobs` workers may keep open under a descriptor limit of
// `descriptors`: what the workers and the service's own files leave, three for each
// connection (its socket, its folder, the file its body or answer is in).
size_t default_max_connections(uint64_t descriptors, unsigned jobs);

// The range of every time the service is given, in seconds: a millisecond (or nothing, where
// nothing means no wait) to a day.
inline constexpr double kShortestTime = 0.001;
inline constexpr double kLongestTime = 86400;

// Why `text` is no time from `lowest` to kLongestTime seconds, in a few words; empty when it is.
std::string seconds_problem(const std::string& text, double lowest);

// The largest body the service may be told to take: a body is kept whole in TMPDIR, and the
// filter reads some tens of megabytes a second, so past this it is no document.
inline constexpr uint64_t kLargestBody = 16ull << 30;

struct Listen {
  std::string host;
  uint16_t port = 0;
};
// "HOST:PORT", "[IPV6]:PORT" or ":PORT" (every address of both families); nothing when it
// cannot be read.
std::optional<Listen> parse_listen(std::string_view text);

// A size in bytes with an optional K, M or G (powers of 1024), from 1 byte to kLargestBody;
// nothing when it cannot be read or is out of that range.
std::optional<uint64_t> parse_size(std::string_view text);

// Serves until SIGTERM or SIGINT (SIGHUP opens the access log again); 0 after a stop, 13 after a
// stop that cut requests short (the grace period ended, or a second signal came), 71 when the
// service cannot start.
int run_serve(const ServeOptions& options);

}  // namespace jqr::service
