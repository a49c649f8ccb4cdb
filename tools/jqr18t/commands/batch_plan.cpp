// The plan of a batch: each input's output, exception list and page in the output directory.
#include "commands/batch_plan.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "commands/convert.h"
#include "common/delivery.h"
#include "common/exit_status.h"
#include "common/file_io.h"
#include "common/input_stream.h"
#include "common/messages.h"
#include "common/names.h"
#include "common/paths.h"
#include "notation/input_kind.h"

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

// Which of the files a document writes is a file the batch reads, in the words of a message:
// its output or its list that is its own input (when it is there), or its output, list or
// page that is another document's; none when none is.
std::optional<std::string> written_over(const DocumentPlan& d, const struct stat* input,
                                        const FileSet& inputs) {
  const std::pair<const char*, const std::string*> written[] = {
      {"the output ", d.converts() ? &d.output : nullptr},
      {"the list ", d.converts() ? &d.list : nullptr},
      {"the page ", &d.page},
  };
  for (const auto& [what, path] : written) {
    struct stat info;
    if (path == nullptr || path->empty() || ::stat(path->c_str(), &info) != 0) continue;
    const FileId file{info.st_dev, info.st_ino};
    if (input != nullptr && path != &d.page && file == FileId{input->st_dev, input->st_ino}) {
      return what + quoted_path(*path, true) + " is the input file; name another output";
    }
    if (inputs.contains(file) &&
        (input == nullptr || file != FileId{input->st_dev, input->st_ino})) {
      return what + quoted_path(*path, true) +
             " is the input file of another document; name another output";
    }
  }
  return std::nullopt;
}

// A batch that writes pages takes a Navy DIF document as it is, for its page alone.
InputUse input_use_of(const BatchRequest& request) {
  const bool pages = request.page != BatchPage::none || !request.book.empty();
  return pages ? InputUse::dif_or_not : InputUse::convert;
}

constexpr std::string_view kNavyDifSignature = "\x1b[1$K";

// What a regular file begins with, as far as the signature goes; nothing when it cannot be
// opened, which is told when its page or the book opens it.
std::optional<std::string> head_of(const std::string& path) {
  InputStream in;
  if (in.open(path) != 0) return std::nullopt;
  std::string head, piece;
  while (head.size() < kNavyDifSignature.size() && in.read(piece)) head += piece;
  return head;
}

// A Navy DIF input that is missing, a folder, or a regular file that is no Navy DIF document
// is left out with the status and the words check gives it (the page or the book would only
// draw it as garbage); so is a pipe or a device, which cannot be read twice.
bool not_a_document(DocumentPlan& d, const struct stat* info, int missing) {
  if (info == nullptr) {
    d.refusal = JQRT_CANNOT_OPEN;
    d.refusal_message =
        "cannot open Navy DIF file " + quoted_path(d.input, false) + ": " + error_text(missing);
    return true;
  }
  if (S_ISDIR(info->st_mode)) {
    d.refusal = JQRT_CANNOT_OPEN;
    d.refusal_message =
        "cannot open Navy DIF file " + quoted_path(d.input, false) + ": " + error_text(EISDIR);
    return true;
  }
  if (!S_ISREG(info->st_mode)) {  // not opened here: its writer would take the open for ours
    d.refusal = JQRT_READ_ERROR;
    d.refusal_message =
        "it is not a regular file, and a page or a book reads its document twice (copy it into "
        "a file first)";
    return true;
  }
  const std::optional<std::string> head = head_of(d.input);
  // One that ends inside the signature is a document cut off, drawn as the views draw it.
  if (!head || std::string_view(*head).starts_with(kNavyDifSignature) ||
      (!head->empty() && kNavyDifSignature.starts_with(*head))) {
    return false;
  }
  d.refusal = kNotationError;
  d.refusal_message = info->st_size == 0
                          ? "it is empty, not a Navy DIF document"
                          : "it is not a Navy DIF document: it does not begin with ESC \"[1$K\"";
  return true;
}

}  // namespace

bool is_navy_dif_input(const std::string& input) {
  return input.size() > 4 && input.ends_with(".dif");
}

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
  if (!request.book.empty()) book_ = file_place(request.book);
  struct stat info;
  if (book_ && ((::stat(request.book.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) ||
                book_->resolved == file_place(directory_).resolved)) {
    std::fprintf(stderr, "jqr18t: the book %s is a folder or the output directory; name a file\n",
                 quoted_path(request.book, true).c_str());
    refusal_ = kUsageError;
    return;
  }
  if (book_ && request.list != "-" && !request.list.empty() &&
      same_place(*book_, file_place(request.list))) {
    std::fprintf(stderr,
                 "jqr18t: the book %s would be written over the list of documents; name "
                 "another\n",
                 quoted_path(request.book, true).c_str());
    refusal_ = kUsageError;
    return;
  }
  if (request.list.empty()) refusal_ = check_arguments(request.files);
}

// Its output, page and list; a Navy DIF document is not converted again: only its page is
// written, or it joins the book as it is.
DocumentPlan BatchPlanner::name(const std::string& input, size_t index) const {
  DocumentPlan d;
  d.index = index;
  d.input = input;
  const std::string named = directory_ + "/" + base_name(with_extension(input, ".dif"));
  const bool taken_as_it_is =
      is_navy_dif_input(input) && (request_.page != BatchPage::none || !request_.book.empty());
  d.output = taken_as_it_is ? "" : named;
  d.navy_dif = taken_as_it_is ? input : named;
  if (!taken_as_it_is) {
    d.list = list_of(request_, d.output);
    if (request_.list_tokens) d.list_path = folder_ + "/" + base_name(d.list);
  }
  if (request_.page != BatchPage::none) {
    d.page = with_extension(named, request_.page == BatchPage::pdf ? ".pdf" : ".html");
    if (taken_as_it_is) d.page_source = input;
  }
  return d;
}

