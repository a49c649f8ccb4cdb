// Inputs that are not intermediate files although they are given as one: the readable notation,
// which encode turns into one, and a Navy DIF document, which is converted already.
#pragma once

#include <optional>
#include <string>

namespace jqr::cli {

// Why convert and batch refuse `path`, from its name and its first bytes, as a message; nothing
// when it may be an intermediate file (or is not a regular file, whose bytes are not read here).
std::optional<std::string> wrong_kind_of_input(const std::string& path);

}  // namespace jqr::cli
