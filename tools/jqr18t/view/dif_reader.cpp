// Reads the bytes of a Navy DIF document as ECMA-48 control sequences, character-set shifts
// and characters, and turns each into the event it stands for on the page.
#include "view/dif_reader.h"

#include <algorithm>
#include <array>
#include <optional>

#include "view/charsets.h"

namespace jqr::cli {
namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kShift = 0xFF;
constexpr uint8_t kTab = 0x09;

using Kind = DifEvent::Kind;

// ESC "[" parameters intermediates final, as ECMA-48 5.4 divides it.
struct ControlSequence {
  std::string_view parameters;     // 0x30 to 0x3F
  std::string_view intermediates;  // 0x20 to 0x2F
  char final_byte;                 // 0x40 to 0x7E
};

struct Unshown {
  std::string_view intermediates;
  char final_byte;
  std::string_view meaning;
};

// Sequences of the format that say something about the page this preview does not draw.
constexpr std::array<Unshown, 19> kUnshown{{
    {" ", 'F', "justification"},   {" ", 'K', "character spacing"}, {" ", 'L', "line spacing"},
    {"$", 'F', "tab advance"},     {"$", 'P', "header setting"},    {"$", 'V', "header setting"},
    {"$", 'Q', "header setting"},  {"$", 'W', "header setting"},    {"$", 'D', "header setting"},
    {"$", 'S', "footer setting"},  {"$", 'Y', "footer setting"},    {"$", 'T', "footer setting"},
    {"$", 'Z', "footer setting"},  {"$", 'E', "footer setting"},    {"$", 'B', "layout setting"},
    {"$", 'C', "layout setting"},  {"$", 'M', "layout setting"},    {"$", 'O', "layout setting"},
    {"$", '\\', "layout setting"},
}};

std::string_view meaning_of(const ControlSequence& s) {
  for (const Unshown& u : kUnshown) {
    if (u.intermediates == s.intermediates && u.final_byte == s.final_byte) return u.meaning;
  }
  if (s.intermediates == "$" &&
      (s.final_byte == 'H' || s.final_byte == 'I' || s.final_byte == 'a')) {
    return "layout setting";
  }
  return "a control sequence this preview does not know";
}

// "10;30;50" as numbers; nothing when a parameter is not a plain decimal number.
std::optional<std::vector<int>> numbers_of(std::string_view parameters) {
  std::vector<int> numbers;
  if (parameters.empty()) return numbers;
  int value = 0;
  bool digits = false;
  for (const char c : parameters) {
    if (c == ';') {
      if (!digits) return std::nullopt;
      numbers.push_back(value);
      value = 0;
      digits = false;
    } else if (c >= '0' && c <= '9') {
      if (value < 100000) value = value * 10 + (c - '0');
      digits = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digits) return std::nullopt;
  numbers.push_back(value);
  return numbers;
}

std::string_view set_name(CharacterSet set) {
  switch (set) {
    case CharacterSet::primary:
      return "a byte that stands for no character in the default set";
    case CharacterSet::second:
      return "a byte that stands for no character in the second set";
    case CharacterSet::third:
      return "a byte that stands for no character in the third set";
  }
  return {};
}

}  // namespace

// One pass over the bytes at hand.  Each step reads one item whole or, when the bytes end
// inside it and more may come, leaves it for the next pass.
class DifReader::State {
 public:
  explicit State(EventOut out) : out_(std::move(out)) {}

  // Returns how many bytes were read; the rest starts an item cut off by the end of `bytes`.
  // `offset` is where `bytes` start in the document.
  size_t run(std::string_view bytes, bool final, uint64_t offset) {
    bytes_ = bytes;
    final_ = final;
    offset_ = offset;
    i_ = 0;
    while (i_ < bytes_.size()) {
      item_ = i_;
      if (!step()) break;
    }
    return i_;
  }

 private:
  uint8_t at(size_t i) const { return static_cast<uint8_t>(bytes_[i]); }

  // True when the bytes end before `i` and more may follow: the item must wait.
  bool cut_before(size_t i) const { return i >= bytes_.size() && !final_; }

  DifEvent& start(Kind kind, int value = 0) {
    event_.kind = kind;
    event_.offset = offset_ + item_;
    event_.value = value;
    event_.character = 0;
    event_.columns.clear();
    event_.bytes.clear();
    event_.meaning = {};
    return event_;
  }
  void emit(Kind kind, int value = 0) {
    start(kind, value);
    out_(event_);
  }
  void emit_bytes(Kind kind, size_t from, std::string_view meaning) {
    DifEvent& e = start(kind);
    e.bytes = bytes_.substr(from, i_ - from);
    e.meaning = meaning;
    out_(e);
  }