// Why the document's files clash with those given before, or with the book; none when they
// do not.
std::optional<std::string> BatchPlanner::clash(const DocumentPlan& d, NameSet& names) const {
  for (const std::string* name : {&d.output, &d.page}) {
    if (name->empty() || names.insert(base_name(*name))) continue;
    return std::string(name == &d.output ? "converted to " : "written to ") +
           quoted_path(*name, true);
  }
  // A Navy DIF input taken as it is that lies in the output directory holds a name another
  // document's output would be written to.
  if (d.output.empty() && same_place(d.input, directory_ + "/" + base_name(d.input)) &&
      !names.insert(base_name(d.input))) {
    return "converted to " + quoted_path(directory_ + "/" + base_name(d.input), true) +
           ", which is a Navy DIF input of the batch";
  }
  // Whatever the spelling, and through any link: the book is written where its links lead.
  for (const std::string* name : {&d.output, &d.page, &d.input, &d.list}) {
    if (book_ && !name->empty() && same_place(*book_, file_place(*name))) return "the book";
  }
  return std::nullopt;
}

// Names known up front are refused as a whole: standard input among them, two that would
// overwrite each other in the output directory, or one the book would be written over.
int BatchPlanner::check_arguments(const std::vector<std::string>& files) {
  NameSet names;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i] == "-") {
      std::fprintf(stderr, "jqr18t: batch converts files, not standard input; use convert\n");
      return kUsageError;
    }
    if (const auto wrong = wrong_kind_of_input(files[i], input_use_of(request_))) {
      std::fprintf(stderr, "jqr18t: %s\n", wrong->c_str());
      return kUsageError;
    }
    const DocumentPlan d = name(files[i], i);
    if (const std::optional<std::string> clashes = clash(d, names)) {
      if (*clashes == "the book") {
        std::fprintf(stderr,
                     "jqr18t: the book %s would be written over a document's file; name "
                     "another\n",
                     quoted_path(request_.book, true).c_str());
      } else {
        std::fprintf(stderr,
                     "jqr18t: two inputs would both be %s; convert them in separate batches\n",
                     clashes->c_str());
      }
      return kUsageError;
    }
    struct stat info;
    if (::stat(files[i].c_str(), &info) == 0) {
      known_bytes_ += static_cast<uint64_t>(info.st_size);
      inputs_.insert({info.st_dev, info.st_ino});
    }
  }
  checked_ = true;
  return 0;
}

DocumentPlan BatchPlanner::name_of(const DocumentNames::Name& next, size_t index) {
  if (!next.place.empty()) {
    DocumentPlan d;
    d.index = index;
    d.input = next.place;
    d.refusal = kUsageError;
    d.refusal_message = "invalid zero-length file name";
    return d;
  }
  DocumentPlan d = name(next.path, index);
  if (d.input == "-") {
    d.refusal = kUsageError;
    d.refusal_message = "a list names files: standard input is not one";
    return d;
  }
  if (const auto wrong = wrong_kind_of_input(d.input, input_use_of(request_), "it")) {
    d.refusal = kUsageError;
    d.refusal_message = *wrong;
    return d;
  }
  if (!checked_) {
    if (const std::optional<std::string> clashes = clash(d, names_)) {
      d.refusal = kUsageError;
      d.refusal_message = *clashes == "the book" ? "the book " + quoted_path(request_.book, true) +
                                                       " would be written over this document's file"
                                                 : "another document of the list is " + *clashes +
                                                       "; convert them in separate batches";
      return d;
    }
  }
  return d;
}

void BatchPlanner::examine(DocumentPlan& d) const {
  if (d.refusal != 0) return;
  struct stat info;
  const bool there = ::stat(d.input.c_str(), &info) == 0;
  const int missing = there ? 0 : errno;
  if (there) {
    d.size = static_cast<uint64_t>(info.st_size);
    d.input_mode = info.st_mode;
    d.input_device = info.st_dev;
    d.input_inode = info.st_ino;
  }
  // By its name too: a path that names the input names its file.
  if (auto refusal = written_over(d, there ? &info : nullptr, inputs_)) {
    d.refusal = kUsageError;
    d.refusal_message = std::move(*refusal);
    return;
  }
  // A page is written where its links lead: never over the document's own files.
  if (!d.page.empty()) {
    const FilePlace page = file_place(d.page);
    const char* mine = same_place(page, file_place(d.input))                         ? "input"
                       : !d.output.empty() && same_place(page, file_place(d.output)) ? "output"
                                                                                     : nullptr;
    if (mine != nullptr) {
      d.refusal = kUsageError;
      d.refusal_message = "the page " + quoted_path(d.page, true) + " is the " + mine +
                          " file; name another output directory";
      return;
    }
  }
  const bool taken_as_it_is = d.output.empty();
  if (taken_as_it_is && not_a_document(d, there ? &info : nullptr, missing)) return;
  // An output there in any form (even a dangling link) was put there whole.
  if (request_.skip_existing) skip_what_is_there(d);
  if (taken_as_it_is && d.page.empty()) d.skipped = false;  // in the book, nothing to write
  // What the document's work reads must be there: its input, or the Navy DIF file its page
  // is written from.
  if (d.converts()) {
    d.missing = missing;
  } else if (!d.page_source.empty() && d.page_source != d.input &&
             ::stat(d.page_source.c_str(), &info) != 0) {
    d.missing = errno;
  } else if (d.page_source == d.input) {
    d.missing = missing;
  }
}

}  // namespace jqr::cli
