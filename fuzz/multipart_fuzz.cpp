// The service's multipart reader on any bytes, cut into pieces of any sizes: whatever the cuts,
// it must see the same parts with the same bytes and come to the same end (taken, or refused
// for the same reason) as when the body comes in one piece.  The input's first byte sets the
// length of the boundary, taken from the bytes after it; the next bytes set the cuts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service/multipart.h"

namespace {

// Every event the reader hands on, written down in order.
class Log : public jqr::service::MultipartHandler {
 public:
  bool begin_part(const jqr::service::PartHead& head, std::string&) override {
    text += "[" + head.name + "|" + (head.filename ? "f:" + *head.filename : "-") + "|" +
            head.content_type + "]";
    return true;
  }
  bool part_bytes(std::string_view bytes, std::string&) override {
    text.append(bytes);
    return true;
  }
  bool end_part(std::string&) override {
    text += "[end]";
    return true;
  }
  std::string text;
};

struct Outcome {
  std::string events;
  bool taken = false;
  std::string error;
};

Outcome read_in_pieces(std::string_view boundary, std::string_view body,
                       const std::vector<size_t>& cuts) {
  Log log;
  jqr::service::MultipartReader reader(boundary, log);
  size_t at = 0;
  bool going = true;
  for (size_t i = 0; going && at < body.size(); ++i) {
    const size_t size = cuts.empty() ? body.size() : cuts[i % cuts.size()];
    going = reader.feed(body.substr(at, size));
    at += size;
  }
  const bool taken = going && reader.finish();
  return {log.text, taken, reader.error()};
}

void require(bool holds, const char* what, const Outcome& whole, const Outcome& cut) {
  if (holds) return;
  std::fprintf(stderr, "%s\nwhole: %d %s\n%s\ncut: %d %s\n%s\n", what, whole.taken,
               whole.error.c_str(), whole.events.c_str(), cut.taken, cut.error.c_str(),
               cut.events.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t boundary_size = 1 + data[0] % jqr::service::MultipartReader::kLongestBoundary;
  const size_t cut_count = 1 + data[1] % 4;
  if (size < 2 + cut_count + boundary_size) return 0;
  std::vector<size_t> cuts;
  for (size_t i = 0; i < cut_count; ++i) cuts.push_back(1 + data[2 + i] % 17);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2 + cut_count,
                              size - 2 - cut_count);
  const std::string_view boundary = rest.substr(0, boundary_size);
  const std::string_view body = rest.substr(boundary_size);
  const Outcome whole = read_in_pieces(boundary, body, {});
  const Outcome cut = read_in_pieces(boundary, body, cuts);
  require(whole.taken == cut.taken, "taken or refused alike", whole, cut);
  require(whole.error == cut.error, "refused for the same reason", whole, cut);
  // A refused body may be refused once a cut shows it, before the rest of its bytes came.
  require(whole.taken ? cut.events == whole.events : true, "the same parts, the same bytes", whole,
          cut);
  return 0;
}
