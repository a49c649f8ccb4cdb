// Errors as problem documents (application/problem+json): a type, the status and its title, a
// detail for people, and where there are some the filter's result code and the byte offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/reply.h"

namespace jqr::service {

// A problem the service answers with, by its slug: a short name for why it was refused, in the
// access log, and the last part of its type for the problems of the service's own.
struct Problem {
  // The status and the type come from the slug's row of the table of problems.
  Problem(std::string_view slug, std::string detail);

  unsigned status;
  std::string slug;
  std::string detail;
  std::optional<int> code;         // the filter's result code
  std::optional<uint64_t> offset;  // the byte of the input it concerns
  std::optional<size_t> line;      // for notation: line and column, from 1
  std::optional<size_t> column;
  std::vector<std::string> accepted;  // for 415: the media types a body may have
  std::string request_id;             // the request's, as its answer's X-Request-Id says

  // A URI naming the kind of problem: urn:jqr18t:problem:SLUG for the service's own, and
  // about:blank for those HTTP's status says all of.
  std::string type() const;
};

Reply problem_reply(const Problem& problem);

// The problem document of `reply`, if it is one, with the request's id in it.
void add_request_id(Reply& reply, const std::string& id);

// A size for people: "64 MiB", "512 KiB", "1.5 MiB", "100 bytes".
std::string size_text(uint64_t bytes);

// The reason phrase of a status the service answers with, which is also the title of each of
// its problem documents.
std::string status_title(unsigned status);

}  // namespace jqr::service
