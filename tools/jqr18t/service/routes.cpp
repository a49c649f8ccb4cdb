// Routing and the parameters of each conversion path.  Query strings are taken apart by
// uriparser; a parameter the path does not know, given twice or with a value it does not take
// is refused, so that a typing mistake is never a silent default.
#include "service/routes.h"

#include <uriparser/Uri.h>

#include <array>
#include <map>

#include "service/problems.h"

namespace jqr::service {
namespace {

constexpr std::array<Route, 7> kRoutes{{
    {"/", Endpoint::page, "GET"},
    {"/healthz", Endpoint::healthz, "GET"},
    {"/metrics", Endpoint::metrics, "GET"},
    {"/convert", Endpoint::convert, "POST"},
    {"/preview", Endpoint::preview, "POST"},
    {"/show", Endpoint::show, "POST"},
    {"/pdf", Endpoint::pdf, "POST"},
}};

// The parameters each conversion path takes.
struct Parameters {
  Endpoint endpoint;
  std::array<std::string_view, 3> names;
};
constexpr std::array<Parameters, 4> kParameters{{
    {Endpoint::convert, {"mark", "list", "version-text"}},
    {Endpoint::preview, {"view", "marks", ""}},
    {Endpoint::show, {"view", "", ""}},
    {Endpoint::pdf, {"view", "", ""}},
}};

constexpr size_t kLongestVersionText = 7;

Reply bad_parameter(const std::string& detail) {
  return problem_reply(Problem(400, "about:blank", detail));
}

bool known_parameter(Endpoint endpoint, std::string_view name) {
  for (const Parameters& p : kParameters) {
    if (p.endpoint != endpoint) continue;
    for (std::string_view known : p.names) {
      if (!known.empty() && known == name) return true;
    }
  }
  return false;
}

using Query = std::map<std::string, std::string>;

std::optional<Reply> parse_query(Endpoint endpoint, std::string_view text, Query& query) {
  if (text.empty()) return std::nullopt;
  UriQueryListA* list = nullptr;
  int count = 0;
  if (uriDissectQueryMallocA(&list, &count, text.data(), text.data() + text.size()) !=
      URI_SUCCESS) {
    return bad_parameter("the query string cannot be read");
  }
  std::optional<Reply> problem;
  for (const UriQueryListA* item = list; item != nullptr && !problem; item = item->next) {
    const std::string name = item->key != nullptr ? item->key : "";
    if (!known_parameter(endpoint, name)) {
      problem = bad_parameter("unknown parameter '" + name + "'");
    } else if (!query.emplace(name, item->value != nullptr ? item->value : "").second) {
      problem = bad_parameter("the parameter '" + name + "' is given twice");
    }
  }
  uriFreeQueryListA(list);
  return problem;
}

std::optional<Reply> flag(const Query& query, const std::string& name, bool& value) {
  const auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  if (it->second != "0" && it->second != "1") {
    return bad_parameter("the parameter '" + name + "' takes 0 or 1");
  }
  value = it->second == "1";
  return std::nullopt;
}

std::optional<Reply> view_of(const Query& query, std::optional<cli::View>& view) {
  const auto it = query.find("view");
  if (it == query.end()) return std::nullopt;
  if (it->second == "intermediate") {
    view = cli::View::intermediate;
  } else if (it->second == "dif") {
    view = cli::View::dif;
  } else {
    return bad_parameter("the parameter 'view' takes intermediate or dif");
  }
  return std::nullopt;
}

std::optional<Reply> version_text(const Query& query, std::string& text) {
  const auto it = query.find("version-text");
  if (it == query.end()) return std::nullopt;
  text = it->second;
  if (text.size() > kLongestVersionText) {
    return bad_parameter("the parameter 'version-text' takes up to 7 characters");
  }
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E) {
      return bad_parameter("the parameter 'version-text' takes printable ASCII characters");
    }
  }
  return std::nullopt;
}

// The media type of a header value, without its parameters, in lower case.
std::string media_type(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string type(value);
  for (char& c : type) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return type;
}

// Whether an Accept header names application/json among its media ranges.
bool accepts_json(std::string_view accept) {
  for (size_t start = 0; start <= accept.size();) {
    const size_t comma = std::min(accept.find(',', start), accept.size());
    if (media_type(accept.substr(start, comma - start)) == "application/json") return true;
    start = comma + 1;
  }
  return false;
}

std::optional<Reply> convert_options(const Query& query, TaskRequest& task) {
  if (auto p = flag(query, "mark", task.mark)) return p;
  if (auto p = flag(query, "list", task.list)) return p;
  if (auto p = version_text(query, task.version_text)) return p;
  if (task.mark && task.list) {
    return bad_parameter("mark=1 and list=1 exclude each other: the filter takes one option");
  }
  if (task.list && !task.json) {
    return bad_parameter(
        "list=1 needs 'Accept: application/json': the list is part of the "
        "JSON answer");
  }
  return std::nullopt;
}

Task task_of(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::preview:
      return Task::preview;
    case Endpoint::show:
      return Task::show;
    case Endpoint::pdf:
      return Task::pdf;
    default:
      return Task::convert;
  }
}

}  // namespace

const Route* find_route(std::string_view path) {
  for (const Route& r : kRoutes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

bool allows(const Route& route, std::string_view method) {
  return method == route.method || (route.method == "GET" && method == "HEAD");
}

std::string metrics_path(std::string_view path) {
  return find_route(path) != nullptr ? std::string(path) : "other";
}

Target split_target(std::string_view target) {
  const size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {target, {}};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

bool is_conversion(Endpoint endpoint) {
  return endpoint == Endpoint::convert || endpoint == Endpoint::preview ||
         endpoint == Endpoint::show || endpoint == Endpoint::pdf;
}

std::variant<TaskRequest, Reply> task_request(Endpoint endpoint, std::string_view query_text,
                                              std::string_view content_type,
                                              std::string_view accept) {
  Query query;
  if (auto p = parse_query(endpoint, query_text, query)) return *p;
  TaskRequest task;
  task.task = task_of(endpoint);
  task.notation = media_type(content_type) == kNotationType;
  task.json = endpoint == Endpoint::convert && accepts_json(accept);
  if (endpoint == Endpoint::convert) {
    if (auto p = convert_options(query, task)) return *p;
    return task;
  }
  if (auto p = view_of(query, task.view)) return *p;
  if (auto p = flag(query, "marks", task.marks)) return *p;
  return task;
}

}  // namespace jqr::service
