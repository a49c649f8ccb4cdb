// The strict reading of a request's framing.  Lists are taken apart by Beast's own list
// parsers, hosts by uriparser; nothing here reads HTTP syntax by hand.
#include "service/framing.h"

#include <uriparser/Uri.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <string>

#include "service/problems.h"

namespace jqr::service {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Turns requests whose boundaries are in doubt into problem replies; a check that returns an empty
// optional lets its caller carry on. framing_problem works on a parsed head and reports the first
// fault it meets, in the order Transfer-Encoding, Content-Length, Host, while folded_field needs
// the raw bytes because the parsed fields no longer show a fold. The other two serve reads that
// have already failed: long_chunk_line picks its refusal from the unread bytes, unreadable_problem
// from the error code.
std::string_view sv(beast::string_view text) {
  return {text.data(), text.size()};
}

Reply refusal(std::string_view slug, std::string detail) {
  return problem_reply(Problem(slug, std::move(detail)));
}

// A Host value is a host and an optional port, as in a URI's authority without user
// information: the port, when a colon announces one, 0 to 65535.  No host name or address
// holds a percent-encoded byte.  Empty is allowed (for a target that has no authority).
bool valid_host(std::string_view host) {
  if (host.empty()) return true;
  if (host.find('%') != std::string_view::npos) return false;
  // Wrapped as a whole URI, the value must parse to a host and one empty path segment. Anything
  // extra shows up in another part: "a@b" as user information, "a?b" as a query, "a/b" as a second
  // segment.
  const std::string uri = "http://" + std::string(host) + "/";
  UriUriA parsed;
  const char* error = nullptr;
  if (uriParseSingleUriA(&parsed, uri.c_str(), &error) != URI_SUCCESS) return false;
  bool plain = parsed.userInfo.first == nullptr && parsed.query.first == nullptr &&
               parsed.fragment.first == nullptr && parsed.pathHead != nullptr &&
               parsed.pathHead->next == nullptr &&
               parsed.pathHead->text.first == parsed.pathHead->text.afterLast &&
               parsed.hostText.first != nullptr;
  if (plain && parsed.portText.first != nullptr) {
    const std::string_view port(
        parsed.portText.first,
        static_cast<size_t>(parsed.portText.afterLast - parsed.portText.first));
    // The length test comes first, so stoul gets at most five digits and cannot overflow: "65536"
    // passes it and fails the bound, "000080" already fails on length.
    plain = !port.empty() && port.size() <= 5 && std::stoul(std::string(port)) <= 65535;
  }
  uriFreeUriMembersA(&parsed);
  return plain;
}

std::optional<Reply> transfer_coding_problem(const http::request_header<>& head) {
  if (head.count(http::field::content_length) != 0) {
    return refusal("bad-framing",
                   "a request may not have both Transfer-Encoding and Content-Length");
  }
  if (head.version() < 11) {
    return refusal("bad-framing", "an HTTP/1.0 request may not have a Transfer-Encoding");
  }
  // Counted across all the field lines, so two lines of "chunked" reach 2 just as "chunked,
  // chunked" does.
  size_t chunked = 0;
  std::string other;
  const auto [first, last] = head.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    const http::opt_token_list codings(field->value());
    // Iterating a malformed list just stops at the bad character, so it is validated before the
    // loop. A value such as "," is valid but names no coding, hence the second test.
    if (!http::validate_list(codings) || codings.begin() == codings.end()) {
      return refusal("bad-framing", "the Transfer-Encoding '" + std::string(field->value()) +
                                        "' cannot be read as a list of codings");
    }
    for (const auto coding : codings) {
      if (beast::iequals(coding, "chunked")) {
        ++chunked;
      } else if (other.empty()) {
        other = std::string(coding);
      }
    }
  }
  // Tested before the repeat count: "gzip, chunked, chunked" is refused for gzip, not for chunking
  // twice.
  if (!other.empty()) {
    return refusal("transfer-coding",
                   "the transfer coding '" + other +
                       "' is not taken: a body comes as it is, or chunked and no more");
  }
  if (chunked > 1) return refusal("bad-framing", "a body may be chunked only once");
  return std::nullopt;
}

}  // namespace

