// The plan of a batch: each input's output, exception list and page in the output directory.
#include "commands/batch_plan.h"

#include <sys/stat.h>

#include <cstdio>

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

// The same file, by its path or through a link at either end or a hard link.
bool same_file(const struct stat& input, const std::string& output) {
  struct stat info;
  return ::stat(output.c_str(), &info) == 0 && info.st_dev == input.st_dev &&
         info.st_ino == input.st_ino;
}

}  // namespace

BatchPlanner::BatchPlanner(const BatchRequest& request) : request_(request) {
  directory_ = request.output_dir;
  while (directory_.size() > 1 && directory_.ends_with('/')) directory_.pop_back();
  const std::optional<std::string> folder = absolute_path(directory_);
  if (!folder) {
    const int error = errno;
    std::fprintf(stderr,
                 "jqr18t: cannot create output directory %s: the current folder cannot be "
                 "found: %s\n",
                 quoted_path(request.output_dir, true).c_str(), error_text(error).c_str());
    refusal_ = JQRT_CANNOT_CREATE;
    return;
  }
  folder_ = *folder;
  if (request.list.empty()) refusal_ = check_arguments(request.files);
}

std::string BatchPlanner::output_of(const std::string& input) const {
  return directory_ + "/" + base_name(with_extension(input, ".dif"));
}

// Names known up front are refused as a whole: standard input among them, or two that would
// overwrite each other in the output directory.
int BatchPlanner::check_arguments(const std::vector<std::string>& files) {
  NameSet outputs;
  for (const std::string& input : files) {
    if (input == "-") {
      std::fprintf(stderr, "jqr18t: batch converts files, not standard input; use convert\n");
      return kUsageError;
    }
    const std::string output = output_of(input);
    if (!outputs.insert(base_name(output))) {
      std::fprintf(stderr,
                   "jqr18t: two inputs would both be converted to %s; convert them in "
                   "separate batches\n",
                   quoted_path(output, true).c_str());
      return kUsageError;
    }
    struct stat info;
    if (::stat(input.c_str(), &info) == 0) known_bytes_ += static_cast<uint64_t>(info.st_size);
  }
  checked_ = true;
  return 0;
}

DocumentPlan BatchPlanner::plan(const DocumentNames::Name& name) {
  DocumentPlan d;
  d.index = count_++;
  d.input = name.path;
  if (!name.place.empty()) {
    d.input = name.place;
    d.refusal = kUsageError;
    d.refusal_message = "invalid zero-length file name";
    return d;
  }
  d.output = output_of(d.input);
  d.list = list_of(request_, d.output);
  if (request_.list_tokens) d.list_path = folder_ + "/" + base_name(d.list);
  if (request_.page != BatchPage::none) {
    d.page = with_extension(d.output, request_.page == BatchPage::pdf ? ".pdf" : ".html");
  }
  if (d.input == "-") {
    d.refusal = kUsageError;
    d.refusal_message = "a list names files: standard input is not one";
    return d;
  }
  if (!checked_ && !outputs_.insert(base_name(d.output))) {
    d.refusal = kUsageError;
    d.refusal_message = "another document of the list is converted to " +
                        quoted_path(d.output, true) + "; convert them in separate batches";
    return d;
  }
  struct stat info;
  const bool there = ::stat(d.input.c_str(), &info) == 0;
  if (there) d.size = static_cast<uint64_t>(info.st_size);
  if (!there) d.missing = errno;
  if (there && (same_path(d.input, d.output) || same_file(info, d.output))) {
    d.refusal = kUsageError;
    d.refusal_message =
        "the output " + quoted_path(d.output, true) + " is the input file; name another output";
    return d;
  }
  // An output there in any form (even a dangling link) was put there whole.
  d.skipped = request_.skip_existing && ::lstat(d.output.c_str(), &info) == 0;
  return d;
}

}  // namespace jqr::cli
