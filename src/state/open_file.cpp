// The open modes shared by every file of a conversion.
#include "state/open_file.h"

#include "platform/files.h"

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

// Out of line, so that its call never merges with the creating open that may follow it: a
// failure of either is told apart by the routine that made the call.
[[gnu::noinline]] FileHandle open_for_append(ConversionState& s, const char* path) {
  return open_with(s, path, Access::read_write_append, Creation::must_exist,
                   Sharing::deny_read_write);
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
      handle = open_for_append(s, path);
      return handle != kNoFile ? handle : create_or_truncate(s, path);
    default:
      return open_with(s, path, Access::read, Creation::must_exist, Sharing::deny_write);
  }
}

}  // namespace jqr
