// Load-time and per-run values of the conversion state.
#include "state/conversion_state.h"

#include <cstring>

namespace jqr {

void init_conversion_state(ConversionState& s) {
  platform::heap_release(s.heap);  // an arena used before may be poisoned in places
  std::memset(&s, 0, sizeof s);
  std::strcpy(s.options.intermediate_path, "JQR99INT.TMP");
  std::strcpy(s.options.exception_list_path, "EXCEPT.LST");
  std::strcpy(s.options.f_option_path, "JQRDEF.LST");
  std::strcpy(s.options.version_text, "0");
  s.reader.input = kNoFile;
  s.writer.output = kNoFile;
  s.exceptions.list = kNoFile;
  s.pushback.spill_id = -1;
  reset_run_state(s);
}

void reset_run_state(ConversionState& s) {
  s.abort_flag = 0;
  s.hard_error_flag = 0;
  s.warning_flag = 0;
  s.layout = LayoutState{1, 1, 70, 55, 0, 0, 0};
  // Every entry, not only the five default stops: a definition keeps the kinds its entries
  // already have, and those must come from this document alone, never from the one before.
  static constexpr int16_t kDefaultStops[] = {5, 10, 15, 20, 25};
  std::memset(s.tabs.positions, 0, sizeof s.tabs.positions);
  std::memset(s.tabs.kinds, 0, sizeof s.tabs.kinds);
  for (int i = 0; i < 5; ++i) {
    s.tabs.positions[i] = kDefaultStops[i];
    s.tabs.kinds[i] = 'N';
  }
  s.tabs.count = 5;
  s.tabs.index = 0;
  s.header_state = kNoHeader;
  s.text_start_pending = 1;
  s.column_table = nullptr;
  s.layout_defined = 0;
  s.column_break_count = 0;
  // Before the streams are set up, the run has read nothing.
  s.reader.buffer_offset = 0;
  s.reader.data_end = 0;
  s.reader.read_pos = 0;
  s.malformed_escape_at = 0;
  s.output_created = 0;
  s.output_identity = {0, 0};
}

}  // namespace jqr
