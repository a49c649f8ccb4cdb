// Names of a batch's documents read as they are needed, and the set of their output names.
#include "commands/batch_source.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>

namespace jqr::cli {

// Hands out document names one by one and remembers the output names already used. Names come from
// a vector, or are cut from a buffer that is refilled from the stream only when it holds no
// complete name. The name set is an open-addressed hash table of offsets into one string of
// NUL-terminated names.
std::unique_ptr<DocumentNames> DocumentNames::of_list(const std::string& list, char separator,
                                                      int& error) {
  // A folder opens, and fails only at its first read: it is no list.
  struct stat info;
  if (list != "-" && ::stat(list.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    error = EISDIR;
    return nullptr;
  }
  std::unique_ptr<DocumentNames> names(new DocumentNames);
  error = names->stream_.open(list);
  if (error != 0) return nullptr;
  names->shown_ = list == "-" ? "standard input" : list;
  names->separator_ = separator;
  return names;
}

std::optional<size_t> DocumentNames::count() const {
  if (files_ != nullptr) return files_->size();
  return std::nullopt;
}

std::optional<DocumentNames::Name> DocumentNames::next() {
  if (files_ != nullptr) {
    if (taken_ >= files_->size()) return std::nullopt;
    return Name{(*files_)[taken_++], {}};
  }
  for (;;) {
    const size_t end = pending_.find(separator_, start_);
    // A last name without a separator counts only once the stream has ended: until then its rest
    // may still arrive. A trailing separator adds no empty name.
    if (end != std::string::npos || (ended_ && start_ < pending_.size())) {
      const size_t stop = end == std::string::npos ? pending_.size() : end;
      Name name{pending_.substr(start_, stop - start_), {}};
      start_ = stop + 1;
      ++taken_;
      // The entry is already counted, so an empty third one in LIST gives "LIST:3".
      if (name.path.empty()) name.place = shown_ + ":" + std::to_string(taken_);
      return name;
    }
    if (ended_ || !fill()) return std::nullopt;
  }
}

// More of the list; false at its end (with nothing left over) or when reading failed.
bool DocumentNames::fill() {
  pending_.erase(0, std::min(start_, pending_.size()));
  start_ = 0;
  std::string piece;
  if (stream_.read(piece)) {
    pending_ += piece;
    return true;
  }
  error_ = stream_.error();
  ended_ = true;
  // True at the end when an unterminated name is left, so that next() goes round once more for it.
  return error_ == 0 && !pending_.empty();
}

std::string_view NameSet::at(uint32_t slot) const {
  const size_t begin = table_[slot] - 1;
  return std::string_view(bytes_).substr(begin, bytes_.find('\0', begin) - begin);
}

bool NameSet::insert(std::string_view name) {
  // At most half the slots are used, so each probe meets a free one: with 1024 slots, the 513th
  // name makes the table grow first.
  if ((size_ + 1) * 2 > table_.size()) grow();
  const size_t mask = table_.size() - 1;
  for (size_t slot = std::hash<std::string_view>{}(name)&mask;; slot = (slot + 1) & mask) {
    if (table_[slot] == 0) {
      // Offset plus one, as 0 marks a free slot: after "a" and its NUL, the next name begins at 2
      // and is stored as 3.
      table_[slot] = static_cast<uint32_t>(bytes_.size() + 1);
      bytes_.append(name);
      bytes_.push_back('\0');
      ++size_;
      return true;
    }
    if (at(static_cast<uint32_t>(slot)) == name) return false;
  }
}

void NameSet::grow() {
  std::vector<uint32_t> old;
  old.swap(table_);
  table_.assign(old.empty() ? 1024 : old.size() * 2, 0);
  // The size stays a power of two, which lets the mask stand in for a modulo.
  const size_t mask = table_.size() - 1;
  for (const uint32_t entry : old) {
    if (entry == 0) continue;
    const size_t begin = entry - 1;
    const std::string_view name =
        std::string_view(bytes_).substr(begin, bytes_.find('\0', begin) - begin);
    // Stored names are distinct, so the first free slot will do without comparing.
    size_t slot = std::hash<std::string_view>{}(name)&mask;
    while (table_[slot] != 0) slot = (slot + 1) & mask;
    table_[slot] = entry;
  }
}

}  // namespace jqr::cli
