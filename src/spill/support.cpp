// Temporary names, the clock, file probes, bounded copies and decimal text.
#include "spill/support.h"

#include "platform/files.h"
#include "spill/temp_name.h"

namespace jqr {
namespace {

// Builds temporary file names beside a given path, and holds the small clock, probe, copy and
// number routines that this work draws on. make_temp_name drives the clock-based path: each round
// takes a candidate from make_temp_candidate, which joins directory, clock digits and extension
// through the append helpers, then probes it with find_file. make_further_temp_candidate numbers
// its names instead of reading the clock. Results go into buffers the caller owns, and no state is
// kept between calls.
constexpr int16_t kDecimalTextBytes = 7;  // "-32768" and its NUL

bool ends_directory(char c) {
  return c == '\\' || c == '/' || c == ':';
}

// Appends `text` at name[length]; false (nothing appended) when it would not fit with its NUL.
bool append_text(char* name, int32_t* length, int32_t name_size, const char* text) {
  int32_t text_length = 0;
  while (text[text_length] != '\0') ++text_length;
  // Equality is refused too, because the NUL needs a byte: length 5 plus 3 characters needs a size
  // of at least 9.
  if (*length + text_length >= name_size) return false;
  for (int32_t i = 0; i <= text_length; ++i) name[*length + i] = text[i];
  *length += text_length;
  return true;
}

bool append_decimal(char* name, int32_t* length, int32_t name_size, int16_t value) {
  char digits[kDecimalTextBytes];
  format_decimal(digits, value, kDecimalTextBytes);
  return append_text(name, length, name_size, digits);
}

}  // namespace

// Keeps the position after the latest separator seen, so "C:\A\B.TXT" gives 5 and a bare file name
// gives 0.
int32_t directory_part_length(const char* path) {
  int32_t length = 0;
  for (int32_t i = 0; path[i] != '\0'; ++i) {
    if (ends_directory(path[i])) length = i + 1;
  }
  return length;
}

bool make_temp_candidate(const char* path, int16_t attempt, char* name, int32_t name_size) {
  const int32_t directory_length = directory_part_length(path);
  // The directory must leave at least one byte, since the NUL is stored right behind it.
  if (name_size <= 0 || directory_length >= name_size) return false;
  for (int32_t i = 0; i < directory_length; ++i) name[i] = path[i];
  int32_t length = directory_length;
  name[length] = '\0';

  uint8_t clock[8];
  get_date_time(clock);
  // Wrapping keeps the part to two digits: hundredths 95 at attempt 7 gives 2. With minute and
  // second also below 60, the base name never exceeds eight characters.
  const auto hundredths = static_cast<int16_t>((clock[7] + attempt) % 100);
  return append_text(name, &length, name_size, "JQ") &&
         append_decimal(name, &length, name_size, clock[5]) &&
         append_decimal(name, &length, name_size, clock[6]) &&
         append_decimal(name, &length, name_size, hundredths) &&
         append_text(name, &length, name_size, ".TMP");
}

bool make_further_temp_candidate(const char* path, int32_t number, char* name, int32_t name_size) {
  const int32_t directory_length = directory_part_length(path);
  if (name_size <= 0 || directory_length >= name_size || number < 0 ||
      number >= kFurtherTempNames) {
    return false;
  }
  for (int32_t i = 0; i < directory_length; ++i) name[i] = path[i];
  int32_t length = directory_length;
  name[length] = '\0';
  char digits[] = "000000";
  // Fills from the last digit backwards, so 42 becomes "000042"; the range check above keeps the
  // number within six digits.
  for (int32_t i = 5, rest = number; i >= 0; --i, rest /= 10) {
    digits[i] = static_cast<char>('0' + rest % 10);
  }
  return append_text(name, &length, name_size, "JQ") &&
         append_text(name, &length, name_size, digits) &&
         append_text(name, &length, name_size, ".TMP");
}

int16_t make_temp_name(const char* path, char* name, int16_t name_size) {
  for (int16_t attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    if (!make_temp_candidate(path, attempt, name, name_size)) break;
    const bool taken = find_file(name) == 0;
    if (!taken) return 0;
  }
  // Both ways out of the loop, a candidate that does not fit and attempts used up, leave an empty
  // name.
  if (name_size > 0) name[0] = '\0';
  return -1;
}

int16_t get_date_time(uint8_t* eight_bytes) {
  const platform::DateTime now = platform::current_date_time();
  // The order matters: make_temp_candidate takes minute, second and hundredths from indices 5 to
  // 7.
  const uint8_t fields[8] = {now.day_of_week, now.year_since_1980, now.month,  now.day,
                             now.hour,        now.minute,          now.second, now.hundredths};
  for (int i = 0; i < 8; ++i) eight_bytes[i] = fields[i];
  return 0;
}

int16_t find_file(const char* name) {
  return platform::find_first(name, nullptr) ? 0 : -1;
}

int16_t copy_bounded(char* destination, const char* source, int32_t destination_size) {
  if (destination_size <= 0) return 0;
  int32_t copied = 0;
  while (copied < destination_size - 1 && source[copied] != '\0') {
    destination[copied] = source[copied];
    ++copied;
  }
  destination[copied] = '\0';
  // Only the reported count is capped at 32767; the copy itself may be longer.
  return static_cast<int16_t>(copied < INT16_MAX ? copied : INT16_MAX);
}

// The buffer needs room for the whole text, up to seven bytes, because max_count limits only the
// returned length.
int16_t format_decimal(char* buffer, int16_t value, int16_t max_count) {
  // Widened before negating, as 32768 does not fit in int16_t.
  int32_t magnitude = value < 0 ? -static_cast<int32_t>(value) : value;
  char reversed[kDecimalTextBytes];
  int16_t digits = 0;
  // Runs at least once, so zero yields "0".
  do {
    reversed[digits++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);

  int16_t length = 0;
  if (value < 0) buffer[length++] = '-';
  while (digits > 0) buffer[length++] = reversed[--digits];
  buffer[length] = '\0';
  return length < max_count ? length : max_count;
}

}  // namespace jqr
