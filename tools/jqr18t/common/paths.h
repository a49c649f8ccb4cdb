// Paths as text: made absolute, split into folder and name, given another extension.
#pragma once

#include <string>
#include <string_view>

namespace jqr::cli {

// `path` made absolute against the current directory; symbolic links are not resolved.
std::string absolute_path(std::string_view path);
std::string parent_directory(std::string_view path);
std::string base_name(std::string_view path);
// `path` with the extension of its last component replaced by (or, without one, extended by)
// `extension`, which starts with a dot.
std::string with_extension(std::string_view path, std::string_view extension);

}  // namespace jqr::cli
