// The token field readers, the token skips, pushback and token codes on real streams, each call
// checked against a plain model of the intermediate bytes written from the rules of the format.
// Input: a buffer-size selector, an operation count n, n operation bytes (some take an argument
// byte), then the intermediate file.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "input/fields.h"
#include "input/pushback.h"
#include "input/reader.h"
#include "output/writer.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "state/open_file.h"

namespace {

using jqr::fuzz::require;

// The first input byte, modulo 8, picks the size. The sizes of a few bytes let one field or token
// span several buffers.
constexpr int16_t kBufferSizes[] = {8192, 2048, 600, 64, 17, 4, 1, 1000};
// The last byte of the file adds 1 to the count and each read past the end adds 2, so a file with
// content reaches 1 + 25 * 2 = 51 and passes the limit on the 25th such read. An empty file starts
// from 0 and needs 26.
constexpr int kEndCountLimit = 50;

// The intermediate file as the rules describe it: bytes in order, returned bytes first (newest
// first), and the count that cuts a caller off after 25 reads past the end.
class ModelStream {
 public:
  explicit ModelStream(std::string file) : file_(std::move(file)) {}

  // Returned bytes are served first and leave the end count alone, even when the file is already
  // used up.
  int next() {
    if (!pushed_.empty()) {
      const int b = pushed_.back();
      pushed_.pop_back();
      return b;
    }
    if (pos_ < file_.size()) {
      const auto b = static_cast<uint8_t>(file_[pos_++]);
      // Counted when the last byte is handed out, not at the first read that finds nothing.
      if (pos_ == file_.size()) end_count_ += 1;
      return b;
    }
    if (end_count_ <= kEndCountLimit) end_count_ += 2;
    if (end_count_ > kEndCountLimit) warned_ = true;
    return -1;
  }
  // Keeps the low eight bits, so a pushed 0x141 comes back as 0x41.
  void push(int byte) { pushed_.push_back(byte & 0xFF); }
  bool warned() const { return warned_; }

