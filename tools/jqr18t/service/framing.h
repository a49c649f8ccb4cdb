// Where one request ends and the next begins.  Beast reads a message; what it reads but a
// stricter server refuses (RFC 9112 sections 3.2 and 6) is refused here, and every such refusal
// closes the connection, so that no byte after it is ever read as a request.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "service/reply.h"

namespace jqr::service {

// The refusal of a head Beast has read: a transfer coding other than chunked alone (501),
// Transfer-Encoding beside Content-Length, Content-Length twice, or an HTTP/1.1 request
// without one valid Host (400).
std::optional<Reply> framing_problem(const boost::beast::http::request_header<>& head);

// The longest request head, and the longest line of a chunk (its size and extensions) or
// trailer section after the last chunk: what is read must fit in this much to be parsed.
inline constexpr uint32_t kHeadLimit = 16 * 1024;
inline constexpr uint32_t kChunkLineLimit = 16 * 1024;

// The refusal of a head (its bytes as they came, up to the empty line) that folds a field
// over two lines: Beast unfolds it, RFC 9112 lets a server refuse it, and this one does.
std::optional<Reply> folded_field(std::string_view head);

// The refusal of a chunked body whose chunk line or trailer does not fit in kChunkLineLimit,
// from what is still unread of it: 400, or 431 for a trailer.
Reply long_chunk_line(std::string_view unread);

// The refusal of a head Beast could not read, or of a body whose chunks are malformed; nothing
// for an error that leaves no one to answer (the client went, or stalled).
std::optional<Reply> unreadable_problem(const boost::beast::error_code& ec);

}  // namespace jqr::service
