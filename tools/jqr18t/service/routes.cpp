// Routing and the parameters of each conversion path.  Query strings are taken apart by
// uriparser; a parameter the path does not know, given twice or with a value it does not take
// is refused, so that a typing mistake is never a silent default.
#include "service/routes.h"

#include <uriparser/Uri.h>

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <charconv>
#include <map>

#include "service/problems.h"

namespace jqr::service {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::array<Route, 8> kRoutes{{
    {"/", Endpoint::page, "GET"},
    {"/healthz", Endpoint::healthz, "GET"},
    {"/readyz", Endpoint::readyz, "GET"},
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
    {Endpoint::preview, {"view", "marks", "paper"}},
    {Endpoint::show, {"view", "", ""}},
    {Endpoint::pdf, {"view", "paper", ""}},
}};

constexpr size_t kLongestVersionText = 7;

Reply bad_parameter(const std::string& detail) {
  return problem_reply(Problem("bad-parameter", detail));
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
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

std::optional<Reply> add_parameter(Endpoint endpoint, const std::string& name,
                                   const std::string& value, Query& query) {
  if (!known_parameter(endpoint, name)) return bad_parameter("unknown parameter '" + name + "'");
  if (!query.emplace(name, value).second) {
    return bad_parameter("the parameter '" + name + "' is given twice");
  }
  return std::nullopt;
}

std::optional<Reply> parse_query(Endpoint endpoint, std::string_view text, Query& query) {
  if (text.empty()) return std::nullopt;
  // uriparser decodes a query's escapes but lets a malformed one through as it stands, and a
  // name or value it hands back ends at the first NUL: both are refused before it sees them.
  if (const std::string fault = escape_fault(text); !fault.empty()) {
    return bad_parameter("the query " + fault);
  }
  UriQueryListA* list = nullptr;
  int count = 0;
  if (uriDissectQueryMallocA(&list, &count, text.data(), text.data() + text.size()) !=
      URI_SUCCESS) {
    return bad_parameter("the query string cannot be read");
  }
  std::optional<Reply> problem;
  for (const UriQueryListA* item = list; item != nullptr && !problem; item = item->next) {
    problem = add_parameter(endpoint, item->key != nullptr ? item->key : "",
                            item->value != nullptr ? item->value : "", query);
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

// The sheets of the PDF and of the web page's print rules; the service's own machine has no
// paper to offer a client, so "system" is not taken.
std::optional<Reply> paper_of(const Query& query, cli::Paper& paper) {
  const auto it = query.find("paper");
  if (it == query.end()) return std::nullopt;
  std::string problem;
  const std::optional<cli::Paper> named =
      it->second == "system" ? std::nullopt : cli::paper_named(it->second, problem);
  if (!named) return bad_parameter("the parameter 'paper' takes document, a4, letter or legal");
  paper = *named;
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

// How much an Accept list wants a media type: the weight of the most specific media range
// that matches it (type/subtype before type/* before */*), and how specific that range is.
struct Preference {
  double q = 0;        // 0: not acceptable, as a type no range matches
  int exactness = -1;  // 2 type/subtype, 1 type/*, 0 */*, -1 no range matched
};

// The q parameter of a media range's parameters (";q=0.5"); 1 when there is none, nothing when
// its value is not a weight.
std::optional<double> weight(std::string_view parameters) {
  double q = 1;
  for (const auto& [name, value] :
       http::param_list(beast::string_view(parameters.data(), parameters.size()))) {
    if (!beast::iequals(name, "q")) continue;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), q);
    if (error != std::errc() || end != value.data() + value.size() || q < 0 || q > 1) {
      return std::nullopt;
    }
  }
  return q;
}

Preference preference(std::string_view accept, std::string_view type) {
  const std::string_view major = type.substr(0, type.find('/'));
  Preference best;
  for (size_t start = 0; start <= accept.size();) {
    const size_t comma = std::min(accept.find(',', start), accept.size());
    const std::string_view range = accept.substr(start, comma - start);
    start = comma + 1;
    const std::string name = media_type(range);
    const size_t semicolon = range.find(';');
    const int exactness = name == type                        ? 2
                          : name == std::string(major) + "/*" ? 1
                          : name == "*/*"                     ? 0
                                                              : -1;
    if (exactness <= best.exactness) continue;
    const auto q =
        weight(semicolon == std::string_view::npos ? std::string_view() : range.substr(semicolon));
    if (q) best = {*q, exactness};
  }
  return best;
}

// Whether the JSON answer is wanted: acceptable, and preferred to the bytes (by its weight, or
// at an equal weight by being named where the bytes are only matched).
bool wants_json(std::string_view accept) {
  const Preference json = preference(accept, "application/json");
  const Preference bytes = preference(accept, "application/octet-stream");
  return json.q > 0 &&
         (json.q > bytes.q || (json.q == bytes.q && json.exactness > bytes.exactness));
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

Reply unsupported_type(const std::string& type) {
  std::string accepted;
  for (const std::string_view t : kBodyTypes) {
    accepted += (accepted.empty() ? "" : ", ") + std::string(t);
  }
  Problem p("unsupported-media-type",
            "a body of type '" + type + "' is not taken; the types taken are " + accepted);
  for (const std::string_view t : kBodyTypes) p.accepted.emplace_back(t);
  return problem_reply(p);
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

std::variant<TaskRequest, Reply> with_parameters(const RequestHead& head, const Query& query,
                                                 TaskRequest task) {
  task.task = task_of(head.endpoint);
  task.json = head.endpoint == Endpoint::convert && wants_json(head.accept);
  if (head.endpoint == Endpoint::convert) {
    if (auto p = convert_options(query, task)) return *p;
    return task;
  }
  if (auto p = view_of(query, task.view)) return *p;
  if (auto p = flag(query, "marks", task.marks)) return *p;
  if (auto p = paper_of(query, task.paper)) return *p;
  return task;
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

std::optional<Target> split_target(std::string_view target) {
  if (!target.starts_with('/')) {
    // The absolute form names this service by its address: what follows it is the target.
    UriUriA uri;
    const char* error = nullptr;
    const std::string text(target);
    if (uriParseSingleUriA(&uri, text.c_str(), &error) != URI_SUCCESS) return std::nullopt;
    std::string scheme;
    if (uri.scheme.first != nullptr) scheme.assign(uri.scheme.first, uri.scheme.afterLast);
    for (char& c : scheme) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    // Its authority stands in for the Host field, so it is held to the same rule: a host and a
    // port of 0 to 65535, no user information.
    const std::string_view port =
        uri.portText.first == nullptr
            ? std::string_view()
            : std::string_view(uri.portText.first,
                               static_cast<size_t>(uri.portText.afterLast - uri.portText.first));
    const bool port_ok = uri.portText.first == nullptr ||
                         (!port.empty() && port.size() <= 5 &&
                          port.find_first_not_of("0123456789") == std::string_view::npos &&
                          std::stoul(std::string(port)) <= 65535);
    const bool http_uri = (scheme == "http" || scheme == "https") &&
                          uri.hostText.first != nullptr && uri.fragment.first == nullptr &&
                          uri.userInfo.first == nullptr && port_ok;
    uriFreeUriMembersA(&uri);
    const size_t authority = target.find("//");
    if (!http_uri || authority == std::string_view::npos) return std::nullopt;
    const size_t path = target.find_first_of("/?", authority + 2);
    if (path == std::string_view::npos) return Target{"/", {}};
    if (target[path] == '?') return Target{"/", target.substr(path + 1)};
    target = target.substr(path);
  }
  const size_t mark = target.find('?');
  if (mark == std::string_view::npos) return Target{target, {}};
  return Target{target.substr(0, mark), target.substr(mark + 1)};
}

std::string escape_fault(std::string_view text) {
  for (size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
    if (at + 2 >= text.size() || !hex_digit(text[at + 1]) || !hex_digit(text[at + 2])) {
      return "has a '%' that is not followed by two hexadecimal digits";
    }
    if (text[at + 1] == '0' && text[at + 2] == '0') return "holds an encoded NUL byte (%00)";
  }
  return {};
}

bool is_conversion(Endpoint endpoint) {
  return endpoint == Endpoint::convert || endpoint == Endpoint::preview ||
         endpoint == Endpoint::show || endpoint == Endpoint::pdf;
}

std::variant<TaskRequest, Reply> task_request(const RequestHead& head) {
  Query query;
  if (auto p = parse_query(head.endpoint, head.query, query)) return *p;
  TaskRequest task;
  const std::string type = media_type(head.content_type);
  if (type == "multipart/form-data") {
    const auto boundary = boundary_of(head.content_type);
    if (!boundary) {
      return problem_reply(Problem(
          "bad-content-type", "a multipart/form-data body needs a boundary of 1 to 70 characters"));
    }
    task.boundary = *boundary;
  } else if (type == kNotationType) {
    task.notation = true;
  } else if (!type.empty() && type != "application/octet-stream") {
    return unsupported_type(type);
  }
  return with_parameters(head, query, task);
}

std::variant<TaskRequest, Reply> form_task_request(const RequestHead& head,
                                                   const FormFields& fields, bool notation) {
  Query query;
  if (auto p = parse_query(head.endpoint, head.query, query)) return *p;
  for (const auto& [name, value] : fields) {
    if (auto p = add_parameter(head.endpoint, name, value, query)) return *p;
  }
  TaskRequest task;
  task.notation = notation;
  return with_parameters(head, query, task);
}

}  // namespace jqr::service
