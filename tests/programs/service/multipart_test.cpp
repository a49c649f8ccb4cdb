// The service's multipart reader: what it makes of a form as curl sends it, the same whatever
// the pieces the body comes in, and where it refuses one.
#include "service/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jqr::service {
namespace {

// Writes the callbacks down as one text, so a single string comparison checks their order as well
// as their content. Runs of bytes are appended with no mark between them: how the reader divides a
// part's bytes does not show, and must not, since it may vary with the pieces fed.
class Log : public MultipartHandler {
 public:
  bool begin_part(const PartHead& head, std::string&) override {
    text += "<" + head.name + (head.filename ? "|" + *head.filename : "") + "|" +
            head.content_type + ">";
    return true;
  }
  bool part_bytes(std::string_view bytes, std::string&) override {
    text.append(bytes);
    return true;
  }
  bool end_part(std::string&) override {
    text += "</>";
    return true;
  }
  std::string text;
};

struct Read {
  bool taken;
  std::string events;
  std::string error;
};

// Stops at the first feed that is refused and calls finish only when each feed was taken, so the
// error returned is that of the first refusal. The piece must not be 0, or the loop would never
// advance.
Read read_in_pieces(const std::string& boundary, const std::string& body, size_t piece) {
  Log log;
  MultipartReader reader(boundary, log);
  bool going = true;
  for (size_t at = 0; going && at < body.size(); at += piece)
    going = reader.feed(body.substr(at, piece));
  const bool taken = going && reader.finish();
  return {taken, log.text, reader.error()};
}

// As curl -F mark=1 -F file=@x.int sends it; the document holds a near miss of the delimiter.
const std::string kBoundary = "------------------------d74496d66958873e";
// Built from kBoundary, which must stay defined above it: objects of one source file are
// initialised in the order of their definitions.
const std::string kForm =
    "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"mark\"\r\n\r\n1\r\n--" +
    kBoundary +
    "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"my \\\"x\\\".int\"\r\n"
    "Content-Type: Application/Octet-Stream; x=y\r\n\r\nAB\r\n--" +
    kBoundary.substr(0, kBoundary.size() - 1) + "\r\nCD\r\n\r\n--" + kBoundary + "--\r\n";

TEST(MultipartReader, ReadsTheFormTheSameInPiecesOfAnySize) {
  // The CRLF before a delimiter belongs to the delimiter: "1\r\n--" gives "1", and "CD\r\n\r\n--"
  // gives "CD\r\n". The content type comes out in lower case without its parameter, and the file
  // name without its backslashes.
  const std::string expected = "<mark|>1</><file|my \"x\".int|application/octet-stream>AB\r\n--" +
                               kBoundary.substr(0, kBoundary.size() - 1) + "\r\nCD\r\n</>";
  // A piece of 1 splits each delimiter and head at every byte; the last size gives the whole form
  // at once.
  for (size_t piece = 1; piece <= kForm.size(); ++piece) {
    SCOPED_TRACE(piece);
    const Read r = read_in_pieces(kBoundary, kForm, piece);
    ASSERT_TRUE(r.taken) << r.error;
    EXPECT_EQ(r.events, expected);
  }
  // Every cut into two pieces.
  for (size_t cut = 0; cut <= kForm.size(); ++cut) {
    // The first and the last cut feed one empty piece, which must be taken and change nothing.
    Log log;
    MultipartReader reader(kBoundary, log);
    ASSERT_TRUE(reader.feed(kForm.substr(0, cut)) && reader.feed(kForm.substr(cut)) &&
                reader.finish())
        << cut << ": " << reader.error();
    EXPECT_EQ(log.text, expected) << cut;
  }
}

TEST(MultipartReader, RefusesWhatIsNotAForm) {
  const std::string b = "B";
  const std::string head = "Content-Disposition: form-data; name=\"file\"\r\n\r\n";
  struct Case {
    std::string name, body, error_part;
  };
  // In the last case the first head loses its final CRLF, and with it the blank line, so both
  // dispositions stand in one head.
  const std::vector<Case> cases{
      {"no closing delimiter", "--B\r\n" + head + "x\r\n", "closing delimiter"},
      {"nothing but preamble", "no delimiter here", "closing delimiter"},
      {"text after a delimiter", "--Bx\r\n" + head + "x\r\n--B--", "goes on"},
      {"padding past its limit", "--B" + std::string(65, ' ') + "\r\n" + head + "x\r\n--B--",
       "goes on"},
      {"a head without its end",
       "--B\r\nContent-Disposition: form-data; name=a\r\n" + std::string(9000, 'x'), "8 KiB"},
      {"a head that is no header", "--B\r\nnot a field\r\n\r\nx\r\n--B--", "cannot be read"},
      {"an empty head", "--B\r\n\r\nx\r\n--B--", "Content-Disposition"},
      {"two dispositions", "--B\r\n" + head.substr(0, head.size() - 2) + head + "x\r\n--B--",
       "one Content-Disposition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const size_t piece : {size_t{1}, size_t{3}, c.body.size()}) {
      const Read r = read_in_pieces(b, c.body, piece);
      EXPECT_FALSE(r.taken) << piece;
      EXPECT_NE(r.error.find(c.error_part), std::string::npos) << piece << ": " << r.error;
    }
  }
}

TEST(MultipartReader, TakesTheBoundaryFromTheContentType) {
  EXPECT_EQ(boundary_of("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(boundary_of("multipart/form-data;boundary=\"a b:c\""), "a b:c");
  // The parameter's name is matched whatever its case, and other parameters before it are passed
  // over.
  EXPECT_EQ(boundary_of("multipart/form-data; charset=x; BOUNDARY=z"), "z");
  EXPECT_FALSE(boundary_of("multipart/form-data"));
  EXPECT_FALSE(boundary_of("multipart/form-data; boundary=\"\""));
  EXPECT_FALSE(boundary_of("multipart/form-data; boundary=\"ends with space \""));
  // One character more than the 70 that RFC 2046 allows.
  EXPECT_FALSE(boundary_of("multipart/form-data; boundary=" + std::string(71, 'a')));
  EXPECT_FALSE(boundary_of("multipart/form-data; boundary=\"no\\\\backslash\""));
}

}  // namespace
}  // namespace jqr::service
