// Where a writer's bytes go: gathered in one buffer and handed on a piece at a time, so that a
// writer of any length of output holds no more than a piece of it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace jqr::cli {

class ByteSink {
 public:
  using Deliver = std::function<void(std::string_view)>;
  static constexpr size_t kPiece = 1 << 16;

  explicit ByteSink(Deliver deliver) : deliver_(std::move(deliver)) {}
  // Everything into one string, for a caller that wants the whole output.
  explicit ByteSink(std::string& whole)
      : deliver_([&whole](std::string_view bytes) { whole += bytes; }) {}

  // The buffer to append to; flush_if_full() hands it on once a piece has gathered.
  std::string& text() { return text_; }
  void append(std::string_view bytes) { text_ += bytes; }
  void flush_if_full() {
    if (text_.size() >= kPiece) flush();
  }
  void flush() {
    if (text_.empty()) return;
    deliver_(text_);
    text_.clear();
  }

 private:
  Deliver deliver_;
  std::string text_;
};

}  // namespace jqr::cli
