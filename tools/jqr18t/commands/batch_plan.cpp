// The plan of a batch: each input's output, exception list and page in the output directory.
#include "commands/batch_plan.h"

#include <sys/stat.h>

#include <cstdio>
#include <set>

#include "commands/convert.h"
#include "common/messages.h"
#include "common/paths.h"

namespace jqr::cli {
namespace {

// The exception list of a raw option text, for messages.
std::string list_of(const BatchRequest& request, const std::string& output) {
  if (request.list_tokens) return with_extension(output, ".lst");
  return raw_list_path(request.raw_option).value_or("");
}

}  // namespace

// Output names must not collide: two inputs of one name in different folders would overwrite
// each other in the output directory.
std::optional<std::vector<DocumentPlan>> plan_batch(const BatchRequest& request) {
  std::string directory = request.output_dir;
  while (directory.size() > 1 && directory.ends_with('/')) directory.pop_back();
  std::vector<DocumentPlan> documents(request.files.size());
  std::set<std::string> names;
  size_t index = 0;
  for (const std::string& input : request.files) {
    if (input == "-") {
      std::fprintf(stderr, "jqr18t: batch converts files, not standard input; use convert\n");
      return std::nullopt;
    }
    DocumentPlan& d = documents[index++];
    d.input = input;
    d.output = directory + "/" + base_name(with_extension(input, ".dif"));
    d.list = list_of(request, d.output);
    if (request.page != BatchPage::none) {
      d.page = with_extension(d.output, request.page == BatchPage::pdf ? ".pdf" : ".html");
    }
    if (!names.insert(d.output).second) {
      std::fprintf(stderr,
                   "jqr18t: two inputs would both be converted to %s; convert them in "
                   "separate batches\n",
                   quoted_path(d.output, true).c_str());
      return std::nullopt;
    }
    struct stat info;
    if (::stat(input.c_str(), &info) == 0) d.size = static_cast<uint64_t>(info.st_size);
    // An output there in any form (even a dangling link) was put there whole.
    d.skipped = request.skip_existing && ::lstat(d.output.c_str(), &info) == 0;
  }
  return documents;
}

}  // namespace jqr::cli
