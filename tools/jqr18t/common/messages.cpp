// The result codes as data: one row per code, and the lines of the messages as templates whose
// placeholders the context of a run fills in.
#include "common/messages.h"

#include <array>
#include <cstdio>

#include "common/display_name.h"
#include "common/file_io.h"

namespace jqr::cli {
namespace {

// 0 and 12 are answers, not problems; a cancel (13) is answered by the service's pool as a
// time-out, and a failed write as below.
constexpr std::array<ResultRow, 13> kResults{{
    {JQRT_OK, 0, 200, "", ""},
    {JQRT_CANNOT_CREATE, 1, 500, "conversion-failed", "the Navy DIF file could not be created"},
    // A read that fails is the end of a document cut off inside a token, where the service
    // gets the whole of it: the client's to fix.
    {JQRT_READ_ERROR, 2, 422, "truncated",
     "the document ends inside a token: it stops at byte {read} where the token's remaining "
     "bytes should follow"},
    {JQRT_CANNOT_OPEN, 3, 500, "conversion-failed", "the document could not be opened"},
    {JQRT_WRITE_ERROR, 4, 500, "conversion-failed", "writing the Navy DIF file failed"},
    {JQRT_MALFORMED_ESCAPE, 5, 422, "malformed-escape",
     "the document is not an intermediate document: {escape} is not followed by GS{window}"},
    {JQRT_LIST_CANNOT_OPEN, 6, 500, "conversion-failed", ""},
    {JQRT_LIST_WRITE_ERROR, 7, 500, "conversion-failed", ""},
    {JQRT_OUT_OF_MEMORY, 8, 422, "out-of-memory",
     "the document needs more working memory than a conversion has"},
    {JQRT_CONVERTED_WARNINGS, 12, 200, "", ""},
    {JQRT_ABORTED, 13, 500, "conversion-failed", "the conversion was aborted by a failed write"},
    {JQRT_BUSY, 14, 500, "conversion-failed", "the conversion object was busy"},
    {JQRT_BAD_REQUEST, 15, 500, "conversion-failed", ""},
}};

// Which of a code's lines applies: the first of its rows whose condition holds.
enum class When : uint8_t {
  always,
  stream,
  overwrite,
  cancelled,
  lost_folder,
  folder_refused,
  placed,
  no_reason,  // the system gave no errno: the filter's own reading ran out
};

struct MessageRow {
  int16_t code;
  When when;
  std::string_view line;
};

// {in}, {out} and {list} are the files as quoted_path() shows them, {reason} ": " and the
// system's words for the errno (nothing when it is not known), {escape} where the ESC stands,
// {window} ": " and the bytes around it (nothing when they are not known), {code} the code.
constexpr std::array<MessageRow, 22> kMessages{{
    {JQRT_CANNOT_CREATE, When::lost_folder,
     "cannot create Navy DIF file {out}: the current folder cannot be found{reason}"},
    {JQRT_CANNOT_CREATE, When::folder_refused,
     "cannot create Navy DIF file {out}: its folder cannot hold a new file{reason}"},
    {JQRT_CANNOT_CREATE, When::stream, "cannot open the Navy DIF output {out}{reason}"},
    {JQRT_CANNOT_CREATE, When::always, "cannot create Navy DIF file {out}{reason}"},
    // A header, a footer or a tab-stop definition cut off by the end of the file reads on for
    // fields that never come; no read of the system's failed.
    {JQRT_READ_ERROR, When::no_reason,
     "cannot read intermediate file {in}: it may end inside a header, footer or tab-stop "
     "definition whose fields never come (is it cut off?)"},
    {JQRT_READ_ERROR, When::always, "cannot read intermediate file {in}{reason}"},
    {JQRT_CANNOT_OPEN, When::always, "cannot open intermediate file {in}{reason}"},
    // A stream may have had part of the document; a file written over in place may be cut
    // short; a file replaced whole is as it was.
    {JQRT_WRITE_ERROR, When::placed,
     "cannot sync the folder of Navy DIF file {out}{reason}; the file is in place but may not "
     "survive a crash"},
    {JQRT_WRITE_ERROR, When::stream, "cannot write the Navy DIF output to {out}{reason}"},
    {JQRT_WRITE_ERROR, When::overwrite,
     "cannot write Navy DIF file {out}{reason}; it was being written over in place and may be "
     "cut short"},
    {JQRT_WRITE_ERROR, When::always,
     "cannot write Navy DIF file {out}{reason}; nothing was left there"},
    {JQRT_MALFORMED_ESCAPE, When::always,
     "{in} is not a valid intermediate file: {escape} is not followed by GS (look at it with "
     "'jqr18t show'){window}"},
    {JQRT_LIST_CANNOT_OPEN, When::lost_folder,
     "cannot open exception list {list}: the current folder cannot be found{reason}"},
    {JQRT_LIST_CANNOT_OPEN, When::always, "cannot open exception list {list}{reason}"},
    {JQRT_LIST_WRITE_ERROR, When::always,
     "cannot write exception list {list}{reason}; {out} was not written"},
    {JQRT_OUT_OF_MEMORY, When::always,
     "the filter ran out of working memory converting {in}, or its first read of the input "
     "failed; {out} was not written"},
    {JQRT_CONVERTED_WARNINGS, When::always,
     "converted {in} to {out} with warnings: input was dropped (bytes outside the printable "
     "range or malformed tokens; the count is not known)"},
    {JQRT_ABORTED, When::cancelled, "conversion of {in} cancelled; nothing was left at {out}"},
    {JQRT_ABORTED, When::always,
     "conversion of {in} aborted by a failed write{reason}; nothing was left at {out}"},
    {JQRT_BUSY, When::always,
     "the filter was busy with another conversion; {in} was not converted"},
    {JQRT_BAD_REQUEST, When::always, "the filter was given no conversion to run for {in}"},
    {-1, When::always, "conversion of {in} ended with the unknown result code {code}"},
}};

bool holds(When when, const ResultContext& c) {
  switch (when) {
    case When::always:
      return true;
    case When::stream:
      return c.delivery == Delivery::stream;
    case When::overwrite:
      return c.delivery == Delivery::overwrite;
    case When::cancelled:
      return c.cancelled;
    case When::lost_folder:
      return c.lost_folder;
    case When::folder_refused:
      return c.folder_refused;
    case When::placed:
      return c.placed;
    case When::no_reason:
      return c.error == 0;
  }
  return false;
}

std::string_view line_for(int16_t code, const ResultContext& c) {
  for (const MessageRow& row : kMessages) {
    if ((row.code == code || row.code == -1) && holds(row.when, c)) return row.line;
  }
  return {};
}

// Where the ESC stands, counted from 0 as od and hexdump count.
std::string escape_place(const ResultContext& c) {
  if (!c.escape_offset) return "an ESC byte";
  char hex[24];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(*c.escape_offset));
  return "the ESC at byte " + std::to_string(*c.escape_offset) + " (0x" + hex + ")";
}

std::string placeholder(std::string_view name, int16_t code, const ResultContext& c) {
  if (name == "in") return quoted_path(c.input, false);
  if (name == "out") return quoted_path(c.output, true);
  if (name == "list") return quoted_path(c.list, true);
  if (name == "reason") return c.error != 0 ? ": " + error_text(c.error) : "";
  if (name == "escape") return escape_place(c);
  if (name == "window") return c.escape_window.empty() ? "" : ": " + c.escape_window;
  if (name == "code") return std::to_string(code);
  if (name == "read") return c.read_offset ? std::to_string(*c.read_offset) : "?";
  return "{" + std::string(name) + "}";
}

std::string fill(std::string_view line, int16_t code, const ResultContext& c) {
  std::string text;
  for (size_t at = 0; at < line.size();) {
    const size_t open = line.find('{', at);
    const size_t close = open == std::string_view::npos ? open : line.find('}', open);
    if (close == std::string_view::npos) {
      text += line.substr(at);
      break;
    }
    text += line.substr(at, open - at);
    text += placeholder(line.substr(open + 1, close - open - 1), code, c);
    at = close + 1;
  }
  return text;
}

}  // namespace

const ResultRow* result_row(int16_t code) {
  for (const ResultRow& row : kResults) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

std::string quoted_path(const std::string& path, bool is_output) {
  if (path == "-") return is_output ? "standard output" : "standard input";
  return "'" + message_name(path) + "'";
}

std::string describe_result(int16_t code, const ResultContext& c) {
  if (code == JQRT_OK) return {};
  return fill(line_for(code, c), code, c);
}

std::string private_folder_failure(const std::string& folder, int error) {
  return "cannot create a private directory in " + quoted_path(folder, true) + ": " +
         error_text(error);
}

std::string describe_problem(int16_t code, const ResultContext& c) {
  const ResultRow* row = result_row(code);
  if (row == nullptr || row->detail.empty()) {
    return "the conversion ended with result " + std::to_string(code);
  }
  return fill(row->detail, code, c);
}

}  // namespace jqr::cli