 private:
  std::string file_;
  size_t pos_ = 0;
  std::vector<int> pushed_;
  int end_count_ = 0;
  bool warned_ = false;
};

// US (0x1F) ends a field and gives its value as it stands, so an empty field is 0. RS (0x1E) or
// the end of the file gives the value only when it is positive as a signed number, otherwise -1.
// RS is pushed back first, so that a later skip still finds the end of the token.
int16_t model_field(ModelStream& m, int radix) {
  uint16_t value = 0;
  for (;;) {
    const int b = m.next();
    if (b == 0x1F) return static_cast<int16_t>(value);
    if (b == 0x1E) m.push(0x1E);
    if (b == 0x1E || b < 0) {
      const auto v = static_cast<int16_t>(value);
      return v > 0 ? v : int16_t{-1};
    }
    int digit = -1;
    if (b >= '0' && b <= '9') digit = b - '0';
    if (radix == 16 && b >= 'A' && b <= 'F') digit = b - 'A' + 10;
    if (radix == 16 && b >= 'a' && b <= 'f') digit = b - 'a' + 10;
    // Other characters are passed over, so "1A2" read as decimal is 12. The value wraps at 16
    // bits: "65537" gives 1.
    if (digit >= 0) value = static_cast<uint16_t>(value * radix + digit);
  }
}

// Starts at depth 1 because the caller is already inside a token. Each ESC opens a nested one and
// each RS closes one: from "a ESC b RS c RS d" the next byte read is d.
void model_skip_rest(ModelStream& m) {
  long depth = 1;
  for (;;) {
    const int b = m.next();
    if (b < 0) return;
    if (b == 0x1B) ++depth;
    if (b == 0x1E && --depth <= 0) return;
  }
}

// Stops after the first RS whatever the nesting, so the same bytes would leave "c RS d" unread.
void model_skip_to_rs(ModelStream& m) {
  for (int b = m.next(); b >= 0 && b != 0x1E; b = m.next()) {
  }
}

// For "HNL" the parts are 8, 14 * 32 = 448 and 12 * 1024 = 12288, together 12744. They are joined
// with OR, not added, which matters once a byte is out of range: a first byte of '0' gives -16, or
// 0xFFF0, and sets the high bits of the code.
uint16_t model_token_code(uint8_t c0, uint8_t c1, uint8_t c2) {
  static const std::string alphabet = " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const size_t found = c2 == ' ' ? 0 : alphabet.find(static_cast<char>(c2));
  // A third character outside the alphabet counts as a space, index 0.
  const int index = found == std::string::npos ? 0 : static_cast<int>(found);
  const auto part1 = static_cast<uint16_t>(c0 - 64);
  const auto part2 = static_cast<uint16_t>((c1 - 64) * 32);
  const auto part3 = static_cast<uint16_t>(index * 1024);
  return static_cast<uint16_t>(part1 | part2 | part3);
}

struct Opened {
  jqr::FileHandle in = jqr::kNoFile;
  jqr::FileHandle out = jqr::kNoFile;
};

// The input file is written before it is opened, so the stream reads the same bytes the model
// holds. The caller owns both handles and closes them.
Opened open_real_streams(jqr::ConversionState& s, const std::string& file, int16_t size) {
  const std::string in = jqr::fuzz::work_path("JQR99INT.TMP");
  const std::string out = jqr::fuzz::work_path("OUT.DIF");
  jqr::fuzz::write_file(in, reinterpret_cast<const uint8_t*>(file.data()), file.size());
  std::snprintf(s.options.intermediate_path, sizeof s.options.intermediate_path, "%s", in.c_str());
  jqr::reset_run_state(s);
  Opened o{jqr::open_file(s, in.c_str(), 1), jqr::open_file(s, out.c_str(), 2)};
  require(o.in != jqr::kNoFile && o.out != jqr::kNoFile, "the stream files open");
  require(jqr::open_streams(s, o.in, o.out, size) == 0, "the streams open");
  return o;
}

// Each stream operation is made on the real state and on the model, to keep the two at the same
// position. The skips return nothing to compare, so a wrong skip shows only in a later read or in
// the final drain.
void run_operation(jqr::ConversionState& s, ModelStream& m, jqr::fuzz::InputCursor& ops,
                   uint8_t op) {
  switch (op % 7) {
    case 0:
      require(jqr::read_decimal_field(s) == model_field(m, 10), "read_decimal_field");
      break;
    case 1:
      require(jqr::read_hex_field(s) == model_field(m, 16), "read_hex_field");
      break;
    case 2:
      jqr::skip_token_rest(s);
      model_skip_rest(m);
      break;
    case 3:
      jqr::skip_to_rs(s);
      model_skip_to_rs(m);
      break;
    case 4: {
      // Bit 7 of the operation becomes bit 8 of the value, to try values wider than a byte:
      // operation 0x82 with argument 0x41 pushes 0x141.
      const int16_t value = static_cast<int16_t>(ops.byte() | ((op & 0x80) << 1));
      jqr::push_back_byte(s, value);
      m.push(value);
      break;
    }
    case 5:
      require(jqr::next_input_byte(s) == m.next(), "next_input_byte");
      break;
    default: {
      // Touches neither stream; it only uses up three argument bytes.
      const uint8_t c[3] = {ops.byte(), ops.byte(), ops.byte()};
      require(jqr::token_code_of(c) == model_token_code(c[0], c[1], c[2]), "token_code_of");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  jqr::fuzz::InputCursor cursor(data, size);
  const int16_t buffer_size = kBufferSizes[cursor.byte() % 8];
  const int count = cursor.byte();
  std::vector<uint8_t> op_bytes;
  // An operation takes at most four bytes, itself and three arguments, so 4 * count is enough for
  // all of them. Bytes the operations leave over are dropped and do not become part of the file.
  for (int i = 0; i < 4 * count && !cursor.empty(); ++i) op_bytes.push_back(cursor.byte());
  std::string file;
  while (!cursor.empty()) file.push_back(static_cast<char>(cursor.byte()));

  jqr::ConversionState& s = jqr::fuzz::loaded_state();
  const Opened streams = open_real_streams(s, file, buffer_size);
  ModelStream model(file);
  jqr::fuzz::InputCursor ops(op_bytes.data(), op_bytes.size());
  for (int i = 0; i < count && !ops.empty(); ++i) run_operation(s, model, ops, ops.byte());
  // What is left must come out in the same order, pushed-back bytes first.
  for (int i = 0; i < 64 + static_cast<int>(file.size()); ++i) {
    const int expected = model.next();
    require(jqr::next_input_byte(s) == expected, "the rest of the input");
    // The first read past the end is still compared before the loop stops.
    if (expected < 0) break;
  }
  require((s.warning_flag == 1) == model.warned(), "reading far past the end is cut off");
  require(s.abort_flag == 0, "no hard error on a sound file");
  // The output is finished while its handle is still open, and both handles are closed before the
  // leak check, which demands that none is open.
  jqr::finish_output(s);
  jqr::platform::file_close(s.files, streams.in);
  jqr::platform::file_close(s.files, streams.out);
  jqr::fuzz::require_no_leaks(s, "fields");
  return 0;
}
