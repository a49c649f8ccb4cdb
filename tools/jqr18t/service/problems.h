// Errors as problem documents (application/problem+json): a type, the status and its title, a
// detail for people, and where there are some the filter's result code and the byte offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/reply.h"

namespace jqr::service {

struct Problem {
  Problem(unsigned s, std::string t, std::string d)
      : status(s), type(std::move(t)), detail(std::move(d)) {}

  unsigned status;
  std::string type;  // a URI naming the kind of problem; about:blank for HTTP's own
  std::string detail;
  std::string title;               // empty: the status's own phrase
  std::optional<int> code;         // the filter's result code
  std::optional<uint64_t> offset;  // the byte of the input it concerns
  std::optional<size_t> line;      // for notation: line and column, from 1
  std::optional<size_t> column;
  std::vector<std::string> accepted;  // for 415: the media types a body may have
  std::string request_id;             // the request's, as its answer's X-Request-Id says
};

Reply problem_reply(const Problem& problem);

// The problem document of `reply`, if it is one, with the request's id in it.
void add_request_id(Reply& reply, const std::string& id);

// A size for people: "64 MiB", "512 KiB", "1.5 MiB", "100 bytes".
std::string size_text(uint64_t bytes);

// The reason phrase of a status the service answers with.
std::string status_title(unsigned status);

}  // namespace jqr::service
