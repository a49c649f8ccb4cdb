// File services in the form the filter expects of its platform: small integer handles, raw
// bytes, reads and writes of up to a buffer at a time, seeks relative to the current position,
// a find-first probe for ordinary files, and the clock with hundredths of a second.  Beside them,
// for the conversion's own temporary files, opens without locks and transfers at an offset.
#pragma once

#include <cstdint>

namespace jqr::platform {

using FileHandle = int16_t;
inline constexpr FileHandle kNoFile = -1;

inline constexpr int kMaxHandles = 128;

// One conversion's open files: its handles are indexes into this table.  All zero is an empty
// table.
struct FileTable {
  int descriptor_plus_one[kMaxHandles];  // 0 for a free slot
  int32_t open_count;                    // handles open right now, for leak checks
};

enum class Access : uint8_t { read, read_write, read_write_append };
enum class Creation : uint8_t {
  must_exist,
  create_or_truncate,
  create_new,  // fails when any entry of that name exists, a link included
};
// Sharing as requested by the filter; mapped to advisory locks (see README).
enum class Sharing : uint8_t { compatibility, deny_write, deny_read_write };

// Version of the file services as major * 256 + minor; sharing is requested from 3.0 on.
uint16_t dos_version();
void set_dos_version(uint16_t version);  // tests only

FileHandle file_open(FileTable& files, const char* path, Access access, Creation creation,
                     Sharing sharing);
// Bytes read (0 at the end of the file), or -1 when the read fails.
int32_t file_read(const FileTable& files, FileHandle handle, void* destination, int32_t count);
// Bytes written, or -1 when the write fails.
int32_t file_write(const FileTable& files, FileHandle handle, const void* source, int32_t count);
// Moves the file position by `delta`; the new position, or -1 when the move fails.
int64_t file_seek(const FileTable& files, FileHandle handle, int64_t delta);
// Cuts the file at its current position (0, or -1 on failure).  Counts as a write.
int16_t file_truncate_here(const FileTable& files, FileHandle handle);
int16_t file_close(FileTable& files, FileHandle handle);
int16_t file_delete(const char* path);

// Files that one conversion creates exclusively and nobody else opens: they need no lock, and
// the exclusive create is all the check that the name holds a file of their own.
enum class PrivateOpen : uint8_t { create_new, read, read_write };
FileHandle file_open_private(FileTable& files, const char* path, PrivateOpen how);
// Transfers at `offset` from the start of the file, in one call where the system allows,
// leaving the file position alone.  They fail and fall short under injected read and write
// faults like file_read and file_write, whose results they share.
int32_t file_read_at(const FileTable& files, FileHandle handle, void* destination, int32_t count,
                     int64_t offset);
int32_t file_write_at(const FileTable& files, FileHandle handle, const void* source, int32_t count,
                      int64_t offset);

// Find-first for one ordinary file (no wildcards): true when `path` names a regular file that
// is not hidden (its name does not begin with '.'); its size goes to *size when not null.
bool find_first(const char* path, uint64_t* size);

int32_t open_file_count(const FileTable& files);  // handles open right now, for leak checks

// The clock: day of week (0 Sunday), year - 1980, month, day, hour, minute, second, hundredths.
struct DateTime {
  uint8_t day_of_week, year_since_1980, month, day, hour, minute, second, hundredths;
};
DateTime current_date_time();
// Tests: every later clock reading returns *fixed (nullptr returns to the real clock).
void set_clock_override(const DateTime* fixed);

}  // namespace jqr::platform
