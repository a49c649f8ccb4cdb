// Tokens without a command row: dropped through the skip list, listed in the exception list
// file, or marked inline in the output, as the options choose.
#include "report/exception_list.h"

#include <cstring>
#include <iterator>

#include "input/fields.h"
#include "output/writer.h"
#include "platform/files.h"
#include "report/exception_list_format.h"
#include "state/error_latch.h"
#include "state/open_file.h"
#include "state/option_flags.h"
#include "state/result_codes.h"

namespace jqr {

namespace {

// Codes dropped without a report, whatever the options say.  Six of them (4595, 4581, 24776,
// 6436, 2707, 2702) also have command rows, which are searched first, so their entries here
// never take effect; the duplicates are kept as they came.
constexpr uint16_t kSkipList[] = {
    4595,  4296,  4581,  8621, 23280, 22672, 23273, 22665, 24776, 12978, 8950, 9974, 8399,  1124,
    20690, 16002, 19501, 4717, 8727,  24376, 32375, 33399, 6436,  19977, 2707, 2702, 8241,  8402,
    8402,  33303, 9843,  6436, 18918, 23981, 17140, 3376,  19565, 4845,  9751, 4388, 16869,
};
static_assert(std::size(kSkipList) == 41, "the skip list has 41 entries, duplicates included");

using exception_list::kEntryClose;
using exception_list::kEntryOpen;
using exception_list::kForFile;
using exception_list::kLineEnd;
using exception_list::kTitle;

enum class Mode { silent, list_file, inline_marks };

Mode reporting_mode(const ConversionState& s) {
  if ((s.options.flags & kOptionMarkInline) != 0) return Mode::inline_marks;
  if ((s.options.flags & kOptionListTokens) != 0) return Mode::list_file;
  return Mode::silent;
}

bool in_skip_list(uint16_t code) {
  for (uint16_t skipped : kSkipList) {
    if (skipped == code) return true;
  }
  return false;
}

// One write to the list file: false when it failed.  A write that stores nothing is latched
// and the listing goes on.
bool write_list(ConversionState& s, const void* bytes, size_t count) {
  if (count == 0) return true;
  const int32_t written =
      platform::file_write(s.files, s.exceptions.list, bytes, static_cast<int32_t>(count));
  if (written < 0) return false;
  if (written == 0) latch_error(s, kWriteError);
  return true;
}

bool write_list_header(ConversionState& s) {
  const char* named = s.listed_output_path != nullptr ? s.listed_output_path : s.output_path;
  const char* path = named != nullptr ? named : "";
  return write_list(s, kTitle, sizeof kTitle) && write_list(s, kLineEnd, sizeof kLineEnd) &&
         write_list(s, kForFile, sizeof kForFile) && write_list(s, path, std::strlen(path)) &&
         write_list(s, kLineEnd, sizeof kLineEnd) && write_list(s, kLineEnd, sizeof kLineEnd);
}

// The opening half of a report, before the token's rest is skipped: "<" and the characters.
int16_t open_report(ConversionState& s, Mode mode, const uint8_t* characters) {
  const uint8_t mark[] = {kEntryOpen, characters[0], characters[1], characters[2]};
  if (mode == Mode::inline_marks) {
    for (uint8_t byte : mark) put_output_byte(s, byte);
  } else if (mode == Mode::list_file) {
    if (s.exceptions.header_written != 1) {
      s.exceptions.header_written = 1;
      if (!write_list_header(s)) return kListWriteError;
    }
    if (!write_list(s, mark, sizeof mark)) return kListWriteError;
  }
  return kConverted;
}

int16_t close_report(ConversionState& s, Mode mode) {
  if (mode == Mode::inline_marks) {
    put_output_byte(s, '>');
    put_output_byte(s, ' ');
  } else if (mode == Mode::list_file) {
    if (!write_list(s, kEntryClose, sizeof kEntryClose)) return kListWriteError;
  }
  return kConverted;
}

}  // namespace

int16_t open_exception_list(ConversionState& s, const char* path) {
  if (reporting_mode(s) == Mode::list_file) {
    s.exceptions.list = open_file(s, path, kOpenAppend);
    if (s.exceptions.list == kNoFile) return kCannotOpenList;
  }
  s.exceptions.header_written = 0;
  return kConverted;
}

// Safe to call more than once: a run that ends early may close the list before the driver's
// regular end does.
int16_t close_exception_list(ConversionState& s) {
  if (reporting_mode(s) == Mode::list_file && s.exceptions.list != kNoFile) {
    platform::file_close(s.files, s.exceptions.list);
    s.exceptions.list = kNoFile;
  }
  return kConverted;
}

int16_t report_unknown_token(ConversionState& s, FileHandle, FileHandle, uint8_t* work) {
  if (in_skip_list(token_code_of(work))) {
    skip_to_rs(s);
    return kConverted;
  }
  const Mode mode = reporting_mode(s);
  if (const int16_t result = open_report(s, mode, work); result != kConverted) return result;
  // Nested tokens go with the one being reported; none of them is translated.
  skip_token_rest(s);
  return close_report(s, mode);
}

}  // namespace jqr
