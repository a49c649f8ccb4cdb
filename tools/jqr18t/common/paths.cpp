// Paths as text: made absolute, split into folder and name, given another extension.
#include "common/paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace jqr::cli {

std::optional<std::string> absolute_path(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  // A working folder out of this process's reach reads "(unreachable)/...": no path at all.
  if (buffer[0] != '/') {
    errno = ENOENT;
    return std::nullopt;
  }
  std::string result(buffer.data());
  if (!result.ends_with('/')) result += '/';
  return result + std::string(path);
}

bool same_path(std::string_view a, std::string_view b) {
  const std::optional<std::string> first = absolute_path(a);
  const std::optional<std::string> second = absolute_path(b);
  return first && second ? *first == *second : a == b;
}

std::string parent_directory(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string base_name(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string with_extension(std::string_view path, std::string_view extension) {
  const size_t slash = path.find_last_of('/');
  const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  // A leading dot names a hidden file; it starts no extension.
  if (dot != std::string_view::npos && dot > name_start) path = path.substr(0, dot);
  return std::string(path) + std::string(extension);
}

}  // namespace jqr::cli
