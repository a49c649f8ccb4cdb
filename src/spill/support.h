// Small routines shared across subsystems: temporary names, the clock, file probes, bounded
// copies and decimal text.
#pragma once

#include <cstdint>

#include "state/conversion_state.h"

namespace jqr {

int16_t make_temp_name(const char* path, char* name, int16_t name_size);
int16_t get_date_time(uint8_t* eight_bytes);
int16_t find_file(const char* name);
int16_t copy_bounded(char* destination, const char* source, int32_t destination_size);
int16_t format_decimal(char* buffer, int16_t value, int16_t max_count);

}  // namespace jqr
