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
  create_new,         // fails when any entry of that name exists, a link included
  create_if_missing,  // an existing file keeps its contents
};
// Sharing as requested by the filter; mapped to advisory locks (see README).
enum class Sharing : uint8_t { compatibility, deny_write, deny_read_write };

// Version of the file services as major * 256 + minor; sharing is requested from 3.0 on.
uint16_t dos_version();
void set_dos_version(uint16_t version);  // tests only

FileHandle file_open(FileTable& files, const char* path, Access access, Creation creation,
                     Sharing sharing);
// Waiting for a lock that another holder keeps: between two tries the open asks
// `keep_waiting(context)`, and gives up (no file) once it says false.
struct LockWait {
  bool (*keep_waiting)(void* context);
  void* context;
};
// As above, but a lock held by another is waited for as `wait` allows instead of refused.
FileHandle file_open(FileTable& files, const char* path, Access access, Creation creation,
                     Sharing sharing, const LockWait& wait);
// Bytes read (0 at the end of the file), or -1 when the read fails.
int32_t file_read(const FileTable& files, FileHandle handle, void* destination, int32_t count);
// Bytes written, or -1 when the write fails.
int32_t file_write(const FileTable& files, FileHandle handle, const void* source, int32_t count);
// Moves the file position by `delta`; the new position, or -1 when the move fails.
int64_t file_seek(const FileTable& files, FileHandle handle, int64_t delta);
// Cuts the file at its current position (0, or -1 on failure).  Counts as a write.
int16_t file_truncate_here(const FileTable& files, FileHandle handle);
int16_t file_close(FileTable& files, FileHandle handle);
// Empties a file that is about to be deleted, so that its close writes none of its bytes.
void file_discard(const FileTable& files, FileHandle handle);
int16_t file_delete(const char* path);

// Which file a handle has open: its device and inode (both 0 for no file).
struct FileIdentity {
  uint64_t device;
  uint64_t inode;
};
FileIdentity file_identity(const FileTable& files, FileHandle handle);

// Deletes `path`, as file_delete does.  When the file stays under another name (`path` is a
// symbolic link to it, or one of its hard links), it is emptied first if it is still
// `written`: what a run wrote and must not leave behind is not left under the other name.
int16_t file_delete_written(const char* path, const FileIdentity& written);

// Whether the two paths name one existing file (the same device and inode), through links of
// either kind.  False when either cannot be looked at.
bool same_file(const char* path_a, const char* path_b);

// Files that one conversion creates exclusively and nobody else opens: they need no lock, and
// the exclusive create is all the check that the name holds a file of their own.
enum class PrivateOpen : uint8_t { create_new, read, read_write };
// When the open fails, *name_taken (if given) tells whether it failed only because an entry of
// that name exists (a create_new), as opposed to a folder that cannot take the file.
FileHandle file_open_private(FileTable& files, const char* path, PrivateOpen how,
                             bool* name_taken = nullptr);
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

// A number that differs from one call to the next and between processes (the real clock in
// nanoseconds and the process id), for spreading choices that any value makes correct.
uint64_t varying_seed();

}  // namespace jqr::platform
