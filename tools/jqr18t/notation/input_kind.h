// Inputs that are not intermediate files although they are given as one: the readable notation,
// which encode turns into one, and a Navy DIF document, which is converted already.
#pragma once

#include <optional>
#include <string>

namespace jqr::cli {

// What a command given `path` to convert does with it.
enum class InputUse : bool {
  convert,     // the file is converted: a Navy DIF document has nothing to convert
  dif_or_not,  // a Navy DIF document is taken as it is (a batch that writes pages)
};

// Why convert and batch refuse `path`, from its name and its first bytes, as a message; nothing
// when it may be an intermediate file (or is not a regular file, whose bytes are not read here).
// The message names the file as `shown`, or by its path when `shown` is empty.
std::optional<std::string> wrong_kind_of_input(const std::string& path,
                                               InputUse use = InputUse::convert,
                                               const std::string& shown = "");

// The same, by its first bytes alone, for the copy at `copy` of an input told of as `shown`
// (standard input, a pipe), which convert copies before it converts.
std::optional<std::string> wrong_kind_of_copy(const std::string& copy, const std::string& shown);

}  // namespace jqr::cli
