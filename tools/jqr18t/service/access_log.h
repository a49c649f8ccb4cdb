// One line for each request, as JSON, for the operator: when it came, its id, what it asked,
// what it was answered, how long it took and from where.  Each line is written with one write,
// so lines from the I/O threads never mix.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jqr::service {

struct AccessEntry {
  std::string request_id;
  std::string method;  // empty when the head could not be read
  std::string path;    // the target's path, without its query
  unsigned status = 0;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  double seconds = 0;
  std::string_view outcome;   // answered, client-gone, body-timeout, write-timeout, stopped
  std::string problem;        // the slug of the problem answered with, when it was one
  std::optional<int> result;  // the filter's result code, when a conversion ran
  std::string peer;           // the client's address and port
};

class AccessLog {
 public:
  // "-" (standard error), "off" in any case, or a file, appended to.  The errno when the file
  // cannot be opened, 0 otherwise.
  int open(const std::string& where);
  ~AccessLog();
  // Opens the file again by its name, as after the log was rotated; the errno when it cannot
  // be (the old file is kept then), 0 otherwise and for standard error or off.
  int reopen() const;

  // Writes the line, or counts it as lost (saying so on standard error the first time).
  void write(const AccessEntry& entry) const;
  uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }

 private:
  int fd_ = 2;
  bool owned_ = false;
  std::string path_;   // the file's, when it is one
  std::string where_;  // the log's place, as messages name it
  mutable std::atomic<uint64_t> lost_{0};
};

// The id a request is known by: the client's X-Request-Id when it is one (1 to 128 characters
// of letters, digits and -_.:/+=@), a new one otherwise.
std::string request_id(std::string_view offered);

}  // namespace jqr::service
