// The plan of a batch: each input's output, exception list and page in the output directory.
#include "commands/batch_plan.h"

#include <sys/stat.h>

#include <cstdio>
#include <set>

#include "commands/convert.h"
#include "common/file_io.h"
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
BatchPlan plan_batch(const BatchRequest& request) {
  BatchPlan plan;
  std::string directory = request.output_dir;
  while (directory.size() > 1 && directory.ends_with('/')) directory.pop_back();
  const std::optional<std::string> folder = absolute_path(directory);
  if (!folder) {
    const int error = errno;
    std::fprintf(stderr,
                 "jqr18t: cannot create output directory %s: the current folder cannot be "
                 "found: %s\n",
                 quoted_path(request.output_dir, true).c_str(), error_text(error).c_str());
    plan.refusal = JQRT_CANNOT_CREATE;
    return plan;
  }
  plan.folder = *folder;
  std::vector<DocumentPlan>& documents = plan.documents;
  documents.resize(request.files.size());
  std::set<std::string> names;
  size_t index = 0;
  for (const std::string& input : request.files) {
    if (input == "-") {
      std::fprintf(stderr, "jqr18t: batch converts files, not standard input; use convert\n");
      plan.refusal = kUsageError;
      return plan;
    }
    DocumentPlan& d = documents[index++];
    d.input = input;
    d.output = directory + "/" + base_name(with_extension(input, ".dif"));
    d.list = list_of(request, d.output);
    if (request.list_tokens) d.list_path = *folder + "/" + base_name(d.list);
    if (request.page != BatchPage::none) {
      d.page = with_extension(d.output, request.page == BatchPage::pdf ? ".pdf" : ".html");
    }
    if (!names.insert(d.output).second) {
      std::fprintf(stderr,
                   "jqr18t: two inputs would both be converted to %s; convert them in "
                   "separate batches\n",
                   quoted_path(d.output, true).c_str());
      plan.refusal = kUsageError;
      return plan;
    }
    struct stat info;
    if (::stat(input.c_str(), &info) == 0) d.size = static_cast<uint64_t>(info.st_size);
    // An output there in any form (even a dangling link) was put there whole.
    d.skipped = request.skip_existing && ::lstat(d.output.c_str(), &info) == 0;
  }
  return plan;
}

}  // namespace jqr::cli
