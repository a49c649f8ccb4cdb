// The service's paths, and what a request to a conversion path asks for: its query
// parameters and its media types read into a task, or the problem with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "service/reply.h"
#include "service/tasks.h"

namespace jqr::service {

enum class Endpoint : uint8_t { page, healthz, metrics, convert, preview, show, pdf };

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

// The target split at its "?".
struct Target {
  std::string_view path;
  std::string_view query;
};
Target split_target(std::string_view target);

bool is_conversion(Endpoint endpoint);

// A conversion request's task, read from the query and the Content-Type and Accept headers.
std::variant<TaskRequest, Reply> task_request(Endpoint endpoint, std::string_view query,
                                              std::string_view content_type,
                                              std::string_view accept);

}  // namespace jqr::service
