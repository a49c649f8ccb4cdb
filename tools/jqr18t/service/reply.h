// An answer of the service before it meets the wire: status, type, body and the headers of its
// own; the headers every answer carries are added where it is sent.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace jqr::service {

struct Reply {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Jqr18t-Result, Retry-After
  std::string csp;  // the page's own Content-Security-Policy; empty: the one that allows nothing
  int16_t result = -1;  // the filter's result code, for the metrics; -1 when none ran
};

}  // namespace jqr::service
