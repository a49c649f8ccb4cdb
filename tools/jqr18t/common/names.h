// The names a conversion gives the files around it, as every door names them: the output a
// request without one converts to, the exception list an option text names, the output's name
// in a list, and whether an output is the input itself.
#pragma once

#include <optional>
#include <string>

namespace jqr::cli {

// The list the filter writes when an option names a folder, or none: "/PE" alone.
inline constexpr char kDefaultList[] = "EXCEPT.LST";

// The output path a request without one converts to: the input with the extension .dif, or
// standard output for standard input.
std::string default_output_for(const std::string& input);

// The name under which the Navy DIF file of `output` appears in an exception list: its own
// file name, or "out.dif" for standard output.
std::string listed_output_name(const std::string& output);

// The list path named by a raw option text beginning with "/PE" (the filter matches its
// options in any case), or nothing for other option texts.
std::optional<std::string> raw_list_path(const std::string& option);

// Why a door refuses a raw option text, as a message; nothing when it may go to the filter.
// "/T=PATH" (in any case) names another file to convert than the door's own input: the
// door's rules for that input (kept, handed over, never its own output, never the notation)
// would hold for one file while the filter read another.
std::optional<std::string> refused_option(const std::string& option);

// `a` and `b` are one file: one path, or the same file by two names.  Standard input and
// output ("-") are never files.
bool same_file(const std::string& a, const std::string& b);

// Standard output is the regular file at `path`, as `>> path` makes it: an output written
// there would be read back as input, on and on.
bool standard_output_is(const std::string& path);

// The line for an output that is its input (`output` "-" for standard output).
std::string output_is_input_message(const std::string& output, const std::string& input);

}  // namespace jqr::cli
