// The plan of a batch: each input's output, exception list and page in the output directory.
#include "commands/batch_plan.h"

#include <sys/stat.h>

#include <cstdio>
#include <set>

#include "commands/convert.h"
#include "common/file_io.h"
#include "common/messages.h"
#include "common/names.h"
#include "common/paths.h"

namespace jqr::cli {
namespace {

// The exception list of a raw option text, for messages.
std::string list_of(const BatchRequest& request, const std::string& output) {
  if (request.list_tokens) return with_extension(output, ".lst");
  return raw_list_path(request.raw_option).value_or("");
}

// What is left to do for a document when --skip-existing finds its files: nothing when all
// are there, or only its page.
void skip_what_is_there(DocumentPlan& d) {
  struct stat info;
  const auto there = [&](const std::string& path) { return ::lstat(path.c_str(), &info) == 0; };
  if (!d.output.empty() && !there(d.output)) return;
  if (!d.page.empty() && !there(d.page)) {
    d.page_source = d.navy_dif;
    return;
  }
  d.skipped = true;
}

}  // namespace

bool is_navy_dif_input(const std::string& input) {
  return input.size() > 4 && input.ends_with(".dif");
}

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
    const std::string named = directory + "/" + base_name(with_extension(input, ".dif"));
    // A Navy DIF document is not converted again: only its page is written, or it joins the
    // book as it is.
    const bool taken_as_it_is =
        is_navy_dif_input(input) && (request.page != BatchPage::none || !request.book.empty());
    d.output = taken_as_it_is ? "" : named;
    d.navy_dif = taken_as_it_is ? input : named;
    if (!taken_as_it_is) {
      d.list = list_of(request, d.output);
      if (request.list_tokens) d.list_path = *folder + "/" + base_name(d.list);
    }
    if (request.page != BatchPage::none) {
      d.page = with_extension(named, request.page == BatchPage::pdf ? ".pdf" : ".html");
      if (taken_as_it_is) d.page_source = input;
    }
    for (const std::string* name : {&d.output, &d.page}) {
      if (name->empty() || names.insert(*name).second) continue;
      std::fprintf(
          stderr, "jqr18t: two inputs would both be %s %s; convert them in separate batches\n",
          name == &d.output ? "converted to" : "written to", quoted_path(*name, true).c_str());
      plan.refusal = kUsageError;
      return plan;
    }
    struct stat info;
    if (::stat(input.c_str(), &info) == 0) d.size = static_cast<uint64_t>(info.st_size);
    // An output there in any form (even a dangling link) was put there whole.
    if (request.skip_existing) skip_what_is_there(d);
    if (taken_as_it_is && d.page.empty()) d.skipped = false;  // in the book, nothing to write
  }
  const std::optional<std::string> book =
      request.book.empty() ? std::nullopt : absolute_path(request.book);
  for (const DocumentPlan& d : documents) {
    for (const std::string* name : {&d.output, &d.page, &d.input}) {
      if (!book || name->empty() || absolute_path(*name) != book) continue;
      std::fprintf(stderr,
                   "jqr18t: the book %s would be written over a document's file; name "
                   "another\n",
                   quoted_path(request.book, true).c_str());
      plan.refusal = kUsageError;
      return plan;
    }
  }
  return plan;
}

}  // namespace jqr::cli
