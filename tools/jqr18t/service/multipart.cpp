// The delimiters of a multipart body (RFC 2046 section 5.1.1), found across pieces of any size:
// a delimiter is CRLF "--" boundary, the first one allowed at the very start of the body, so
// the reader starts as if a CRLF had come before the body.  Between delimiters it holds back
// only as many bytes as could be the start of the next one.
#include "service/multipart.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace jqr::service {

namespace http = boost::beast::http;

namespace {

constexpr size_t kLongestPadding = 64;  // spaces and tabs allowed after a delimiter

std::string_view sv(boost::beast::string_view text) {
  return {text.data(), text.size()};
}

boost::beast::string_view bsv(std::string_view text) {
  return {text.data(), text.size()};
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return out;
}

// The characters RFC 2046 allows in a boundary; a space, but not at its end.
bool valid_boundary(std::string_view b) {
  if (b.empty() || b.size() > MultipartReader::kLongestBoundary || b.back() == ' ') return false;
  for (const char c : b) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("'()+_,-./:=? ").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The value's parameters, after its leading token.
http::param_list parameters_of(std::string_view value) {
  const size_t semicolon = value.find(';');
  return http::param_list(
      semicolon == std::string_view::npos
          ? boost::beast::string_view()
          : boost::beast::string_view(value.data() + semicolon, value.size() - semicolon));
}

}  // namespace

std::optional<std::string> boundary_of(std::string_view content_type) {
  for (const auto& [name, value] : parameters_of(content_type)) {
    if (boost::beast::iequals(name, "boundary")) {
      std::string b(value);
      if (!valid_boundary(b)) return std::nullopt;
      return b;
    }
  }
  return std::nullopt;
}

std::optional<PartHead> parse_part_head(std::string_view block, std::string& why) {
  // Beast reads header fields only after a start line: the part's block gets one of its own.
  std::string message = "POST / HTTP/1.1\r\n";
  message.append(block);
  message += "\r\n";
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<uint32_t>(message.size()));
  boost::beast::error_code ec;
  const size_t used = parser.put(boost::asio::buffer(message), ec);
  if (ec || !parser.is_header_done() || used != message.size()) {
    why = "a part's header lines cannot be read" + (ec ? ": " + ec.message() : std::string());
    return std::nullopt;
  }
  const auto& fields = parser.get();
  if (fields.count(http::field::content_disposition) != 1) {
    why = "a part needs one Content-Disposition";
    return std::nullopt;
  }
  const std::string_view disposition = sv(fields[http::field::content_disposition]);
  if (!boost::beast::iequals(bsv(trimmed(disposition.substr(0, disposition.find(';')))),
                             "form-data")) {
    why = "a part's Content-Disposition is not form-data";
    return std::nullopt;
  }
  PartHead head;
  bool named = false;
  for (const auto& [name, value] : parameters_of(disposition)) {
    if (boost::beast::iequals(name, "name")) {
      head.name = std::string(value);
      named = true;
    } else if (boost::beast::iequals(name, "filename")) {
      head.filename = std::string(value);
    }
  }
  if (!named) {
    why = "a part's Content-Disposition has no name";
    return std::nullopt;
  }
  const std::string_view type = sv(fields[http::field::content_type]);
  head.content_type = lower(trimmed(type.substr(0, type.find(';'))));
  const std::string coding = lower(trimmed(sv(fields["Content-Transfer-Encoding"])));
  if (!coding.empty() && coding != "binary" && coding != "8bit" && coding != "7bit") {
    why = "a part's Content-Transfer-Encoding '" + coding + "' is not taken (only binary)";
    return std::nullopt;
  }
  return head;
}

MultipartReader::MultipartReader(std::string_view boundary, MultipartHandler& handler)
    : delimiter_("\r\n--" + std::string(boundary)), handler_(handler), pending_("\r\n") {}

bool MultipartReader::fail(std::string why) {
  if (state_ != State::failed) error_ = std::move(why);
  state_ = State::failed;
  pending_.clear();
  return false;
}

bool MultipartReader::feed(std::string_view bytes) {
  if (state_ == State::failed) return false;
  if (state_ == State::epilogue) return true;  // what follows the closing delimiter is ignored
  pending_.append(bytes);
  while (step()) {
  }
  return state_ != State::failed;
}

bool MultipartReader::finish() {
  if (state_ == State::failed) return false;
  if (state_ != State::epilogue) return fail("the body ends before its closing delimiter");
  return true;
}

// One move of the reader; false when it needs more bytes (or has failed).
bool MultipartReader::step() {
  switch (state_) {
    case State::preamble:
      return find_delimiter(false);
    case State::part:
      return find_delimiter(true);
    case State::after_delimiter:
      return after_delimiter();
    case State::head:
      return read_head();
    case State::epilogue:
      pending_.clear();
      return false;
    case State::failed:
      return false;
  }
  return false;
}

// Looks for the next delimiter, handing what comes before it to the part (or dropping it, in
// the preamble); keeps back what could be the start of a delimiter cut off by the piece's end.
bool MultipartReader::find_delimiter(bool in_part) {
  std::string why;
  const size_t at = pending_.find(delimiter_);
  const size_t keep = delimiter_.size() - 1;
  if (at == std::string::npos) {
    if (pending_.size() <= keep) return false;
    const size_t give = pending_.size() - keep;
    if (in_part && !handler_.part_bytes(std::string_view(pending_).substr(0, give), why)) {
      return fail(why);
    }
    pending_.erase(0, give);
    return false;
  }
  if (in_part) {
    if (!handler_.part_bytes(std::string_view(pending_).substr(0, at), why) ||
        !handler_.end_part(why)) {
      return fail(why);
    }
  }
  pending_.erase(0, at + delimiter_.size());
  state_ = State::after_delimiter;
  return true;
}

// After a delimiter: "--" closes the body; otherwise optional spaces or tabs, then CRLF and
// the next part's head.
bool MultipartReader::after_delimiter() {
  if (pending_.size() < 2) return false;
  if (pending_.starts_with("--")) {
    state_ = State::epilogue;
    pending_.clear();
    return false;
  }
  size_t padding = 0;
  while (padding < pending_.size() && (pending_[padding] == ' ' || pending_[padding] == '\t')) {
    ++padding;
  }
  if (padding > kLongestPadding) return fail("a delimiter's line goes on past its boundary");
  if (pending_.size() < padding + 2) return false;
  if (pending_.compare(padding, 2, "\r\n") != 0) {
    return fail("a delimiter's line goes on past its boundary");
  }
  pending_.erase(0, padding + 2);
  state_ = State::head;
  return true;
}

bool MultipartReader::read_head() {
  const size_t end = pending_.starts_with("\r\n") ? 0 : pending_.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (pending_.size() > kLongestPartHead) return fail("a part's head is longer than 8 KiB");
    return false;
  }
  const size_t block = end == 0 ? 0 : end + 2;  // its lines, each with its CRLF
  if (block > kLongestPartHead) return fail("a part's head is longer than 8 KiB");
  std::string why;
  const std::optional<PartHead> head =
      parse_part_head(std::string_view(pending_).substr(0, block), why);
  if (!head) return fail(why);
  pending_.erase(0, block + 2);
  if (!handler_.begin_part(*head, why)) return fail(why);
  state_ = State::part;  // an empty part's delimiter follows its head's empty line at once
  return true;
}

}  // namespace jqr::service