  // False when the item at i_ must wait for more bytes.
  bool step() {
    const uint8_t b = at(i_);
    if (b == kEsc) return escape();
    if (b == kShift) {
      if (cut_before(i_ + 1)) return false;
      if (i_ + 1 < bytes_.size()) {
        if (const auto set = set_of_selector(at(i_ + 1))) {
          set_ = *set;
          i_ += 2;
          return true;
        }
      }
    }
    if (in_region_ && b == '#') return hash_run();
    ++i_;
    if (b == kTab) {
      emit(Kind::tab);
      return true;
    }
    character(b);
    return true;
  }

  void character(uint8_t b) {
    if (set_ == CharacterSet::primary && b >= 0x20 && b < 0x7F) return text(b);
    if (const auto code = code_sent_as(set_, b)) return text(cp437_to_unicode(*code));
    emit_bytes(Kind::fault, i_ - 1, set_name(set_));
  }

  void text(char32_t c) {
    start(Kind::character).character = c;
    out_(event_);
  }

  // Inside a header or footer "###" is one '#' and "##" the page number.  A run the bytes cut
  // off gives its whole threes now and waits with the rest.
  bool hash_run() {
    size_t n = 0;
    while (i_ + n < bytes_.size() && bytes_[i_ + n] == '#') ++n;
    if (cut_before(i_ + n)) {
      const size_t threes = n / 3;
      i_ += 3 * threes;
      for (size_t k = 0; k < threes; ++k) text(U'#');
      return false;
    }
    i_ += n;
    for (; n >= 3; n -= 3) text(U'#');
    if (n == 2) emit(Kind::page_number);
    if (n == 1) text(U'#');
    return true;
  }

  bool escape() {
    const size_t start = i_;
    if (cut_before(i_ + 1)) return false;
    ++i_;
    if (i_ >= bytes_.size()) {
      emit_bytes(Kind::fault, start, "a sequence cut off");
      return true;
    }
    const uint8_t b = at(i_);
    if (b == '[') return control_sequence(start);
    if (b < 0x20 || b > 0x7E) {
      emit_bytes(Kind::fault, start, "an ESC that starts nothing");
      return true;
    }
    ++i_;
    switch (b) {
      case 'E':  // NEL
        emit(Kind::line_end);
        break;
      case 'K':  // PLD: down out of a raised stretch, or into a lowered one
        shift_baseline(kLowered, kRaised);
        break;
      case 'L':  // PLU
        shift_baseline(kRaised, kLowered);
        break;
      default:
        emit_bytes(Kind::unshown, start, "an escape sequence this preview does not know");
    }
    return true;
  }

  void shift_baseline(uint8_t toward, uint8_t away) {
    if (style_ & away) {
      style_ &= static_cast<uint8_t>(~away);
    } else {
      style_ |= toward;
    }
    emit(Kind::style, style_);
  }

  bool control_sequence(size_t start) {
    const size_t parameters = ++i_;
    const size_t limit = std::min(bytes_.size(), start + kLongestSequence);
    while (i_ < limit && at(i_) >= 0x30 && at(i_) <= 0x3F) ++i_;
    const size_t intermediates = i_;
    while (i_ < limit && at(i_) >= 0x20 && at(i_) <= 0x2F) ++i_;
    if (i_ >= start + kLongestSequence) {
      emit_bytes(Kind::fault, start, "a sequence too long to read");
      return true;
    }
    if (cut_before(i_ + 1)) {
      i_ = start;
      return false;
    }
    if (i_ >= bytes_.size()) {
      emit_bytes(Kind::fault, start, "a sequence cut off");
      return true;
    }
    if (at(i_) < 0x40 || at(i_) > 0x7E) {
      emit_bytes(Kind::fault, start, "a sequence without its final byte");
      return true;
    }
    const ControlSequence s{bytes_.substr(parameters, intermediates - parameters),
                            bytes_.substr(intermediates, i_ - intermediates),
                            static_cast<char>(at(i_))};
    ++i_;
    if (!apply(s)) emit_bytes(Kind::unshown, start, meaning_of(s));
    return true;
  }
  // False when the page does not show the sequence.
  bool apply(const ControlSequence& s) {
    const auto numbers = numbers_of(s.parameters);
    if (!numbers) return false;
    if (s.intermediates.empty() && s.final_byte == 'm') return rendition(*numbers);
    if (s.intermediates == " " && s.final_byte == 'N') return stops(Kind::normal_stops, *numbers);
    if (s.intermediates == "$" && s.final_byte == 'G') return stops(Kind::decimal_stops, *numbers);
    if (s.intermediates != "$") return false;
    switch (s.final_byte) {
      case '`':
        if (!numbers->empty()) return false;
        emit(Kind::decimal_tab);
        return true;
      case 'K':
        return switch_of(*numbers, [this](bool on) {
          emit(Kind::frame, static_cast<int>(on ? Frame::document_start : Frame::document_end));
        });
      case 'J':
        return switch_of(*numbers, [this](bool on) {
          emit(Kind::frame, static_cast<int>(on ? Frame::text_start : Frame::text_end));
        });
      case ']':
        return switch_of(*numbers, [this](bool on) { region(Region::header, on); });
      case '^':
        return switch_of(*numbers, [this](bool on) { region(Region::footer, on); });
      case 'L':
        return value(Kind::page_length, *numbers);
      case '@':
        return value(Kind::left_margin, *numbers);
      case 'A':
        return value(Kind::right_margin, *numbers);
      default:
        return false;
    }
  }

