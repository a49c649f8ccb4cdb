// What a worker does with one request's body: convert it, preview it, show it in the notation
// or print it, on the worker's conversion object, inside the request's folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "jqr18t.h"
#include "notation/notation.h"
#include "service/folders.h"
#include "service/reply.h"
#include "view/paper.h"

namespace jqr::service {

enum class Task : uint8_t { convert, preview, show, pdf };

struct TaskRequest {
  Task task = Task::convert;
  bool notation = false;  // the body is the readable notation, to be encoded first
  std::string boundary;   // the body is multipart/form-data with this boundary
  bool json = false;      // convert: answer with a JSON document instead of the bytes
  bool mark = false;      // convert: untranslated tokens marked inline
  bool list = false;      // convert: untranslated tokens listed in the JSON answer
  std::string version_text;
  std::optional<cli::View> view;  // preview, show, pdf: how to read the body; detected if unset
  bool marks = false;             // preview: margins, text starts, headers and footers marked
  cli::Paper paper;               // preview, pdf: the sheets
};

// The media type the readable notation is posted as.
inline constexpr std::string_view kNotationType = "text/x-jqr18t-notation";

// The file in a request's folder that the body is written to.
inline constexpr char kBodyFile[] = "in";

struct Worker;
Reply perform(const TaskRequest& request, const RequestFolder& folder, const Worker& worker);

// The standard Base64 alphabet with padding, as JSON carries binary data.
std::string base64(std::string_view bytes);

}  // namespace jqr::service
