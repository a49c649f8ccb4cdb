// The names a conversion gives the files around it.
#include "common/names.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/display_name.h"
#include "common/messages.h"
#include "common/paths.h"

namespace jqr::cli {
namespace {

// Settles names from text alone, while the two checks for one file also ask the file system. The
// option helpers fold only ASCII letters of a copied head, so the path after it keeps its case.
// same_file() and standard_output_is() compare device and inode, so links to a file count as that
// file.
constexpr char kUnnamedOutput[] = "out.dif";  // standard output, in an exception list

}  // namespace

std::string default_output_for(const std::string& input) {
  return input == "-" ? "-" : with_extension(input, ".dif");
}

std::string listed_output_name(const std::string& output) {
  const std::string name = base_name(output);
  return output != "-" && !name.empty() ? name : kUnnamedOutput;
}

std::optional<std::string> raw_list_path(const std::string& option) {
  std::string head = option.substr(0, 4);
  for (char& c : head) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  // Tested before the bare prefix, which would match it as well: "/pe=My.lst" gives "My.lst",
  // "/PEX" the default list.
  if (head == "/PE=") return option.substr(4);
  if (head.starts_with("/PE")) return std::string(kDefaultList);
  return std::nullopt;
}

std::optional<std::string> refused_option(const std::string& option) {
  std::string head = option.substr(0, 3);
  for (char& c : head) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (head != "/T=") return std::nullopt;
  return "the option text '" + message_name(option) +
         "' names another file to convert; name the input as the argument instead";
}

bool same_file(const std::string& a, const std::string& b) {
  if (a == "-" || b == "-") return false;
  // Comparing text first also matches an output that does not exist yet, for which stat() fails.
  if (same_path(a, b)) return true;
  struct stat first, second;
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool standard_output_is(const std::string& path) {
  if (path == "-") return false;
  struct stat output, input;
  // Only a regular file counts, so a terminal or pipe that is also the input passes.
  return ::fstat(STDOUT_FILENO, &output) == 0 && S_ISREG(output.st_mode) &&
         ::stat(path.c_str(), &input) == 0 && output.st_dev == input.st_dev &&
         output.st_ino == input.st_ino;
}

std::string output_is_input_message(const std::string& output, const std::string& input) {
  if (output == "-") {
    return "standard output is the input file " + quoted_path(input, false) +
           "; name another output";
  }
  return "the output " + quoted_path(output, true) + " is the input file; name another output";
}

}  // namespace jqr::cli