std::optional<Reply> framing_problem(const http::request_header<>& head) {
  if (head.count(http::field::transfer_encoding) != 0) {
    // No problem here means exactly one chunked coding and no Content-Length, so the two length
    // checks below then find nothing.
    if (auto problem = transfer_coding_problem(head)) return problem;
  }
  if (head.count(http::field::content_length) > 1) {
    return refusal("bad-framing", "a request may have one Content-Length");
  }
  if (const auto length = head.find(http::field::content_length); length != head.end()) {
    const std::string_view value = sv(length->value());
    // Only digits pass, so "5, 5" is refused even though both numbers agree.
    if (value.find_first_not_of("0123456789") != std::string_view::npos) {
      return refusal("bad-framing",
                     "the Content-Length '" + std::string(value) + "' is not one number");
    }
  }
  const size_t hosts = head.count(http::field::host);
  // An HTTP/1.0 request may leave Host out, but one it does send is held to the same rules below.
  if (head.version() >= 11 && hosts == 0) {
    return refusal("bad-host", "an HTTP/1.1 request needs a Host");
  }
  if (hosts > 1) return refusal("bad-host", "a request may have one Host");
  if (hosts == 1 && !valid_host(sv(head[http::field::host]))) {
    return refusal("bad-host", "the Host '" + std::string(head[http::field::host]) +
                                   "' is not a host and a port of 0 to 65535");
  }
  return std::nullopt;
}

std::optional<Reply> folded_field(std::string_view head) {
  // The bound on at + 2 keeps the look at the next byte inside the head when it ends in a line
  // end. In "A: 1\r\n\tb" the line end is at 4 and the tab at 6 marks the fold.
  for (size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();
       at = head.find("\r\n", at + 2)) {
    if (head[at + 2] == ' ' || head[at + 2] == '\t') {
      return refusal("folded-field",
                     "a header field goes on over two lines (obs-fold), which this service "
                     "does not unfold");
    }
  }
  return std::nullopt;
}

Reply long_chunk_line(std::string_view unread) {
  // What is left unread begins where a chunk's line does, after the line end of the chunk
  // before: a size of nothing but zeros is the last chunk, and the trailer follows it.
  if (unread.starts_with("\r\n")) unread.remove_prefix(2);
  // "0;x" gives 1 and a semicolon there, so it is the last chunk; "00a0" gives 2 and an 'a', so it
  // is an ordinary size. With zeros up to the end of the bytes the size may go on, and the answer
  // is bad-chunk.
  const size_t digits = unread.find_first_not_of("0");
  if (digits > 0 && digits != std::string_view::npos &&
      (unread[digits] == ';' || unread[digits] == '\r' || unread[digits] == ' ' ||
       unread[digits] == '\t')) {
    return refusal("trailer-too-large", "the last chunk's line and the trailer are longer than " +
                                            size_text(kChunkLineLimit));
  }
  return refusal("bad-chunk",
                 "a chunk's size and extensions are longer than " + size_text(kChunkLineLimit));
}

std::optional<Reply> unreadable_problem(const beast::error_code& ec) {
  // bad_method serves only to get hold of Beast's HTTP error category. Socket errors and timeouts
  // belong to others and leave here, which also makes the cast below meaningful.
  if (ec.category() != make_error_code(http::error::bad_method).category()) return std::nullopt;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::need_more:
    case http::error::need_buffer:
    // The session answers these last two itself, body_limit as too-large and buffer_overflow
    // through long_chunk_line, before it would ask here.
    case http::error::body_limit:
    case http::error::buffer_overflow:
      return std::nullopt;
    case http::error::header_limit:
      return refusal("head-too-large",
                     "the request's head is longer than " + size_text(kHeadLimit));
    case http::error::bad_chunk:
    case http::error::bad_chunk_extension:
      return refusal("bad-chunk", "the body's chunks are malformed: " + ec.message());
    default:
      return refusal("bad-head", "the request cannot be read as HTTP/1.1: " + ec.message());
  }
}

}  // namespace jqr::service
