// The names a conversion gives the files around it.
#include "common/names.h"

#include <sys/stat.h>

#include "common/paths.h"

namespace jqr::cli {
namespace {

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
  if (head == "/PE=") return option.substr(4);
  if (head.starts_with("/PE")) return std::string(kDefaultList);
  return std::nullopt;
}

bool same_file(const std::string& a, const std::string& b) {
  if (a == "-" || b == "-") return false;
  if (same_path(a, b)) return true;
  struct stat first, second;
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace jqr::cli
