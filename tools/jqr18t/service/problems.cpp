// Problem documents, RFC 9457.
#include "service/problems.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

namespace jqr::service {

// Turns a slug and a detail into a JSON problem answer, and closes the descriptor behind a file
// body unless it is negative. The slug selects a row of kProblems, which gives the status; the
// status selects the title from kTitles. problem_reply stores both the finished text and the
// Problem it came from, so that add_request_id can write the text again once the id is known. The
// tables are constant, so lookups need no lock.
BodyFile::~BodyFile() {
  if (fd >= 0) ::close(fd);
}

namespace {

// Each status the service answers with and its reason phrase (RFC 9110's), which is also the
// title of its problem documents.
struct StatusTitle {
  unsigned status;
  std::string_view title;
};
// The size is written out by hand here and in kProblems: a row too many does not compile, but a
// row too few leaves an empty entry with status 0. A status used in kProblems needs a row here, or
// its title falls back to "Status" and the number.
constexpr std::array<StatusTitle, 15> kTitles{{
    {200, "OK"},
    {400, "Bad Request"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {413, "Content Too Large"},
    {415, "Unsupported Media Type"},
    {422, "Unprocessable Content"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {507, "Insufficient Storage"},
}};

// Every problem the service answers with: its slug, its status, and whether its type is the
// service's own or about:blank.
struct ProblemRow {
  std::string_view slug;
  unsigned status;
  bool own_type;
};
constexpr std::array<ProblemRow, 29> kProblems{{
    {"bad-parameter", 400, false},
    {"bad-target", 400, false},
    {"bad-content-type", 400, false},
    {"bad-form", 400, false},
    {"bad-framing", 400, false},
    {"bad-chunk", 400, false},
    {"bad-host", 400, false},
    {"bad-head", 400, false},
    {"folded-field", 400, false},
    {"not-found", 404, false},
    {"method-not-allowed", 405, false},
    {"too-large", 413, false},
    {"unsupported-media-type", 415, false},
    {"malformed-escape", 422, true},
    {"truncated", 422, true},
    {"out-of-memory", 422, true},
    {"notation", 422, true},
    {"head-too-large", 431, false},
    {"trailer-too-large", 431, false},
    {"conversion-failed", 500, true},
    {"server-files", 500, true},
    {"pdf", 500, true},
    {"no-fonts", 500, true},
    {"transfer-coding", 501, false},
    {"busy", 503, false},
    {"not-ready", 503, false},
    {"stopped", 503, false},
    {"timeout", 504, true},
    {"no-room", 507, false},
}};

const ProblemRow& problem_row(std::string_view slug) {
  for (const ProblemRow& row : kProblems) {
    if (row.slug == slug) return row;
  }
  // A slug missing from the table is this program's fault: answered as its own trouble.
  static constexpr ProblemRow kUnknown{"conversion-failed", 500, true};
  // The row is static, so the reference outlives the call.
  return kUnknown;
}

}  // namespace

// An unknown slug is kept as given, though it takes the status 500 of the fallback row.
// "too-large" gives 413.
Problem::Problem(std::string_view s, std::string d)
    : status(problem_row(s).status), slug(s), detail(std::move(d)) {}

std::string Problem::type() const {
  // "timeout" gives urn:jqr18t:problem:timeout, while "busy" gives about:blank.
  return problem_row(slug).own_type ? "urn:jqr18t:problem:" + slug : "about:blank";
}

std::string status_title(unsigned status) {
  for (const StatusTitle& t : kTitles) {
    if (t.status == status) return std::string(t.title);
  }
  return "Status " + std::to_string(status);
}

std::string size_text(uint64_t bytes) {
  static constexpr std::pair<uint64_t, std::string_view> kUnits[] = {
      {1ull << 30, "GiB"}, {1ull << 20, "MiB"}, {1ull << 10, "KiB"}};
  // The units run from largest to smallest, so the first one that fits is used: 1572864 bytes skip
  // GiB and give "1.5 MiB".
  for (const auto& [unit, name] : kUnits) {
    if (bytes < unit) continue;
    char text[32];
    const double value = static_cast<double>(bytes) / static_cast<double>(unit);
    // A decimal marks a size that is not a whole number of units: 1048575 bytes print as "1024.0
    // KiB", 1048576 as "1 MiB".
    std::snprintf(text, sizeof text, bytes % unit == 0 ? "%.0f %s" : "%.1f %s", value,
                  std::string(name).c_str());
    return text;
  }
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

namespace {

std::string problem_text(const Problem& p) {
  nlohmann::ordered_json doc;
  doc["type"] = p.type();
  doc["title"] = status_title(p.status);
  doc["status"] = p.status;
  doc["detail"] = p.detail;
  // Members that are not set are left out, not written as null; the ordered type keeps them in the
  // order given here.
  if (p.code) doc["code"] = *p.code;
  if (p.offset) doc["offset"] = *p.offset;
  if (p.line) doc["line"] = *p.line;
  if (p.column) doc["column"] = *p.column;
  if (!p.accepted.empty()) doc["accepted"] = p.accepted;
  if (!p.request_id.empty()) doc["request_id"] = p.request_id;
  // A detail may quote what a client sent; bytes that are not UTF-8 are replaced, not refused.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

Reply problem_reply(const Problem& p) {
  Reply reply;
  reply.status = p.status;
  reply.content_type = "application/problem+json";
  reply.body = problem_text(p);
  reply.problem = std::make_shared<Problem>(p);
  return reply;
}

void add_request_id(Reply& reply, const std::string& id) {
  // An answer that is no problem keeps its body. For the others the body is built anew, so this
  // must run before its length is taken or it is sent; a second call replaces the id.
  if (!reply.problem) return;
  reply.problem->request_id = id;
  reply.body = problem_text(*reply.problem);
}

}  // namespace jqr::service
