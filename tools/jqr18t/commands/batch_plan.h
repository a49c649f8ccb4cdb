// What a batch does with each document, worked out as the document is taken: where its output,
// exception list and page go, and whether it is converted at all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/batch.h"
#include "commands/batch_source.h"
#include "common/delivery.h"

namespace jqr::cli {

// A file by its device and inode, whatever names it has.
using FileId = std::pair<dev_t, ino_t>;
using FileSet = std::set<FileId>;

struct DocumentPlan {
  size_t index = 0;  // its place among the batch's documents, counted from 0
  std::string input;
  std::string output;
  std::string list;       // the exception list a message names, when one is asked for
  std::string list_path;  // that list as the filter is given it: absolute
  std::string page;       // the page written beside the output, when one is asked for
  uint64_t size = 0;
  int missing = 0;  // the errno of an input that is not there
  // What the input was when the document was planned, a moment before it is converted.
  mode_t input_mode = 0;
  dev_t input_device = 0;
  ino_t input_inode = 0;
  bool skipped = false;  // --skip-existing: its output (and its page) were there already
  // The Navy DIF document a page is written from without converting anything: a Navy DIF
  // input, or (--skip-existing) an output already there whose page is not.
  std::string page_source;
  // The document's Navy DIF file once the batch is done: its output, or the input itself.
  std::string navy_dif;
  // Left out before anything is done with it, with the status and the line that say why: its
  // output is its input, or another document's output or page; an empty entry of a list.
  int refusal = 0;
  std::string refusal_message;
  bool converts() const { return !skipped && page_source.empty() && !output.empty(); }
};

// A Navy DIF document given to a batch that writes pages or a book: its name ends in .dif.
bool is_navy_dif_input(const std::string& input);

class BatchPlanner {
 public:
  explicit BatchPlanner(const BatchRequest& request);

  // Refused (0 otherwise, after saying why on standard error): standard input among the
  // files named on the command line, two of them that would be written to one output or page,
  // a book that would be written over one of their files, or an output directory named
  // relative to a current folder that cannot be told.
  int refusal() const { return refusal_; }
  // The plan of the document the names give at `index`, in two steps: its names (for a list,
  // of each in turn, on one thread at a time; for the files named on the command line, of any
  // and from any thread), then what the file system says of its files (from any thread).
  DocumentPlan name_of(const DocumentNames::Name& name, size_t index);
  void examine(DocumentPlan& d) const;
  // The output directory, absolute.
  const std::string& folder() const { return folder_; }
  // The bytes of the files named on the command line that will be converted (0 for a list).
  uint64_t known_bytes() const { return known_bytes_; }

 private:
  DocumentPlan name(const std::string& input, size_t index) const;
  int check_arguments(const std::vector<std::string>& files);
  std::optional<std::string> clash(const DocumentPlan& d, NameSet& names) const;

  const BatchRequest& request_;
  int refusal_ = 0;
  std::string directory_;  // as the user named it, without trailing slashes
  std::string folder_;
  std::optional<FilePlace> book_;  // where the book is written
  NameSet names_;                  // the outputs and pages given so far, when not checked up front
  bool checked_ = false;           // the names were all known and checked before the first document
  uint64_t known_bytes_ = 0;
  // The files of the documents named on the command line: no document writes over one of them.
  FileSet inputs_;
};

}  // namespace jqr::cli
