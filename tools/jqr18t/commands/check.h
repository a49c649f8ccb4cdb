// The check command: Navy DIF documents read as the views read them, without drawing them, and
// every problem they would meet told with its file and byte offset.
#pragma once

#include <string>
#include <vector>

namespace jqr::cli {

struct CheckRequest {
  std::vector<std::string> files;
  unsigned jobs = 1;  // files read at once, on as many threads
  bool json = false;  // a JSON object a line for each file, then one for the summary
};

// Each file's problems in the order given (as many as kMostProblemLines of them, then their
// count), then a summary.  Returns 0 when every file is sound, 12 when some have problems and
// none failed, 13 when cancelled, and otherwise the status of the first file that could not
// be checked: 3 it cannot be opened, 2 it cannot be read, 65 it is not a Navy DIF document.
int run_check(const CheckRequest& request);

// Problems told one by one for each file; the rest are counted.
inline constexpr size_t kMostProblemLines = 100;

}  // namespace jqr::cli
