// Synthetic intermediate documents for the benchmarks: four kinds that stress different roads
// through the filter, generated from a seed so that every run converts the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace jqr::bench {

enum class DocKind {
  plain,    // printable text only: the driver's text path
  tokens,   // a token every 8 bytes or so: bold, line ends, tab moves, extended characters
  headers,  // most bytes inside headers and footers ('#' doubling, page number marks)
  columns,  // three-column blocks whose columns overflow their spill buffers
};

inline constexpr DocKind kAllKinds[] = {DocKind::plain, DocKind::tokens, DocKind::headers,
                                        DocKind::columns};

std::string_view kind_name(DocKind kind);
// False when `name` names no kind.
bool kind_from_name(std::string_view name, DocKind* kind);

// Three printable token characters whose token code is `code`.
std::string token_chars(uint16_t code);
// ESC GS, the characters of `code`, each field followed by US, then RS.
std::string token(uint16_t code, std::initializer_list<std::string_view> fields = {});

// A document of exactly `bytes` bytes: whole units of its kind, then plain text as filler.
std::string make_document(DocKind kind, uint64_t bytes, uint64_t seed = 1);

// Writes the same document to `path` in pieces, so sizes beyond memory work too.  A cycle of N
// repeats the first N units over and over: the same mix of pieces in an order that repeats.
bool write_document(DocKind kind, uint64_t bytes, const std::string& path, uint64_t seed = 1,
                    uint64_t cycle = 0);

// Parses sizes like "256M", "16MiB", "1G", "4096"; 0 when malformed.
uint64_t parse_size(std::string_view text);

}  // namespace jqr::bench
