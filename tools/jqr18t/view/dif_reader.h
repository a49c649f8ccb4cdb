// Reads a Navy DIF document into the events a page is made of: characters, tab moves, line
// ends, styles, layout values, headers and footers.  The text preview and the page model both
// start from these events, which come one at a time as the bytes are read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace jqr::cli {

// Style bits of the characters that follow a style event.
enum StyleBit : uint8_t {
  kBold = 1,
  kUnderline = 2,
  kStrike = 4,
  kRaised = 8,   // a partial line up
  kLowered = 16  // a partial line down
};

enum class Frame : uint8_t { document_start, document_end, text_start, text_end };
enum class Region : uint8_t { header, footer };

struct DifEvent {
  enum class Kind : uint8_t {
    character,      // `character`
    tab,            // to the next stop of the normal kind
    decimal_tab,    // to the next decimal stop: the figures that follow align on their point
    line_end,       //
    page_number,    // inside a header or footer
    style,          // `value`: the StyleBit set from here on
    frame,          // `value`: a Frame
    region_open,    // `value`: a Region; what follows up to region_close belongs to it
    region_close,   // `value`: the Region that was open
    page_length,    // `value`: lines
    left_margin,    // `value`: column
    right_margin,   // `value`: column
    normal_stops,   // `columns`: the stops from here on; decimal stops are cleared
    decimal_stops,  // `columns`: the decimal stops from here on
    unshown,        // `bytes`: a sequence whose effect on the page is not shown; `meaning`
    fault,          // `bytes`: what cannot be read as a character or a sequence; `meaning`
  };
  Kind kind = Kind::character;
  char32_t character = 0;
  uint64_t offset = 0;  // where its bytes start in the document, counted from 0
  int value = 0;
  std::vector<int> columns;
  std::string bytes;  // as they stand in the document, from the ESC on: of an unshown sequence,
                      // a fault, a layout value, a list of stops and a region's start and end
  std::string_view meaning;  // in words, for a person
};

// The longest control sequence read as one: a longer one is a fault, and what follows its
// first bytes is read as text, so that one sequence never holds more than this in memory.
inline constexpr size_t kLongestSequence = 4096;

// Reads a document in pieces of any size: an item that a piece cuts off waits for the next.
// The event handed to `out` lives until the call returns.
class DifReader {
 public:
  using EventOut = std::function<void(const DifEvent&)>;
  explicit DifReader(EventOut out);
  ~DifReader();
  DifReader(const DifReader&) = delete;
  DifReader& operator=(const DifReader&) = delete;

  void feed(std::string_view bytes);
  // The end of the document: an item still waiting is read as it stands.
  void finish();
  // The bytes fed so far.
  uint64_t length() const { return read_ + waiting_.size(); }

 private:
  class State;
  std::unique_ptr<State> state_;
  std::string waiting_;  // the start of an item the last piece cut off
  uint64_t read_ = 0;    // the offset of waiting_'s first byte: the bytes read before it
};

// A whole document at once.
std::vector<DifEvent> read_dif(std::string_view dif);

}  // namespace jqr::cli
