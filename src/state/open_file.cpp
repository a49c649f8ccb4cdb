// The open modes shared by every file of a conversion.
#include "state/open_file.h"

#include "platform/files.h"
#include "state/run_phase.h"

namespace jqr {
namespace {

using platform::Access;
using platform::Creation;
using platform::Sharing;

constexpr uint16_t kFirstSharingVersion = 0x0300;

// File services before 3.0 know no sharing modes; the version is asked anew on every open.
Sharing sharing_where_available(Sharing wanted) {
  return platform::dos_version() >= kFirstSharingVersion ? wanted : Sharing::compatibility;
}

FileHandle open_with(ConversionState& s, const char* path, Access access, Creation creation,
                     Sharing sharing) {
  return platform::file_open(s.files, path, access, creation, sharing_where_available(sharing));
}

FileHandle create_or_truncate(ConversionState& s, const char* path) {
  return open_with(s, path, Access::read_write, Creation::create_or_truncate,
                   Sharing::deny_read_write);
}

// A file that other runs append to is theirs one at a time: while another holds it, the run
// waits its turn (a stop ends the wait, and the open fails).
bool not_stopped(void* state) {
  return !stop_requested(*static_cast<ConversionState*>(state));
}

FileHandle open_to_append(ConversionState& s, const char* path, Creation creation) {
  const platform::LockWait wait{not_stopped, &s};
  return platform::file_open(s.files, path, Access::read_write_append, creation,
                             sharing_where_available(Sharing::deny_read_write), wait);
}

// Out of line, so that its call never merges with the creating open that may follow it: a
// failure of either is told apart by the routine that made the call.
[[gnu::noinline]] FileHandle open_for_append(ConversionState& s, const char* path) {
  return open_to_append(s, path, Creation::must_exist);
}

}  // namespace

FileHandle open_file(ConversionState& s, const char* path, int16_t mode) {
  FileHandle handle = kNoFile;
  switch (mode) {
    case kOpenCreate:
      return create_or_truncate(s, path);
    case kOpenUpdate:
      handle =
          open_with(s, path, Access::read_write, Creation::must_exist, Sharing::deny_read_write);
      return handle != kNoFile ? handle : create_or_truncate(s, path);
    case kOpenAppend:
      // The second attempt creates the file when it is missing and never truncates one: what
      // earlier runs appended stays, whatever made the first attempt fail.
      handle = open_for_append(s, path);
      return handle != kNoFile ? handle : open_to_append(s, path, Creation::create_if_missing);
    default:
      return open_with(s, path, Access::read, Creation::must_exist, Sharing::deny_write);
  }
}

}  // namespace jqr
