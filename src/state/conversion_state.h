// The one record that holds every piece of conversion state.  Routines receive it explicitly,
// so any number of fresh instances can run side by side in tests; the entry point keeps one
// static instance for the life of the loaded library.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

#include "jqr18t.h"
#include "platform/files.h"
#include "platform/heap.h"

namespace jqr {

using platform::FileHandle;
using platform::kNoFile;

// Bytes of the intermediate and Navy DIF streams.
inline constexpr uint8_t kEsc = 0x1B;
inline constexpr uint8_t kGs = 0x1D;
inline constexpr uint8_t kRs = 0x1E;
inline constexpr uint8_t kUs = 0x1F;

inline constexpr int16_t kNoValue = -1;  // a token field without a value

// What the text being read belongs to (ConversionState::header_state): a header or a footer is
// open from its opening token to the closing token 24776.
inline constexpr int16_t kNoHeader = 0;
inline constexpr int16_t kInHeader = 1;  // opened by token 29896
inline constexpr int16_t kInFooter = 2;  // opened by token 28872

// Paths keep their whole value up to the platform's limit; a longer one is refused (emptied).
inline constexpr int kPathCapacity = PATH_MAX;  // holds kPathCapacity - 1 characters and a NUL

inline constexpr int16_t kWorkBufferBytes = 500;
inline constexpr int16_t kRequestedStreamBytes = 8192;
inline constexpr int16_t kStreamSpareBytes = 16;  // behind every stream buffer, never data
inline constexpr int16_t kPushbackCapacity = 1024;
inline constexpr int16_t kPushbackSpillBytes = 2048;

inline constexpr int kSpillSlots = 75;
inline constexpr int kMaxLiveSpills = 74;
inline constexpr int kTempNameBytes = 66;

inline constexpr int kTabPositions = 250;
inline constexpr int kTabKinds = 256;

struct ColumnTable;  // columns/column_table.h
struct ConversionState;

// Translates one token after its ESC: the dispatch (translate/dispatch.h), which the column
// capture, standing below it, reaches through this routine reference.
using TokenDispatch = int16_t (*)(ConversionState& s, FileHandle output, FileHandle input,
                                  uint8_t* work);
struct SpillBuffer;  // spill/spill.h

struct ProgressState {
  JqrtProgressCallback callback;  // the host's routine, kept for the run
  void* callback_data;            // handed back to it
  // 64-bit where the 32-bit product of size and step count would wrap for files over 85 MB.
  uint64_t step_size;  // intermediate file size in bytes
  int64_t count;       // bytes counted since the start or the reset at 98 percent
  uint64_t sum;        // step size times thresholds passed
  int64_t threshold;   // sum / 50
  int16_t percentage;  // last percentage reported
};

struct OptionState {
  int16_t flags;                            // option bits of the current run
  char intermediate_path[kPathCapacity];    // "/T="; kept across conversions
  char exception_list_path[kPathCapacity];  // "/PE="; kept across conversions
  char f_option_path[kPathCapacity];        // "/F="; kept across conversions
  char version_text[8];                     // "/V"; kept across conversions
};

struct EntryState {
  // A RunPhase (state/run_phase.h): idle, running, stopping or finishing; any thread may ask.
  alignas(std::atomic_ref<int16_t>::required_alignment) int16_t phase;
  // Set by any thread, read at every progress report: the host's cancel.
  alignas(std::atomic_ref<int16_t>::required_alignment) int16_t cancel_requested;
  JqrtProgress plain_progress;                  // JQRT's callback, which takes no data
  char output_path[kPathCapacity];              // vector entry 1
  char version_option[10];                      // "/V" and at most 7 characters
  char intermediate_option[kPathCapacity + 4];  // "/T=" and the path
  char extra_options[2 * kPathCapacity];        // the host's option text
  char empty[1];                                // vector entry 0
  char no_option[3];                            // "/N"; the option reader raises it in place
  char* vector[6];
};

struct ReaderState {
  FileHandle input;     // intermediate file
  int16_t buffer_size;  // shared by the input buffer and both output buffers
  uint8_t* buffer;      // buffer_size + 16 bytes from the heap
  int16_t data_end;     // one past the last byte of the last read
  int16_t read_pos;     // next byte to deliver
  int16_t end_count;    // grows once the input has ended; past 50 the reader cuts callers off
  // Bytes of the file before the buffer's first byte.
  uint64_t buffer_offset;
};

struct PushbackState {
  uint8_t* store;    // capacity + 16 bytes from the heap
  int16_t capacity;  // 1024, or the requested buffer size when smaller
  int16_t count;     // bytes held; capacity + 1 marks a live spill buffer
  int16_t spill_id;  // spill buffer of the deeper bytes, -1 for none
  int64_t spilled;   // bytes in that spill buffer
  // Spaces that the reader stood in for past the end of the input, among the token start that
  // the column capture last returned: pushed back, though never read from the file.
  int16_t made_up;
};

struct WriterState {
  FileHandle output;      // Navy DIF file
  uint8_t* buffers[2];    // A and B, buffer_size + 16 bytes each
  int16_t current;        // 0 for A, 1 for B
  int16_t write_pos;      // offset of the next byte in the current buffer
  int16_t limit;          // buffer_size
  int16_t pending[2];     // 1: full and not yet written
  int64_t byte_count;     // bytes put less bytes taken back
  int16_t counting_mode;  // 1 while a column capture counts translated output
  int16_t counted_bytes;  // bytes put in counting mode since the last reset
  int16_t read_back;      // 1 once a take-back has read a buffer back from the file
};

struct LayoutState {
  int16_t current_column;
  int16_t left_margin;
  int16_t right_margin;
  int16_t page_length;
  int16_t last_page_length;
  int16_t last_left_margin;
  int16_t last_right_margin;
};

struct TabState {
  int16_t positions[kTabPositions];  // entries past the count are 0 after a definition
  uint8_t kinds[kTabKinds];          // 'N' or 'D'; 0 past the defaults at the start of a run
  int16_t count;
  int16_t index;  // next stop on the current line
};

struct ExceptionState {
  FileHandle list;         // exception list file while open
  int16_t header_written;  // 1 once this conversion's header block is out
};

struct SpillRegistry {
  SpillBuffer* slots[kSpillSlots];  // kept across conversions
  int16_t live;
};

struct ConversionState {
  EntryState entry;
  OptionState options;
  ProgressState progress;
  ReaderState reader;
  PushbackState pushback;
  WriterState writer;
  LayoutState layout;
  TabState tabs;
  ExceptionState exceptions;
  SpillRegistry spills;

