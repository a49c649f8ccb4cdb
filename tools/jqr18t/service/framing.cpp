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

std::string_view sv(beast::string_view text) {
  return {text.data(), text.size()};
}

Reply refusal(unsigned status, std::string detail) {
  return problem_reply(Problem(status, "about:blank", std::move(detail)));
}

// A Host value is a host and an optional port, as in a URI's authority without user
// information; empty is allowed (for a target that has no authority).
bool valid_host(std::string_view host) {
  if (host.empty()) return true;
  const std::string uri = "http://" + std::string(host) + "/";
  UriUriA parsed;
  const char* error = nullptr;
  if (uriParseSingleUriA(&parsed, uri.c_str(), &error) != URI_SUCCESS) return false;
  const bool plain = parsed.userInfo.first == nullptr && parsed.query.first == nullptr &&
                     parsed.fragment.first == nullptr && parsed.pathHead != nullptr &&
                     parsed.pathHead->next == nullptr &&
                     parsed.pathHead->text.first == parsed.pathHead->text.afterLast &&
                     parsed.hostText.first != nullptr;
  uriFreeUriMembersA(&parsed);
  return plain;
}

std::optional<Reply> transfer_coding_problem(const http::request_header<>& head) {
  if (head.count(http::field::content_length) != 0) {
    return refusal(400, "a request may not have both Transfer-Encoding and Content-Length");
  }
  if (head.version() < 11) {
    return refusal(400, "an HTTP/1.0 request may not have a Transfer-Encoding");
  }
  size_t chunked = 0;
  std::string other;
  const auto [first, last] = head.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    const http::opt_token_list codings(field->value());
    if (!http::validate_list(codings) || codings.begin() == codings.end()) {
      return refusal(400, "the Transfer-Encoding '" + std::string(field->value()) +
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
  if (!other.empty()) {
    return refusal(501, "the transfer coding '" + other +
                            "' is not taken: a body comes as it is, or chunked and no more");
  }
  if (chunked > 1) return refusal(400, "a body may be chunked only once");
  return std::nullopt;
}

}  // namespace

std::optional<Reply> framing_problem(const http::request_header<>& head) {
  if (head.count(http::field::transfer_encoding) != 0) {
    if (auto problem = transfer_coding_problem(head)) return problem;
  }
  if (head.count(http::field::content_length) > 1) {
    return refusal(400, "a request may have one Content-Length");
  }
  if (const auto length = head.find(http::field::content_length); length != head.end()) {
    const std::string_view value = sv(length->value());
    if (value.find_first_not_of("0123456789") != std::string_view::npos) {
      return refusal(400, "the Content-Length '" + std::string(value) + "' is not one number");
    }
  }
  const size_t hosts = head.count(http::field::host);
  if (head.version() >= 11 && hosts == 0) return refusal(400, "an HTTP/1.1 request needs a Host");
  if (hosts > 1) return refusal(400, "a request may have one Host");
  if (hosts == 1 && !valid_host(sv(head[http::field::host]))) {
    return refusal(400, "the Host '" + std::string(head[http::field::host]) + "' is not a host");
  }
  return std::nullopt;
}

std::optional<Reply> unreadable_problem(const beast::error_code& ec) {
  if (ec.category() != make_error_code(http::error::bad_method).category()) return std::nullopt;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::need_more:
    case http::error::need_buffer:
    case http::error::body_limit:
      return std::nullopt;
    case http::error::header_limit:
      return refusal(431, "the request's head is longer than 16 KiB");
    case http::error::bad_chunk:
    case http::error::bad_chunk_extension:
      return refusal(400, "the body's chunks are malformed: " + ec.message());
    default:
      return refusal(400, "the request cannot be read as HTTP/1.1: " + ec.message());
  }
}

}  // namespace jqr::service
