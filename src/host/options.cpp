// The command options: a fixed table searched in order, the first prefix match wins.
#include "host/options.h"

#include <cstring>

#include "spill/support.h"

namespace jqr {
namespace {

using OptionHandler = int16_t (*)(ConversionState& s, const char* argument);

struct OptionRow {
  const char* text;
  int16_t bits;
  OptionHandler handler;  // nullptr when the bits are all there is to it
};

constexpr int kRaisedCharacters = 3;  // every option letter lies within these
constexpr int16_t kOptionFlagsStart = kOptionB;
constexpr int kVersionTextBytes = sizeof(OptionState::version_text);

bool is_directory_separator(char c) {
  return c == '\\' || c == '/';
}

// Stores `value` whole, or refuses it (an empty path, which then fails to open) when it does
// not fit; a cut path could name some other existing file.  A value ending in a directory
// separator names a directory and gets the default file name: the host's backslash, or the
// '/' of this platform.
void take_path(char* field, const char* value, const char* default_name) {
  const int16_t length = copy_bounded(field, value, kPathCapacity);
  if (value[length] != '\0') {
    field[0] = '\0';
    return;
  }
  if (length == 0 || !is_directory_separator(field[length - 1])) return;
  if (length + std::strlen(default_name) > static_cast<size_t>(kPathCapacity - 1)) {
    field[0] = '\0';
    return;
  }
  std::strcpy(field + length, default_name);
}

int16_t set_exception_list_path(ConversionState& s, const char* argument) {
  take_path(s.options.exception_list_path, argument + 4, "EXCEPT.LST");
  return 0;
}

int16_t set_intermediate_path(ConversionState& s, const char* argument) {
  take_path(s.options.intermediate_path, argument + 3, "JQR99INT.TMP");
  return 0;
}

int16_t set_f_option_path(ConversionState& s, const char* argument) {
  take_path(s.options.f_option_path, argument + 3, "JQRDEF.LST");
  return 0;
}

int16_t set_version_text(ConversionState& s, const char* argument) {
  copy_bounded(s.options.version_text, argument + 2, kVersionTextBytes);
  return 0;
}

int16_t apply_i_option(ConversionState& s, const char*) {
  s.options.flags = static_cast<int16_t>((s.options.flags & ~kOptionB) | kOptionI);
  return 0;
}

// "/PE=" must stay ahead of "/PE", or the path would never be taken.
constexpr OptionRow kOptionTable[] = {
    {"/PE=", kOptionListTokens, set_exception_list_path},
    {"/PE", kOptionListTokens, nullptr},
    {"/PC", kOptionListTokens | kOptionMarkInline, nullptr},
    {"/T=", kOptionIntermediatePath, set_intermediate_path},
    {"/B", kOptionB, nullptr},
    {"/N", kOptionN, nullptr},
    {"/I", kOptionI, apply_i_option},
    {"/D", kOptionD, nullptr},
    {"/O", kOptionO, nullptr},
    {"/V", kOptionVersion, set_version_text},
    {"/F=", kOptionFPath, set_f_option_path},
};
static_assert(sizeof kOptionTable / sizeof kOptionTable[0] == 11);

void raise_leading_letters(char* argument) {
  for (int i = 0; i < kRaisedCharacters && argument[i] != '\0'; ++i) {
    if (argument[i] >= 'a' && argument[i] <= 'z') argument[i] = static_cast<char>(argument[i] - 32);
  }
}

bool begins_with(const char* argument, const char* text) {
  return std::strncmp(argument, text, std::strlen(text)) == 0;
}

void apply_option(ConversionState& s, char* argument) {
  raise_leading_letters(argument);
  for (const OptionRow& row : kOptionTable) {
    if (!begins_with(argument, row.text)) continue;
    s.options.flags = static_cast<int16_t>(s.options.flags | row.bits);
    if (row.handler != nullptr) row.handler(s, argument);
    return;
  }
}

}  // namespace

int16_t parse_options(ConversionState& s, int16_t count, char** args) {
  s.options.flags = kOptionFlagsStart;
  for (int16_t i = 0; i < count; ++i) apply_option(s, args[i]);
  return 0;
}

}  // namespace jqr
