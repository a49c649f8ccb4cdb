// jqr18t serve at the edges of HTTP: malformed framing is refused and ends the connection, so
// that nothing sent after it is read as a request; the forms a target may take; the media
// types a body may have, multipart/form-data among them, as curl -F sends it.
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "service_fixture.h"
#include "support/notation.h"

namespace jqr::test {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;

// A request that any request before it must not reach.
constexpr char kFollower[] = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";

// Only the first answer is kept in parts. Later ones are just counted, because the tests ask of
// them mainly whether they came at all.
struct Answers {
  unsigned first_status = 0;
  std::string first_head;
  std::string first_body;
  // Complete answers only: one that breaks off in the middle is not counted, so 0 can also mean
  // that something unfinished arrived.
  size_t count = 0;  // the answers the connection carried
};

// Reads the answers in what a connection received, one after another.
Answers read_answers(const std::string& received) {
  Answers answers;
  size_t at = 0;
  // Each pass parses one answer with a fresh parser, starting where the one before it ended. Empty
  // input leaves the count at 0.
  while (at < received.size()) {
    http::response_parser<http::string_body> parser;
    // Without eager the parser returns from put() once the header is read, and an answer with a
    // body would never count as done.
    parser.eager(true);
    boost::beast::error_code ec;
    const size_t used =
        parser.put(boost::asio::buffer(received.data() + at, received.size() - at), ec);
    // Ends the walk at bytes that are no answer or at an answer not yet whole. The parser is never
    // told of the end of the stream, so an answer whose body runs until the close is not counted
    // either.
    if (ec || !parser.is_done()) break;
    if (answers.count++ == 0) {
      answers.first_status = parser.get().result_int();
      // The head runs from the status line to just before the blank line. Each field in it, the
      // last one too, thus has a CRLF in front, which the searches for "\r\nConnection: close"
      // rely on.
      answers.first_head = received.substr(at, received.find("\r\n\r\n", at) - at);
      answers.first_body = parser.get().body();
    }
    // `used` covers the head and the body of this answer alone, so the next pass begins at the
    // following status line.
    at += used;
  }
  return answers;
}

// `request` holds the bytes as they go on the wire, without the follower, which the test appends
// itself.
struct Malformed {
  std::string name;
  std::string request;
  unsigned status;
};

// `headers` must end each of its lines with CRLF; the CRLF added here is the blank line that
// closes the head. No Content-Length is supplied, so the framing is wholly the caller's, and a
// further Host in `headers` makes a second one.
std::string post(const std::string& headers, const std::string& body) {
  return "POST /convert HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
}

// `chunks` is sent as it stands and must bring its own sizes, last chunk and closing blank line,
// as "5\r\nhello\r\n0\r\n\r\n" does.
std::string chunked(const std::string& chunks) {
  return post("Transfer-Encoding: chunked\r\n", chunks);
}

// Header fields enough to fill `count` lines.
std::string many_fields(int count) {
  // The names differ by their number, so no field repeats another. A count of 2000 gives 22890
  // bytes: 8 fixed ones a line and 6890 digits.
  std::string fields;
  for (int i = 0; i < count; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
  return fields;
}

// Binary, since the documents hold control bytes. A file that cannot be opened gives an empty
// string and no error, which then shows up as a failed comparison in the caller.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServiceHttpTest : public ServiceTest {
 protected:
  // curl with these arguments (each a word of the shell), what it wrote and its status.
  std::pair<int, std::string> curl(const std::string& args) {
    // One file serves each call, so its content is read back before the function returns.
    const std::string out = at("curl.out");
    // The words go through the shell unquoted: a space splits them and shell characters take
    // effect. Without -f, curl ends with 0 for an HTTP error too, so a status of 0 says that an
    // answer came and not that it was 200.
    const int status = std::system(("/usr/bin/curl -sS " + args + " -o " + out).c_str());
    // -1 stands for a command that did not exit by itself, for example one ended by a signal.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out)};
  }
};

TEST_F(ServiceHttpTest, MalformedFramingIsRefusedAndNothingAfterItIsRead) {
  start();
  // 501 is for a transfer coding that the server does not implement, 431 for fields that grow too
  // large, 400 for the rest. A conflict outranks the coding: gzip alone is 501, but gzip beside a
  // Content-Length is 400. The chunk size of 17 hexadecimal digits is 2^64, one more than 64 bits
  // can hold. In "chunk longer than declared" the five bytes are followed by XX where a CRLF must
  // stand.
  const std::vector<Malformed> cases{
      {"gzip alone", post("Transfer-Encoding: gzip\r\n", "5\r\nhello\r\n0\r\n\r\n"), 501},
      {"gzip then chunked", post("Transfer-Encoding: gzip, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
       501},
      {"chunked then gzip", post("Transfer-Encoding: chunked, gzip\r\n", "hello"), 501},
      {"gzip and chunked in two fields",
       post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
       501},
      {"identity", post("Transfer-Encoding: identity\r\n", "hello"), 501},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
       400},
      {"empty Transfer-Encoding", post("Transfer-Encoding: \r\n", "hello"), 400},
      {"chunked beside Content-Length",
       post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "5\r\nhello\r\n0\r\n\r\n"), 400},
      {"Content-Length beside chunked",
       post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), 400},
      {"gzip beside Content-Length",
       post("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello"), 400},
      {"chunked in HTTP/1.0",
       "POST /convert HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk size not hexadecimal", chunked("zz\r\nhello\r\n0\r\n\r\n"), 400},
      {"negative chunk size", chunked("-5\r\nhello\r\n0\r\n\r\n"), 400},
      {"chunk longer than declared", chunked("5\r\nhelloXX\r\n0\r\n\r\n"), 400},
      {"chunk size past 64 bits", chunked("10000000000000000\r\nhello\r\n0\r\n\r\n"), 400},
      {"chunk extension without a name", chunked("5;=\r\nhello\r\n0\r\n\r\n"), 400},
      {"malformed trailer", chunked("5\r\nhello\r\n0\r\nno colon\r\n\r\n"), 400},
      {"chunk extension past the limit",
       chunked("5;note=" + std::string(20000, 'a') + "\r\nhello\r\n0\r\n\r\n"), 400},
      {"last chunk's extension past the limit",
       chunked("5\r\nhello\r\n0;note=" + std::string(20000, 'a') + "\r\n\r\n"), 431},
      {"trailer past the limit", chunked("5\r\nhello\r\n0\r\n" + many_fields(2000) + "\r\n"), 431},
      {"a folded field", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n b\r\n\r\n", 400},
      {"a folded Host", "GET /healthz HTTP/1.1\r\nHost:\r\n\tx\r\n\r\n", 400},
      {"no Host in HTTP/1.1", "POST /convert HTTP/1.1\r\nContent-Length: 2\r\n\r\nAB", 400},
      {"two Hosts", post("Host: y\r\nContent-Length: 2\r\n", "AB"), 400},
      {"Host with a space", "GET /healthz HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"Host with user information", "GET /healthz HTTP/1.1\r\nHost: me@x\r\n\r\n", 400},
      {"Host with a port past 65535", "GET /healthz HTTP/1.1\r\nHost: x:65536\r\n\r\n", 400},
      {"Host with a port of letters", "GET /healthz HTTP/1.1\r\nHost: x:http\r\n\r\n", 400},
      {"Host with an escape", "GET /healthz HTTP/1.1\r\nHost: a%2eb\r\n\r\n", 400},
      {"Host with a path", "GET /healthz HTTP/1.1\r\nHost: x/y\r\n\r\n", 400},
      {"Content-Length twice", post("Content-Length: 2\r\nContent-Length: 2\r\n", "AB"), 400},
      {"Content-Length as a list", post("Content-Length: 2, 2\r\n", "AB"), 400},
      {"Content-Length not a number", post("Content-Length: two\r\n", "AB"), 400},
      {"negative Content-Length", post("Content-Length: -2\r\n", "AB"), 400},
      {"space before a colon", post("Content-Length : 2\r\n", "AB"), 400},
      {"bare line feeds", "GET /healthz HTTP/1.1\nHost: x\n\n", 400},
      {"another version", "GET /healthz HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"control byte in a value",
       post("X-Note: a\x01"
            "b\r\nContent-Length: 2\r\n",
            "AB"),
       400},
      {"target that is no path", "GET healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"absolute form of another scheme", "GET ftp://x/healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"absolute form with user information", "GET http://u@x/healthz HTTP/1.1\r\nHost: x\r\n\r\n",
       400},
      {"absolute form with a port past 65535",
       "GET http://x:99999/healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port);
    // The follower goes out with the malformed request, so it directly follows the bytes whose
    // framing is in doubt. A server that guessed a length and went on would answer it as a second
    // request.
    ASSERT_TRUE(connection.send(c.request + kFollower));
    // Some cases give no usable length, such as "hello" after "chunked, gzip". The half close
    // tells the server that nothing more will come, while the answer can still be read.
    connection.stop_sending();
    const std::string received = connection.receive_all(10);
    const Answers answers = read_answers(received);
    // 0 means that no whole answer came, 2 that the follower was served. The checks below read the
    // first answer, so the case must not go on without one.
    ASSERT_EQ(answers.count, 1u) << "one answer, and none to what followed:\n" << received;
    EXPECT_EQ(answers.first_status, c.status) << received;
    // The client has to be told that the connection ends, as whatever it sent after the refused
    // request goes unanswered.
    EXPECT_NE(answers.first_head.find("\r\nConnection: close"), std::string::npos)
        << answers.first_head;
    EXPECT_NE(answers.first_head.find("\r\nContent-Type: application/problem+json"),
              std::string::npos)
        << answers.first_head;
    // The problem document repeats the status of the status line, and the two must agree.
    EXPECT_EQ(json::parse(answers.first_body)["status"], c.status);
  }
  // A client can have its answer before the server is done with the request. Waiting here keeps
  // the look at the folder from coming too early.
  settle();
  expect_no_request_files();
}

// What is well formed is served: an absolute-form target, an HTTP/1.0 request without a Host,
// a chunked body, empty lines before the request line; a request after it on the same
// connection too.
TEST_F(ServiceHttpTest, WellFormedVariantsAreServedAndTheConnectionGoesOn) {
  start();
  const std::string letter = sample("letter");
  // The expected bytes come from the program itself, so the service is held to the same output as
  // the command line for the same document and options.
  const std::string dif = convert_with_program(letter).out;
  const std::string marked = convert_with_program(letter, {"--mark"}).out;
  const std::string length = std::to_string(letter.size());
  std::string chunks;
  // Pieces of 100 bytes, the last one shorter if need be: 250 bytes would become chunks of sizes
  // 64, 64 and 32 in hexadecimal.
  for (size_t at = 0; at < letter.size(); at += 100) {
    const std::string piece = letter.substr(at, 100);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    // The extension's quoted value holds a space, so a reader that splits the size line at blanks
    // would stumble. The size counts the piece alone, without the CRLF after it.
    chunks += std::string(size) + ";note=\"a b\"\r\n" + piece + "\r\n";
  }
  struct Case {
    std::string name, request, expected;
  };
  // Only the first case asks for mark=1, which shows that the query of an absolute-form target is
  // read. The HTTP/1.0 case needs its keep-alive: that version closes after one answer by default,
  // and the follower would get none.
  const std::vector<Case> cases{
      {"absolute form",
       "POST http://127.0.0.1/convert?mark=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           length + "\r\n\r\n" + letter,
       marked},
      {"chunked with extensions and a trailer",
       "POST /convert HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks +
           "0\r\nX-After: 1\r\n\r\n",
       dif},
      {"HTTP/1.0 without a Host",
       "POST /convert HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: " + length +
           "\r\n\r\n" + letter,
       dif},
      {"empty lines before the request line",
       "\r\n\r\nPOST /convert HTTP/1.1\r\nHost: x:80\r\nContent-Length: " + length + "\r\n\r\n" +
           letter,
       dif},
      {"IPv6 host with a port",
       "POST /convert HTTP/1.1\r\nHost: [::1]:8080\r\nContent-Length: " + length + "\r\n\r\n" +
           letter,
       dif},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port);
    ASSERT_TRUE(connection.send(c.request + kFollower));
    // These connections stay open after an answer, so the end of the client's stream is what lets
    // the server finish and receive_all return before its 10 seconds are over.
    connection.stop_sending();
    const std::string received = connection.receive_all(10);
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    boost::beast::error_code ec;
    // Stops at the end of the first answer although the second is in the buffer too; `used` is the
    // place where the two are parted.
    const size_t used = parser.put(boost::asio::buffer(received), ec);
    ASSERT_FALSE(ec) << received.substr(0, 300);
    ASSERT_EQ(parser.get().result_int(), 200u) << parser.get().body();
    EXPECT_TRUE(same_bytes(parser.get().body(), c.expected));
    // What remains must be exactly the follower's answer. A body read too short or too long would
    // leave the server out of step, and the follower would fail.
    const Answers rest = read_answers(received.substr(used));
    EXPECT_EQ(rest.count, 1u) << "the request after it is answered too";
    EXPECT_EQ(rest.first_status, 200u);
  }
}

// A multipart/form-data body as curl -F builds it.
std::string form(const std::string& boundary,
                 const std::vector<std::pair<std::string, std::string>>& parts) {
  // Text before the first delimiter and after the closing one is not part of the form, and a
  // reader has to skip both. The CRLF here also puts the first delimiter at the start of a line.
  std::string body = "preamble, ignored\r\n";
  for (const auto& [head, content] : parts) {
    // `head` comes without a CRLF at its end. The CRLF after the content belongs to the next
    // delimiter and not to the content, so an empty content stays a document of 0 bytes.
    body += "--" + boundary + "\r\n" + head + "\r\n\r\n" + content + "\r\n";
  }
  return body + "--" + boundary + "--\r\nepilogue, ignored";
}

// The filename is what makes this a file part. The result has no CRLF at its end, so a caller can
// append one more header line, as the base64 case does.
std::string file_part(const std::string& name, const std::string& filename,
                      const std::string& type = "application/octet-stream") {
  return "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: " + type;
}

// Without a filename the part is a plain field, and the service takes it as a parameter of that
// name, like one in the query.
std::string field_part(const std::string& name) {
  return "Content-Disposition: form-data; name=\"" + name + "\"";
}

TEST_F(ServiceHttpTest, AFormCarriesTheDocumentAndTheParameters) {
  start();
  const std::string letter = sample("letter");
  const std::string notation = read_file(std::string(JQR_SOURCE_DIR) + "/examples/letter.jqn");
  // The same bytes as the part of the near miss case below, so that `show` on this file gives the
  // output to expect from the service.
  write("near.int", "A" + std::string("\r\n--xYz'()+_,-./:=") + "B");
  const std::string dif = convert_with_program(letter).out;
  const std::string marked = convert_with_program(letter, {"--mark"}).out;
  // A boundary that the document's own bytes begin, so that a reader that takes a near miss
  // for a delimiter cuts the document short.
  const std::string boundary = "xYz'()+_,-./:=?";
  // A CRLF, two hyphens and the boundary without its final '?'. In the document a B follows where
  // the '?' would have to be, so the match fails only at the last byte.
  const std::string almost = "\r\n--xYz'()+_,-./:=";
  // The quotes are needed: characters such as '(', ',', '/' and '?' may not stand in an unquoted
  // parameter value.
  const Headers type{{"Content-Type", "multipart/form-data; boundary=\"" + boundary + "\""}};
  struct Case {
    std::string name, target;
    std::vector<std::pair<std::string, std::string>> parts;
    std::string expected;
  };
  // The mark field counts after the file as well as before it, so the options are not settled
  // until the whole form is read. The notation is recognised in two ways: by the name letter.jqn
  // under the general type, and by its own type under the name x, which has no suffix.
  const std::vector<Case> cases{
      {"the part named file", "/convert", {{file_part("file", "letter.int"), letter}}, dif},
      {"the only file part", "/convert", {{file_part("document", "letter.int"), letter}}, dif},
      {"file wins over another file part",
       "/convert",
       {{file_part("other", "other.int"), "other"}, {file_part("file", "letter.int"), letter}},
       dif},
      {"a field beside it",
       "/convert",
       {{field_part("mark"), "1"}, {file_part("file", "letter.int"), letter}},
       marked},
      {"the field after it",
       "/convert",
       {{file_part("file", "letter.int"), letter}, {field_part("mark"), "1"}},
       marked},
      {"the notation by its name", "/convert", {{file_part("file", "letter.jqn"), notation}}, dif},
      {"the notation by its type",
       "/convert",
       {{file_part("file", "x", "text/x-jqr18t-notation"), notation}},
       dif},
      {"a near miss in the document",
       "/show",
       {{file_part("file", "near.int"), "A" + almost + "B"}},
       run({"show", "near.int"}).out},
      {"an empty document",
       "/convert",
       {{file_part("file", "empty.int"), ""}},
       convert_with_program("").out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer got = ask(port, "POST", c.target, form(boundary, c.parts), type);
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_TRUE(same_bytes(got.body, c.expected));
  }
  expect_no_request_files();
}

TEST_F(ServiceHttpTest, AFormThatCannotBeReadIsRefused) {
  // 64K is 65536 bytes, so the document of 70000 bytes is past the limit while the other cases
  // stay below it.
  start({"-j", "2", "--max-bytes", "64K"});
  const std::string letter = sample("letter");
  const std::string b = "BOUNDARY";
  const std::string as_form = "multipart/form-data; boundary=" + b;
  struct Case {
    std::string name, target, content_type, body;
    unsigned status;
    std::string detail_part;
  };
  const std::string file = file_part("file", "letter.int");
  // Many cases share the status 400, so each also names words that the detail must contain;
  // otherwise a refusal for the wrong reason would pass. A field that is also in the query is
  // refused even though both say mark=1. The boundary of 71 characters is one longer than MIME
  // allows.
  const std::vector<Case> cases{
      {"no closing delimiter", "/convert", as_form,
       "--" + b + "\r\n" + file + "\r\n\r\n" + letter + "\r\n", 400, "closing delimiter"},
      {"no delimiter at all", "/convert", as_form, letter, 400, "closing delimiter"},
      {"no file part", "/convert", as_form, form(b, {{field_part("mark"), "1"}}), 400,
       "no file part"},
      {"two file parts, none named file", "/convert", as_form,
       form(b, {{file_part("a", "a.int"), "A"}, {file_part("b", "b.int"), "B"}}), 400,
       "2 file parts"},
      {"two parts named file", "/convert", as_form,
       form(b, {{file_part("file", "a.int"), "A"}, {file_part("file", "b.int"), "B"}}), 400,
       "two parts"},
      {"an unknown field", "/convert", as_form,
       form(b, {{file, letter}, {field_part("colour"), "red"}}), 400, "unknown parameter"},
      {"a field also in the query", "/convert?mark=1", as_form,
       form(b, {{file, letter}, {field_part("mark"), "1"}}), 400, "twice"},
      {"a field's value", "/convert", as_form, form(b, {{file, letter}, {field_part("mark"), "2"}}),
       400, "0 or 1"},
      {"a long field", "/convert", as_form,
       form(b, {{file, letter}, {field_part("version-text"), std::string(2000, 'v')}}), 400,
       "longer than"},
      {"no Content-Disposition", "/convert", as_form, form(b, {{"Content-Type: text/plain", "x"}}),
       400, "Content-Disposition"},
      {"not form-data", "/convert", as_form,
       form(b, {{"Content-Disposition: attachment; name=\"file\"", "x"}}), 400, "form-data"},
      {"no name", "/convert", as_form, form(b, {{"Content-Disposition: form-data", "x"}}), 400,
       "no name"},
      {"an encoded part", "/convert", as_form,
       form(b, {{file + "\r\nContent-Transfer-Encoding: base64", "QUI="}}), 400, "base64"},
      {"text after a delimiter", "/convert", as_form,
       "--" + b + "x\r\n" + file + "\r\n\r\nAB\r\n--" + b + "--", 400, "goes on"},
      {"no boundary", "/convert", "multipart/form-data", form(b, {{file, letter}}), 400,
       "boundary"},
      {"a boundary too long", "/convert", "multipart/form-data; boundary=" + std::string(71, 'b'),
       form(std::string(71, 'b'), {{file, letter}}), 400, "boundary"},
      {"a document past the limit", "/convert", as_form, form(b, {{file, std::string(70000, 'a')}}),
       413, "64 KiB"},
      {"an image", "/convert", "image/png", letter, 415, "image/png"},
      {"plain text", "/show", "text/plain; charset=utf-8", letter, 415, "text/plain"},
      {"a form the urlencoded way", "/convert", "application/x-www-form-urlencoded", "mark=1", 415,
       "multipart/form-data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer got = ask(port, "POST", c.target, c.body, {{"Content-Type", c.content_type}});
    ASSERT_EQ(got.status, c.status) << got.body;
    const json problem = json::parse(got.body);
    EXPECT_NE(problem["detail"].get<std::string>().find(c.detail_part), std::string::npos)
        << problem["detail"];
    // An unsupported type is answered with the types that would do. The arrays are compared in
    // order, so a new type in the service has to be added here at the same place.
    if (c.status == 415) {
      EXPECT_EQ(problem["accepted"],
                json::array(
                    {"application/octet-stream", "text/x-jqr18t-notation", "multipart/form-data"}));
    }
    // Looked at after each case, so that a file left behind is reported under the name of the
    // refusal that left it.
    expect_no_request_files();
  }
}

// curl -F, as a person would type it: the file part and a field.
TEST_F(ServiceHttpTest, CurlFormUploadsConvert) {
  // The skip leaves the test before a server is started.
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  start();
  // Keep this before the uploads: they and the last `show` name letter.int by its path, and the
  // test does not write that file itself.
  const std::string letter = sample("letter");
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const auto [status, plain] = curl("-F file=@" + at("letter.int") + " " + url + "/convert");
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(same_bytes(plain, convert_with_program(letter).out));
  // Only the output is taken; a failed upload shows as bytes that differ from the program's.
  const std::string marked =
      curl("-F mark=1 -F file=@" + at("letter.int") + " " + url + "/convert").second;
  EXPECT_TRUE(same_bytes(marked, convert_with_program(letter, {"--mark"}).out));
  // The upload is the notation, while the program shows the encoded letter.int: both forms of the
  // document must give the same text.
  const std::string shown =
      curl("-F file=@" + std::string(JQR_SOURCE_DIR) + "/examples/letter.jqn " + url + "/show")
          .second;
  EXPECT_EQ(shown, run({"show", "letter.int"}).out);
  expect_no_request_files();
}

// A document cut off inside a token is the client's to fix: 422, with where it stops.
TEST_F(ServiceHttpTest, ADocumentCutOffInsideATokenIs422) {
  start();
  const std::string letter = sample("letter");
  // It starts from a std::string because adding the character ESC to GS directly could be integer
  // arithmetic instead of joining text.
  const std::string cut_token = std::string(1, ESC) + GS + "DIF";  // its field never comes
  // Once the token is all there is, and once it follows a whole document, so the offset is checked
  // both near the start and far into the input.
  for (const std::string& cut : {cut_token, letter + cut_token}) {
    SCOPED_TRACE(cut.size());
    write("cut.int", cut);
    // The program sets the measure: its exit status 2 is the same number as the `code` that the
    // service must report below.
    ASSERT_EQ(run({"convert", "cut.int"}).status, 2) << "the program's result 2";
    // The three paths produce different things but must refuse the cut document alike, with the
    // same type, code and offset.
    for (const char* path : {"/convert", "/preview", "/pdf"}) {
      SCOPED_TRACE(path);
      const HttpAnswer got = ask(port, "POST", path, cut);
      ASSERT_EQ(got.status, 422u) << got.body;
      const json problem = json::parse(got.body);
      EXPECT_EQ(problem["type"], "urn:jqr18t:problem:truncated");
      EXPECT_EQ(problem["code"], 2);
      // Nothing before the cut is at fault: reading used up the whole input and still needed more,
      // so the offset equals its length.
      EXPECT_EQ(problem["offset"], cut.size()) << "it stops at its end";
    }
  }
  expect_no_request_files();
}

}  // namespace
}  // namespace jqr::test
