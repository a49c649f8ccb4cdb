// One line for each request, as JSON, for the operator: when it came, its id, what it asked,
// what it was answered, how long it took and from where.  Each line is written with one write,
// so lines from the I/O threads never mix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace jqr::service {

struct AccessEntry {
  std::string request_id;
  std::string method;  // empty when the head could not be read
  std::string path;    // the target's path, without its query
  unsigned status = 0;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  double seconds = 0;
  std::optional<int> result;  // the filter's result code, when a conversion ran
  std::string peer;           // the client's address and port
};

class AccessLog {
 public:
  // "-" (standard error), "off", or a file, appended to.  The errno when the file cannot be
  // opened, 0 otherwise.
  int open(const std::string& where);
  ~AccessLog();

  void write(const AccessEntry& entry) const;

 private:
  int fd_ = 2;
  bool owned_ = false;
};

// The id a request is known by: the client's X-Request-Id when it is one (1 to 128 characters
// of letters, digits and -_.:/+=@), a new one otherwise.
std::string request_id(std::string_view offered);

}  // namespace jqr::service
