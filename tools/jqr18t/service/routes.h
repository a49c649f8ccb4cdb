// The service's paths, and what a request to a conversion path asks for: its query
// parameters and its media types read into a task, or the problem with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "service/reply.h"
#include "service/request_body.h"
#include "service/tasks.h"

namespace jqr::service {

enum class Endpoint : uint8_t { page, healthz, readyz, metrics, convert, preview, show, pdf };

struct Route {
  std::string_view path;
  Endpoint endpoint;
  std::string_view method;  // GET routes answer HEAD as well
};

// The route of a path (the target without its query), or nothing.
const Route* find_route(std::string_view path);

// Whether a route's method admits `method`.
bool allows(const Route& route, std::string_view method);

// The path as the metrics name it: a known one, or "other".
std::string metrics_path(std::string_view path);

// The target's path and query: of an origin-form target ("/convert?mark=1"), or of an
// absolute-form one ("http://host/convert?mark=1"); nothing for any other target.
struct Target {
  std::string_view path;
  std::string_view query;
};
std::optional<Target> split_target(std::string_view target);

// What is wrong with the percent-escapes of a target's path or query: a '%' not followed by two
// hexadecimal digits, or an encoded NUL, which no path or parameter holds; empty when nothing.
std::string escape_fault(std::string_view text);

bool is_conversion(Endpoint endpoint);

// What a conversion request's head says: its path, query and media types.
struct RequestHead {
  Endpoint endpoint = Endpoint::convert;
  std::string query;
  std::string content_type;
  std::string accept;
};

// A conversion request's task, read from the query and the Content-Type and Accept headers:
// the body's media type must be one the service takes (415 otherwise).
std::variant<TaskRequest, Reply> task_request(const RequestHead& head);

// The task of a form once its body is read: its fields join the query's parameters (a
// parameter in both is given twice), and its document part is the notation or bytes.
std::variant<TaskRequest, Reply> form_task_request(const RequestHead& head,
                                                   const FormFields& fields, bool notation);

// The media types a body may have.
inline constexpr std::string_view kBodyTypes[] = {"application/octet-stream", kNotationType,
                                                  "multipart/form-data"};

}  // namespace jqr::service
