// Problem documents, RFC 9457.
#include "service/problems.h"

#include <nlohmann/json.hpp>

namespace jqr::service {

std::string status_title(unsigned status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Error";
  }
}

Reply problem_reply(const Problem& p) {
  nlohmann::ordered_json doc;
  doc["type"] = p.type;
  doc["title"] = p.title.empty() ? status_title(p.status) : p.title;
  doc["status"] = p.status;
  doc["detail"] = p.detail;
  if (p.code) doc["code"] = *p.code;
  if (p.offset) doc["offset"] = *p.offset;
  if (p.line) doc["line"] = *p.line;
  if (p.column) doc["column"] = *p.column;
  Reply reply;
  reply.status = p.status;
  reply.content_type = "application/problem+json";
  // A detail may quote what a client sent; bytes that are not UTF-8 are replaced, not refused.
  reply.body = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return reply;
}

}  // namespace jqr::service
