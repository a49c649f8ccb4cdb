// The exception list file as it is written, and read back: a header naming the output, then one
// entry for each token listed.  The writer (report/exception_list.cpp) writes with these parts,
// and read_exception_list() reads with them, so the two cannot drift apart.
#pragma once

#include <cstddef>
#include <string_view>

namespace jqr::exception_list {

// The header texts keep their NUL: it is part of the file format.
//   title NUL CR LF  "For file ==> " NUL  output's name  CR LF CR LF
inline constexpr char kTitle[] = "JQRTRANSLATOR Exception List ";
inline constexpr char kForFile[] = "For file ==> ";
static_assert(sizeof kTitle == 30 && sizeof kForFile == 14);
inline constexpr char kLineEnd[] = {'\r', '\n'};

// An entry: "<", the token's three characters, ">", CR LF.
inline constexpr char kEntryOpen = '<';
inline constexpr char kEntryClose[] = {'>', '\r', '\n'};
inline constexpr size_t kTokenCharacters = 3;
inline constexpr size_t kEntrySize = 1 + kTokenCharacters + sizeof kEntryClose;

// Calls `entry` with the three characters of each whole entry of `list` in turn (an entry cut
// short by a failed write is not one), and returns the output's name from the header; nothing
// (and no call) when `list` does not start with the header.  An empty list is one: a run that
// listed nothing writes no header.
template <typename Entry>
bool read_exception_list(std::string_view list, std::string_view& output_name, Entry&& entry) {
  output_name = {};
  if (list.empty()) return true;
  const std::string_view title(kTitle, sizeof kTitle);
  const std::string_view line_end(kLineEnd, sizeof kLineEnd);
  const std::string_view for_file(kForFile, sizeof kForFile);
  std::string_view rest = list;
  for (const std::string_view part : {title, line_end, for_file}) {
    if (!rest.starts_with(part)) return false;
    rest.remove_prefix(part.size());
  }
  const size_t name_end = rest.find("\r\n\r\n");
  if (name_end == std::string_view::npos) return false;
  output_name = rest.substr(0, name_end);
  rest.remove_prefix(name_end + 2 * line_end.size());
  const std::string_view close(kEntryClose, sizeof kEntryClose);
  for (; rest.size() >= kEntrySize; rest.remove_prefix(kEntrySize)) {
    if (rest[0] != kEntryOpen || rest.substr(1 + kTokenCharacters, close.size()) != close) break;
    entry(rest.substr(1, kTokenCharacters));
  }
  return true;
}

}  // namespace jqr::exception_list