  // Sequences whose one parameter, 1 or 0, opens or closes something.
  template <typename Act>
  bool switch_of(const std::vector<int>& numbers, Act act) {
    if (numbers.size() != 1 || numbers[0] > 1) return false;
    act(numbers[0] == 1);
    return true;
  }

  void region(Region r, bool open) {
    in_region_ = open;
    DifEvent& e = start(open ? Kind::region_open : Kind::region_close, static_cast<int>(r));
    e.bytes = bytes_.substr(item_, i_ - item_);
    out_(e);
  }

  // A layout value keeps its sequence's bytes: a value too large for the page is named as it
  // was written.
  bool value(Kind kind, const std::vector<int>& numbers) {
    if (numbers.size() != 1 || numbers[0] < 1) return false;
    DifEvent& e = start(kind, numbers[0]);
    e.bytes = bytes_.substr(item_, i_ - item_);
    out_(e);
    return true;
  }

  bool stops(Kind kind, const std::vector<int>& columns) {
    for (const int column : columns) {
      if (column < 1) return false;
    }
    DifEvent& e = start(kind);
    e.columns = columns;
    e.bytes = bytes_.substr(item_, i_ - item_);
    out_(e);
    return true;
  }

  // SGR: weight, underline and strike-through; any other rendition is not shown.
  bool rendition(const std::vector<int>& numbers) {
    uint8_t style = style_;
    bool all_known = true;
    for (const int n : numbers.empty() ? std::vector<int>{0} : numbers) {
      switch (n) {
        case 0:
          style &= static_cast<uint8_t>(kRaised | kLowered);
          break;
        case 1:
          style |= kBold;
          break;
        case 22:
          style &= static_cast<uint8_t>(~kBold);
          break;
        case 4:
          style |= kUnderline;
          break;
        case 24:
          style &= static_cast<uint8_t>(~kUnderline);
          break;
        case 9:
          style |= kStrike;
          break;
        case 29:
          style &= static_cast<uint8_t>(~kStrike);
          break;
        default:
          all_known = false;
      }
    }
    if (style != style_) {
      style_ = style;
      emit(Kind::style, style_);
    }
    return all_known;
  }

  EventOut out_;
  DifEvent event_;  // handed out, then used again for the next event
  std::string_view bytes_;
  uint64_t offset_ = 0;  // of bytes_[0] in the document
  size_t i_ = 0;
  size_t item_ = 0;  // where the item being read starts in bytes_
  bool final_ = false;
  CharacterSet set_ = CharacterSet::primary;
  uint8_t style_ = 0;
  bool in_region_ = false;
};

DifReader::DifReader(EventOut out) : state_(std::make_unique<State>(std::move(out))) {}
DifReader::~DifReader() = default;

void DifReader::feed(std::string_view bytes) {
  if (waiting_.empty()) {
    const size_t read = state_->run(bytes, false, read_);
    waiting_.assign(bytes.substr(read));
    read_ += read;
    return;
  }
  waiting_.append(bytes);
  const size_t read = state_->run(waiting_, false, read_);
  waiting_.erase(0, read);
  read_ += read;
}

void DifReader::finish() {
  state_->run(waiting_, true, read_);
  read_ += waiting_.size();
  waiting_.clear();
}

std::vector<DifEvent> read_dif(std::string_view dif) {
  std::vector<DifEvent> events;
  DifReader reader([&](const DifEvent& e) { events.push_back(e); });
  reader.feed(dif);
  reader.finish();
  return events;
}

}  // namespace jqr::cli