  int16_t abort_flag;       // set by a cancel or a latched hard error
  int16_t hard_error_flag;  // set by a latched hard error: the Navy DIF file is incomplete
  int16_t warning_flag;     // set when input was dropped
  int16_t header_state;     // kNoHeader, kInHeader or kInFooter
  int16_t text_start_pending;
  uint8_t* work_buffer;            // kWorkBufferBytes from the heap
  ColumnTable* column_table;       // from the first layout command of a run
  TokenDispatch token_dispatch;    // the dispatch, set by the driver for each run
  int16_t layout_defined;          // 1 once a layout command was seen in this run
  int16_t column_break_count;      // repeated column breaks by token 7269
  const char* output_path;         // as the host gave it
  const char* listed_output_path;  // the output's name in the exception list; null: output_path
  int16_t keep_intermediate;       // 1: a completed run leaves the intermediate file
  int16_t output_created;          // 1 once this run has created its Navy DIF file
  platform::FileIdentity output_identity;  // the file created, for its removal after a 13
  char temp_path[kPathCapacity];           // scratch: full path of a spill file being opened

  // The ESC's place in the file, once a run has met one that GS does not follow.
  uint64_t malformed_escape_at;
  // What jqrt_input_offset tells, read by any thread: the bytes consumed as of the latest
  // progress report, and at the end of a run the final count or the malformed ESC's place.
  alignas(std::atomic_ref<uint64_t>::required_alignment) uint64_t input_offset;

  platform::FileTable files;  // every file this conversion has open
  platform::Heap heap;        // every block this conversion uses
};

// Sets every field as the library has it right after loading: default paths and version,
// empty spill registry, zero tables.
void init_conversion_state(ConversionState& s);

// Sets the per-run start values (the layout, tabs, header, flags, column table reference).
void reset_run_state(ConversionState& s);

}  // namespace jqr
