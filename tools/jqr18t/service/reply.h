// An answer of the service before it meets the wire: status, type, body and the headers of its
// own; the headers every answer carries are added where it is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace jqr::service {

// An open file whose bytes are an answer's body: sent from its start, never read whole.  Its
// name may be gone already; the file goes when the last holder lets it go.
struct BodyFile {
  BodyFile(int file, uint64_t bytes) : fd(file), size(bytes) {}
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  int fd;
  uint64_t size;
};

struct Problem;

struct Reply {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::shared_ptr<BodyFile> file;                            // when set, the body: `body` is empty
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Jqr18t-Result, Retry-After
  std::string csp;  // the page's own Content-Security-Policy; empty: the one that allows nothing
  int16_t result = -1;               // the filter's result code, for the metrics; -1 when none ran
  std::shared_ptr<Problem> problem;  // what `body` says, for an answer that is a problem
};

}  // namespace jqr::service
