// Paths as text: made absolute, split into folder and name, given another extension.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace jqr::cli {

// `path` made absolute against the current directory; symbolic links are not resolved.
// Nothing, with errno set, when the current directory cannot be told (it was removed, or lies
// out of reach) and `path` is relative.
std::optional<std::string> absolute_path(std::string_view path);
// `a` and `b` are one path once made absolute.
bool same_path(std::string_view a, std::string_view b);
std::string parent_directory(std::string_view path);
std::string base_name(std::string_view path);
// `path` with the extension of its last component replaced by (or, without one, extended by)
// `extension`, which starts with a dot.
std::string with_extension(std::string_view path, std::string_view extension);

}  // namespace jqr::cli
