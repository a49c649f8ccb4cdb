// Messages for the filter's result codes, each naming the file concerned and what to do.
#include "common/messages.h"

#include <cstdio>

#include "common/delivery.h"
#include "common/display_name.h"
#include "common/file_io.h"
#include "jqr18t.h"

namespace jqr::cli {
namespace {

std::string with_reason(std::string text, int error) {
  if (error != 0) text += ": " + error_text(error);
  return text;
}

// A stream may have had part of the document; a file written over in place may be cut short.
std::string write_failure(const std::string& out, const ResultContext& c) {
  switch (c.delivery) {
    case Delivery::stream:
      return with_reason("cannot write the Navy DIF output to " + out, c.error);
    case Delivery::overwrite:
      return with_reason("cannot write Navy DIF file " + out, c.error) +
             "; it was being written over in place and may be cut short";
    case Delivery::replace:
      break;
  }
  return with_reason("cannot write Navy DIF file " + out, c.error) + "; nothing was left there";
}

// Where the ESC stands, counted from 0 as od and hexdump count, and what surrounds it.
std::string malformed_escape(const std::string& input, const ResultContext& c) {
  const std::string start = input + " is not a valid intermediate file: ";
  const std::string hint = " is not followed by GS (look at it with 'jqr18t show')";
  if (!c.escape_offset) return start + "an ESC byte" + hint;
  char hex[24];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(*c.escape_offset));
  std::string text =
      start + "the ESC at byte " + std::to_string(*c.escape_offset) + " (0x" + hex + ")" + hint;
  if (!c.escape_window.empty()) text += ": " + c.escape_window;
  return text;
}

}  // namespace

std::string quoted_path(const std::string& path, bool is_output) {
  if (path == "-") return is_output ? "standard output" : "standard input";
  return "'" + message_name(path) + "'";
}

std::string describe_result(int16_t code, const ResultContext& c) {
  const std::string in = quoted_path(c.input, false);
  const std::string out = quoted_path(c.output, true);
  switch (code) {
    case JQRT_OK:
      return {};
    case JQRT_CANNOT_CREATE:
      if (c.delivery == Delivery::stream) {
        return with_reason("cannot open the Navy DIF output " + out, c.error);
      }
      return with_reason("cannot create Navy DIF file " + out, c.error);
    case JQRT_READ_ERROR:
      return with_reason("cannot read intermediate file " + in, c.error);
    case JQRT_CANNOT_OPEN:
      return with_reason("cannot open intermediate file " + in, c.error);
    case JQRT_WRITE_ERROR:
      return write_failure(out, c);
    case JQRT_MALFORMED_ESCAPE:
      return malformed_escape(in, c);
    case JQRT_LIST_CANNOT_OPEN:
      return with_reason("cannot open exception list " + quoted_path(c.list, true), c.error);
    case JQRT_LIST_WRITE_ERROR:
      return with_reason("cannot write exception list " + quoted_path(c.list, true), c.error) +
             "; " + out + " was not written";
    case JQRT_OUT_OF_MEMORY:
      return "the filter ran out of working memory converting " + in + "; " + out +
             " was not written";
    case JQRT_CONVERTED_WARNINGS:
      return "converted " + in + " to " + out +
             " with warnings: input was dropped (bytes outside the printable range or "
             "malformed tokens; the count is not known)";
    case JQRT_ABORTED:
      if (c.cancelled) return "conversion of " + in + " cancelled; nothing was left at " + out;
      return with_reason("conversion of " + in + " aborted by a failed write", c.error) +
             "; nothing was left at " + out;
    case JQRT_BUSY:
      return "the filter was busy with another conversion; " + in + " was not converted";
    default:
      return "conversion of " + in + " ended with the unknown result code " + std::to_string(code);
  }
}

}  // namespace jqr::cli
