// What the program reads back of what the library writes, held against the library itself:
// the character sets the preview reads backwards, the exception list the service reads, and
// the table of result codes every door answers from.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/messages.h"
#include "jqr18t.h"
#include "report/exception_list_format.h"
#include "support/notation.h"
#include "support/sandbox.h"
#include "translate/characters.h"
#include "view/charsets.h"

namespace jqr {
namespace {

using test::framed;
using test::tok;

std::optional<cli::CharacterSet> view_set(int set) {
  return cli::set_of_selector(kSetSelectors[set]);
}

std::string hex_of(int code) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", code);
  return text;
}

std::string converted(const std::string& document, const std::string& options = {}) {
  test::Sandbox box;
  JqrtConversion* conversion = jqrt_create();
  const test::RunResult r = test::convert(
      conversion, box, document, {.extra_options = options, .version = {}, .cancel_at_call = -1});
  jqrt_free(conversion);
  EXPECT_EQ(r.code, 0) << test::readable(document);
  return r.output;
}

// Every code the filter translates into a set reads back, from that set and byte, as itself.
TEST(CharacterSets, EveryTranslationReadsBackToItsCode) {
  int translated = 0;
  for (int code = 0; code < 256; ++code) {
    const Translation t = kCharacterTranslations.of[code];
    if (t.set == kSetCount) continue;
    ++translated;
    const auto set = view_set(t.set);
    ASSERT_TRUE(set) << "set " << t.set;
    EXPECT_EQ(cli::code_sent_as(*set, t.output), code) << "code " << hex_of(code);
  }
  EXPECT_EQ(translated, 15 + 29 + 12);
}

// Every byte the preview reads back from a set is one the filter sends there for that code:
// through its extended characters, or, for the two symbols, as a byte of the first set alone.
TEST(CharacterSets, EveryByteTheViewReadsIsOneTheFilterSends) {
  for (int set = 0; set < kSetCount; ++set) {
    for (int byte = 0; byte < 256; ++byte) {
      const auto code = cli::code_sent_as(*view_set(set), static_cast<uint8_t>(byte));
      if (!code) continue;
      const Translation t = kCharacterTranslations.of[*code];
      if (t.set == set && t.output == byte) continue;
      EXPECT_EQ(set, kDefaultSet) << hex_of(*code) << " is read back from set " << set;
      const std::string out = converted(tok("HEX", {hex_of(*code)}));
      EXPECT_TRUE(out.ends_with(std::string(1, char(byte)) + "\x1b[0$K"))
          << "the symbol " << hex_of(*code) << ": " << test::readable(out);
      EXPECT_EQ(out.find('\xff'), std::string::npos) << "a symbol takes no shift";
    }
  }
}

std::vector<std::string> entries_of(std::string_view list, std::string_view& name) {
  std::vector<std::string> entries;
  const bool read = exception_list::read_exception_list(
      list, name, [&](std::string_view characters) { entries.emplace_back(characters); });
  EXPECT_TRUE(read) << test::readable(list);
  return entries;
}

// The list the filter writes is read back whole: the name it was given, however long, and every
// token in order, whatever bytes its characters are.
TEST(ExceptionList, WhatTheFilterListsReadsBack) {
  test::Sandbox box;
  const std::string listed(300, 'n');
  const std::vector<std::string> tokens = {"QQX", "ZZ9", "Q\x80\xff", "Q\r\n"};
  std::string document = "A";
  for (const std::string& t : tokens) document += tok(t) + "B";
  box.write("in.int", document);
  JqrtConversion* conversion = jqrt_create();
  const std::string list = box.path("t.lst");
  const std::string option = "/PE=" + list;
  const std::string input = box.path("in.int");
  const std::string output = box.path("out.dif");
  const JqrtRequest request{.intermediate_path = input.c_str(),
                            .output_path = output.c_str(),
                            .version_text = "",
                            .extra_options = option.c_str(),
                            .progress = nullptr,
                            .progress_data = nullptr,
                            .flags = JQRT_KEEP_INTERMEDIATE,
                            .listed_output_path = listed.c_str()};
  ASSERT_EQ(jqrt_convert(conversion, &request), 0);
  jqrt_free(conversion);
  std::string_view name;
  const std::string bytes = box.read("t.lst");
  EXPECT_EQ(entries_of(bytes, name), tokens);
  EXPECT_EQ(name, listed);

  // A write cut short in an entry leaves the entries before it.
  const std::string cut = bytes.substr(0, bytes.size() - 3);
  EXPECT_EQ(entries_of(cut, name), std::vector<std::string>(tokens.begin(), tokens.end() - 1));
  std::string_view none;
  EXPECT_FALSE(exception_list::read_exception_list("not a list", none, [](std::string_view) {}));
}

// Every code of jqr18t.h has its row: the exit status is the code, an answer has no problem
// type, and every failure has a line of its own that names its file.
TEST(ResultTable, EveryCodeOfTheHeaderHasItsRow) {
  const int codes[] = {JQRT_OK,
                       JQRT_CANNOT_CREATE,
                       JQRT_READ_ERROR,
                       JQRT_CANNOT_OPEN,
                       JQRT_WRITE_ERROR,
                       JQRT_MALFORMED_ESCAPE,
                       JQRT_LIST_CANNOT_OPEN,
                       JQRT_LIST_WRITE_ERROR,
                       JQRT_OUT_OF_MEMORY,
                       JQRT_CONVERTED_WARNINGS,
                       JQRT_ABORTED,
                       JQRT_BUSY,
                       JQRT_BAD_REQUEST};
  cli::ResultContext c;
  c.input = "in.int";
  c.output = "out.dif";
  c.list = "t.lst";
  for (const int code : codes) {
    const cli::ResultRow* row = cli::result_row(static_cast<int16_t>(code));
    ASSERT_NE(row, nullptr) << code;
    EXPECT_EQ(row->exit_status, code);
    EXPECT_EQ(row->slug.empty(), cli::converted(code)) << code;
    EXPECT_EQ(row->http_status == 200, cli::converted(code)) << code;
    const std::string line = cli::describe_result(static_cast<int16_t>(code), c);
    if (code == JQRT_OK) continue;
    EXPECT_EQ(line.find("unknown result code"), std::string::npos) << code << ": " << line;
    EXPECT_EQ(line.find('{'), std::string::npos) << "a placeholder left: " << line;
    const bool names_a_file = line.find("'in.int'") != std::string::npos ||
                              line.find("'out.dif'") != std::string::npos ||
                              line.find("'t.lst'") != std::string::npos;
    EXPECT_TRUE(names_a_file) << line;
  }
  EXPECT_EQ(cli::result_row(9), nullptr);
  EXPECT_EQ(cli::describe_result(9, c),
            "conversion of 'in.int' ended with the unknown result code 9");
}

}  // namespace
}  // namespace jqr
