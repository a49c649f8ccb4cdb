// jqr18t serve, request by request: /convert gives the bytes `jqr18t convert` writes, the other
// paths what `jqr18t show` shows; every status the service answers with, from a request that
// causes it; the headers every answer carries; nothing left in the service's folder.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "service_fixture.h"
#include "support/notation.h"
#include "support/random_documents.h"

namespace jqr::test {
namespace {

using nlohmann::json;

// Boost's decoder knows no '=', so each one is replaced by 'A', which stands for six zero bits,
// and as many bytes are cut off the end afterwards. "QUI=" becomes "QUIA", decodes to 'A', 'B' and
// a zero byte, and loses that last byte. The text must be padded to a multiple of four characters.
std::string from_base64(std::string text) {
  using namespace boost::archive::iterators;
  using Decoder = transform_width<binary_from_base64<std::string::const_iterator>, 8, 6>;
  // For an empty text find_last_not_of gives npos, and the unsigned subtraction wraps round to 0,
  // so there is no padding.
  const size_t padding = text.size() - text.find_last_not_of('=') - 1;
  std::replace(text.end() - static_cast<long>(padding), text.end(), '=', 'A');
  std::string bytes(Decoder(text.begin()), Decoder(text.end()));
  bytes.resize(bytes.size() - padding);
  return bytes;
}

// The entries of an exception list the program wrote: the three characters of each token.
std::vector<std::string> list_entries(const std::string& list) {
  std::vector<std::string> entries;
  // An entry counts only with its brackets and directly before a CRLF. The dots match any
  // character but a line break, so a token of punctuation is found too.
  const std::regex entry("<(...)>\r\n");
  for (std::sregex_iterator it(list.begin(), list.end(), entry), end; it != end; ++it) {
    entries.push_back((*it)[1]);
  }
  return entries;
}

// A document of column blocks whose columns overflow their spill buffers: the slowest road
// through the filter, a few megabytes a second.
std::string slow_document(size_t bytes) {
  std::string doc = tok("CDS", {"0", "3", "1", "20", "0", "21", "40", "0", "41", "60", "0"});
  std::string column;
  // 400 words of six characters make a column of 2400 bytes, and each block below holds three such
  // columns.
  for (int i = 0; i < 400; ++i) column += "word" + std::to_string(i % 10) + " ";
  // Whole blocks are added until the size is reached, so the result can be longer than asked by up
  // to one block but is never cut inside one.
  while (doc.size() < bytes) {
    doc += tok("BCM") + column + tok("HCB") + column + tok("HCB") + column + tok("ECM");
  }
  return doc;
}

// A file that cannot be opened gives an empty string, not an error; the comparisons that use the
// text have to notice it.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A PDF without the moment it was made.
std::string undated(const std::string& pdf) {
  return std::regex_replace(pdf, std::regex("/CreationDate \\(D:[0-9Z+'-]*\\)"), "");
}

class ServiceApiTest : public ServiceTest {};

TEST_F(ServiceApiTest, ConvertGivesTheBytesOfTheProgramForTheSamplesAndRandomDocuments) {
  start();
  std::vector<std::pair<std::string, std::string>> documents;
  for (const char* name : {"letter", "newsletter", "unknown-tokens"}) {
    documents.emplace_back(name, sample(name));
  }
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    // Seeds 8, 16, 24, 32 and 40 make the large documents; the others ask for 381 bytes (seed 1)
    // up to 12959 (seed 39). Every third seed takes the dense generator, so seed 24 is both large
    // and dense.
    const size_t size = seed % 8 == 0 ? 200000 : 50 + seed * 331;
    documents.emplace_back(
        "random " + std::to_string(seed),
        seed % 3 ? random_document(seed, size) : random_dense_document(seed, size));
  }
  // One client sends the whole series, so what a request leaves behind in the service would show
  // in the answers after it.
  HttpClient client(port);
  for (const auto& [name, document] : documents) {
    SCOPED_TRACE(name);
    for (const bool mark : {false, true}) {
      // The program's own run on the same document is the reference for both the bytes and the
      // status; nothing expected is written down here.
      const ProgramRun expected = convert_with_program(
          document, mark ? std::vector<std::string>{"--mark"} : std::vector<std::string>{});
      const HttpAnswer got = client.send("POST", mark ? "/convert?mark=1" : "/convert", document);
      // Results 0 and 12 both come with a document, so both are answered with 200 and told apart
      // by the jqr18t-result header. Of the other results only 5 is accepted here, and it must
      // come back as 422.
      if (expected.status == 0 || expected.status == 12) {
        ASSERT_EQ(got.status, 200u) << got.body;
        EXPECT_TRUE(same_bytes(got.body, expected.out));
        EXPECT_EQ(got.header("jqr18t-result"), std::to_string(expected.status));
        EXPECT_EQ(got.header("content-type"), "application/octet-stream");
      } else {
        ASSERT_EQ(expected.status, 5) << expected.err;
        ASSERT_EQ(got.status, 422u) << got.body;
        EXPECT_EQ(json::parse(got.body)["code"], 5);
      }
      // Checked after each answer while the client is still in use: a request's files must go with
      // the request, not with the connection.
      expect_no_request_files();
    }
  }
  // The client is closed before the connection folders are looked for, since an open connection
  // may still have one.
  client.close();
  expect_no_connection_folders();
}

TEST_F(ServiceApiTest, TheJsonAnswerCarriesTheBytesAndTheListOfUntranslatedTokens) {
  start();
  // The sample brings tokens that are not translated, and the random text puts ordinary content
  // after them, so the document and the list both have something to compare.
  const std::string document = sample("unknown-tokens") + random_document(7, 3000);
  write("doc.int", document);
  const int status = run({"convert", "doc.int", "--list-file", "doc.lst"}).status;
  ASSERT_TRUE(status == 0 || status == 12) << status;
  // The program's run above is given no version text, so the comparison of the bytes also requires
  // that version-text=v2 change nothing in the document.
  const HttpAnswer got = ask(port, "POST", "/convert?list=1&version-text=v2", document,
                             {{"Accept", "application/json"}});
  ASSERT_EQ(got.status, 200u) << got.body;
  EXPECT_EQ(got.header("content-type"), "application/json");
  const json answer = json::parse(got.body);
  EXPECT_EQ(answer["result"], status);
  // The document travels in JSON as base64, because its bytes need not be valid UTF-8; it is
  // decoded before it is compared with the file the program wrote.
  EXPECT_TRUE(same_bytes(from_base64(answer["dif"]), read("doc.dif")));
  const std::vector<std::string> listed = list_entries(read("doc.lst"));
  // Without this check two empty lists would compare equal and the test would prove nothing.
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(answer["untranslated"].get<std::vector<std::string>>(), listed);
  const HttpAnswer plain =
      ask(port, "POST", "/convert", document, {{"Accept", "application/json"}});
  EXPECT_FALSE(json::parse(plain.body).contains("untranslated")) << "listed only when asked";
  expect_no_request_files();
}

TEST_F(ServiceApiTest, TheNotationIsEncodedFirstOnEveryPath) {
  start();
  const std::string notation = read_text(std::string(JQR_SOURCE_DIR) + "/examples/letter.jqn");
  const Headers as_notation{{"Content-Type", "text/x-jqr18t-notation"}};
  const std::string letter = sample("letter");
  const HttpAnswer converted = ask(port, "POST", "/convert", notation, as_notation);
  ASSERT_EQ(converted.status, 200u) << converted.body;
  // The reference is the conversion of the ready-made letter, so the notation has to encode to a
  // document that converts to the very same bytes.
  EXPECT_TRUE(same_bytes(converted.body, convert_with_program(letter).out));
  const HttpAnswer shown = ask(port, "POST", "/show", notation, as_notation);
  EXPECT_EQ(shown.body, run({"show", "letter.int"}).out);
  // A request's body has no file name, so the program's run for the HTML is made on a file called
  // "document". Keep this name: a run under another name need not give the same page.
  write("document", letter);
  EXPECT_EQ(ask(port, "POST", "/preview", notation, as_notation).body,
            run({"show", "--html", "document"}).out);
  // Only the start of the PDF is looked at here; the test below compares whole PDFs with the
  // program's.
  EXPECT_TRUE(ask(port, "POST", "/pdf", notation, as_notation).body.starts_with("%PDF-"));
  // The quote is never closed, so encoding fails before there is a document to convert. The
  // problem then gives a line and a column in the notation.
  const HttpAnswer broken = ask(port, "POST", "/convert", "\"open quote", as_notation);
  ASSERT_EQ(broken.status, 422u);
  const json problem = json::parse(broken.body);
  EXPECT_EQ(problem["type"], "urn:jqr18t:problem:notation");
  EXPECT_EQ(problem["line"], 1);
  EXPECT_TRUE(problem.contains("column"));
  expect_no_request_files();
}

TEST_F(ServiceApiTest, ShowAndPreviewAnswerAsTheProgramShows) {
  start();
  const std::string letter = sample("letter");
  // This run also writes letter.dif, which the second round of the loop reads.
  ASSERT_EQ(run({"convert", "letter.int"}).status, 0);
  for (const char* file : {"letter.int", "letter.dif"}) {
    SCOPED_TRACE(file);
    const std::string bytes = read(file);
    const HttpAnswer shown = ask(port, "POST", "/show", bytes);
    EXPECT_EQ(shown.body, run({"show", file}).out);
    EXPECT_EQ(shown.header("content-type"), "text/plain; charset=utf-8");
    // Rewritten in each round, so that the HTML and PDF runs of the program see the same bytes as
    // the request. After the loop it holds letter.dif.
    write("document", bytes);
    const HttpAnswer previewed = ask(port, "POST", "/preview", bytes);
    ASSERT_EQ(previewed.status, 200u) << previewed.body;
    EXPECT_EQ(previewed.body, run({"show", "--html", "document"}).out);
    EXPECT_EQ(previewed.header("content-type"), "text/html; charset=utf-8");
    const HttpAnswer printed = ask(port, "POST", "/pdf", bytes);
    ASSERT_EQ(printed.status, 200u) << printed.body;
    EXPECT_EQ(printed.header("content-type"), "application/pdf");
    ASSERT_TRUE(printed.body.starts_with("%PDF-"));
    // The two PDFs are made at different moments, so the creation date is taken out of both; the
    // rest must agree byte for byte.
    EXPECT_TRUE(same_bytes(undated(printed.body), undated(run({"show", "--pdf", "document"}).out)))
        << "the program's PDF but for the moment it was made";
  }
  const HttpAnswer as_dif = ask(port, "POST", "/show?view=dif", letter);
  EXPECT_EQ(as_dif.body, run({"show", "--dif", "letter.int"}).out);
  const HttpAnswer marked = ask(port, "POST", "/preview?marks=1", letter);
  // The loop left the converted letter in this file. The runs from here on need the intermediate
  // one again, as the requests send it.
  write("document", letter);
  EXPECT_EQ(marked.body, run({"show", "--html", "--marks", "document"}).out);
  // The paper is named in the query for the service and as an option for the program; both the PDF
  // and the preview must follow it.
  for (const char* paper : {"a4", "letter"}) {
    SCOPED_TRACE(paper);
    const std::string query = std::string("?paper=") + paper;
    const HttpAnswer printed = ask(port, "POST", "/pdf" + query, letter);
    ASSERT_EQ(printed.status, 200u) << printed.body;
    EXPECT_TRUE(same_bytes(undated(printed.body),
                           undated(run({"show", "--pdf", "--paper", paper, "document"}).out)));
    EXPECT_EQ(ask(port, "POST", "/preview" + query, letter).body,
              run({"show", "--html", "--paper", paper, "document"}).out);
  }
  expect_no_request_files();
}

// Every worker prints with faces of its own thread, all at once.
TEST_F(ServiceApiTest, PrintsOnEveryWorkerAtOnce) {
  // Eight clients for four workers keep jobs waiting, so the workers print side by side rather
  // than in turn.
  start({"-j", "4"});
  const std::string letter = sample("letter");
  write("document", letter);
  const std::string expected = undated(run({"show", "--pdf", "document"}).out);
  ASSERT_TRUE(expected.starts_with("%PDF-"));
  std::vector<std::thread> clients;
  // The threads only count the answers that match; the one check comes after the joins. Eight
  // clients with three requests each make 24, and an answer that failed or differed leaves the sum
  // short.
  std::atomic<int> same{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      HttpClient client(port);
      for (int n = 0; n < 3; ++n)
        same += undated(client.send("POST", "/pdf", letter).body) == expected;
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(same, 24);
}

// Every answer says what it is and lets a browser run nothing but the page's own script.
TEST_F(ServiceApiTest, EveryAnswerCarriesNosniffAndAPolicyThatRunsNothing) {
  start();
  const std::string letter = sample("letter");
  struct Case {
    std::string method, target, body;
  };
  // The cases mix answers of 200, 422 and 404 and both methods, because the headers must not
  // depend on how a request ends. In "\x1bX" the X is no hexadecimal digit, so the string is two
  // bytes: the escape character and an X.
  const std::vector<Case> cases{{"POST", "/preview", letter}, {"POST", "/show", letter},
                                {"POST", "/convert", letter}, {"POST", "/convert", "\x1bX"},
                                {"GET", "/healthz", ""},      {"GET", "/metrics", ""},
                                {"GET", "/missing", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpAnswer got = ask(port, c.method, c.target, c.body);
    EXPECT_EQ(got.header("x-content-type-options"), "nosniff");
    const std::string policy = got.header("content-security-policy");
    EXPECT_TRUE(policy.starts_with("default-src 'none';")) << policy;
    EXPECT_EQ(policy.find("script-src"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("connect-src"), std::string::npos) << policy;
    // A sandbox without allowances makes the browser run no script in the answer, even when it is
    // opened by itself.
    EXPECT_NE(policy.find("sandbox"), std::string::npos) << policy;
  }
  // The page at / is the one answer here that may run a script, so its policy is checked apart
  // from the others.
  const HttpAnswer page = ask(port, "GET", "/");
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
  const std::string policy = page.header("content-security-policy");
  // The match keeps iterators into policy, so that string must live, unchanged, as long as nonce
  // is read.
  std::smatch nonce;
  ASSERT_TRUE(std::regex_search(policy, nonce, std::regex("script-src 'nonce-([^']+)'"))) << policy;
  // The browser runs the script only when the nonce in its tag equals the one in the header. Both
  // have to come from the same answer.
  EXPECT_NE(page.body.find("<script nonce=\"" + nonce[1].str() + "\">"), std::string::npos);
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << "fetches go nowhere else";
  EXPECT_EQ(policy.find("img-src"), std::string::npos) << "no image, from anywhere";
  EXPECT_NE(page.body.find("<iframe id=\"preview\" sandbox"), std::string::npos)
      << "the preview shows in a frame where nothing runs";
  EXPECT_EQ(page.body.find("http://"), std::string::npos) << "nothing fetched from elsewhere";
  EXPECT_EQ(page.body.find("https://"), std::string::npos);
  const HttpAnswer again = ask(port, "GET", "/");
  EXPECT_NE(again.header("content-security-policy"), policy) << "a fresh nonce for every page";
}

struct StatusCase {
  std::string name;
  std::string method;
  std::string target;
  std::string body;
  Headers headers;
  unsigned status;
  std::string detail_part;  // found in the problem's detail
};

TEST_F(ServiceApiTest, EachStatusFromARequestThatCausesIt) {
  // The limit of 4096 bytes lets the letter through and stops the body of 5000 in the case "too
  // large".
  start({"-j", "2", "--max-bytes", "4K"});
  const std::string letter = sample("letter");
  const Headers json_accept{{"Accept", "application/json"}};
  // The same header stands here twice on purpose, so Headers has to keep repeated names and not
  // merge them.
  const Headers two_types{{"Content-Type", "application/octet-stream"},
                          {"Content-Type", "image/png"}};
  const Headers notation{{"Content-Type", "text/x-jqr18t-notation"}};
  // Each request has one thing wrong, so the status and the detail point to that alone. Some sit
  // just past an edge: "12345678" is one character longer than the 7 allowed, "%3" lacks its
  // second digit, and mark=1 given twice is refused although both values agree. The value of
  // option decodes to "/PE=/etc/x", and the parameter itself is unknown.
  const std::vector<StatusCase> cases{
      {"unknown parameter", "POST", "/convert?colour=1", letter, {}, 400, "unknown parameter"},
      {"a flag's value", "POST", "/convert?mark=yes", letter, {}, 400, "takes 0 or 1"},
      {"twice", "POST", "/convert?mark=1&mark=1", letter, {}, 400, "twice"},
      {"one option", "POST", "/convert?mark=1&list=1", letter, json_accept, 400, "exclude"},
      {"list without JSON", "POST", "/convert?list=1", letter, {}, 400, "application/json"},
      {"long version text", "POST", "/convert?version-text=12345678", letter, {}, 400, "7"},
      {"option text", "POST", "/convert?option=%2FPE%3D%2Fetc%2Fx", letter, {}, 400, "unknown"},
      {"a view", "POST", "/show?view=text", letter, {}, 400, "intermediate or dif"},
      {"marks on show", "POST", "/show?marks=1", letter, {}, 400, "unknown"},
      {"a paper", "POST", "/pdf?paper=a3", letter, {}, 400, "document, a4, letter or legal"},
      {"the server's paper", "POST", "/pdf?paper=system", letter, {}, 400, "a4"},
      {"no such path", "GET", "/convert/x", "", {}, 404, "nothing"},
      {"GET a conversion", "GET", "/convert", "", {}, 405, "POST"},
      {"a parameter on a GET path", "GET", "/healthz?verbose=1", "", {}, 400, "no parameters"},
      {"POST the health", "POST", "/healthz", "x", {}, 405, "GET"},
      {"too large", "POST", "/convert", std::string(5000, 'a'), {}, 413, "4 KiB"},
      {"refused", "POST", "/convert", "text" + std::string(1, ESC) + "X", {}, 422, "ESC"},
      {"refused preview", "POST", "/preview", std::string(1, ESC) + "X", {}, 422, "ESC"},
      {"a NUL in a parameter", "POST", "/convert?version-text=%00", letter, {}, 400, "NUL"},
      {"a cut escape in a parameter", "POST", "/convert?mark=%3", letter, {}, 400, "hexadecimal"},
      {"no escape in a parameter", "POST", "/convert?mark=%zz", letter, {}, 400, "hexadecimal"},
      {"an encoded NUL in the path", "POST", "/convert%00", letter, {}, 400, "NUL"},
      {"no escape in the path", "GET", "/%zz", "", {}, 400, "hexadecimal"},
      {"two Content-Types", "POST", "/convert", letter, two_types, 400, "one Content-Type"},
      {"notation that does not parse", "POST", "/convert", "\"never closed", notation, 422, "line"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer got = ask(port, c.method, c.target, c.body, c.headers);
    ASSERT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.header("content-type"), "application/problem+json");
    const json problem = json::parse(got.body);
    EXPECT_EQ(problem["status"], c.status);
    // The title has to repeat the reason phrase, so the status line and the document cannot tell
    // different stories.
    EXPECT_EQ(problem["title"], got.reason) << "the status line's phrase";
    EXPECT_NE(problem["detail"].get<std::string>().find(c.detail_part), std::string::npos)
        << problem["detail"];
    expect_no_request_files();
  }
  // An answer of 405 must name the methods that the path does take; a path for GET names HEAD with
  // it.
  EXPECT_EQ(ask(port, "GET", "/convert").header("allow"), "POST");
  EXPECT_EQ(ask(port, "POST", "/metrics").header("allow"), "GET, HEAD");
}

// A HEAD is answered as a GET would be, with no body whatever the status: the next request on
// the connection is read where the head ends.
TEST_F(ServiceApiTest, AHeadAnswerHasNoBody) {
  start();
  for (const auto& [target, status] : {std::pair{"/healthz", 200u},
                                       {"/nowhere", 404u},
                                       {"/convert", 405u},
                                       {"/metrics?x=1", 400u},
                                       {"/%zz", 400u}}) {
    SCOPED_TRACE(target);
    // A raw connection shows the bytes as they come; a client that knows HTTP would skip or
    // misread a body sent after a HEAD.
    RawConnection c(port);
    // Both requests go out in one write. The second asks for the connection to be closed, so the
    // received text ends after its answer.
    ASSERT_TRUE(c.send("HEAD " + std::string(target) +
                       " HTTP/1.1\r\nHost: x\r\n\r\n"
                       "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string received = c.receive_all(5);
    EXPECT_TRUE(received.starts_with("HTTP/1.1 " + std::to_string(status) + " ")) << received;
    const size_t end = received.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << received;
    // The four bytes skipped are the blank line that ends the head. The answer to the GET must
    // start right there; the smallest body would push it along.
    EXPECT_TRUE(received.substr(end + 4).starts_with("HTTP/1.1 200 OK\r\n"))
        << "a body came after the head:\n"
        << received;
  }
}

TEST_F(ServiceApiTest, ARefusedDocumentNamesTheResultCode) {
  start();
  // A and B are bytes 0 and 1, which puts the ESC at 2. The code 5 is the status the program
  // itself ends with for such a document.
  const HttpAnswer got = ask(port, "POST", "/convert", "AB" + std::string(1, ESC) + "Xcd");
  ASSERT_EQ(got.status, 422u);
  const json problem = json::parse(got.body);
  EXPECT_EQ(problem["type"], "urn:jqr18t:problem:malformed-escape");
  EXPECT_EQ(problem["code"], 5);
  EXPECT_EQ(problem["offset"], 2) << "the ESC, counted from 0";
  EXPECT_NE(problem["detail"].get<std::string>().find("byte 2 (0x2)"), std::string::npos)
      << problem["detail"];
  // A random document in front moves the faulty ESC far from the start. Its offset is not written
  // down here: the service's number is looked for in the program's message.
  const std::string later = random_document(3, 5000) + std::string(1, ESC) + "Q";
  write("later.int", later);
  const ProgramRun program = run({"convert", "later.int"});
  ASSERT_EQ(program.status, 5);
  // Asked through /preview, so that a path other than /convert is shown to report the same code
  // and place.
  const json located = json::parse(ask(port, "POST", "/preview", later).body);
  EXPECT_EQ(located["code"], 5);
  EXPECT_NE(
      program.err.find("the ESC at byte " + std::to_string(located["offset"].get<uint64_t>())),
      std::string::npos)
      << "the program names the same place: " << program.err;
}

// A body larger than the limit is refused from its Content-Length, before it is sent when the
// client waits for 100 Continue, and part way through when it comes in chunks.
TEST_F(ServiceApiTest, ALargeBodyIsRefusedBeforeItIsRead) {
  start({"--max-bytes", "64K"});
  // Only the head is sent, announcing 100000 bytes against a limit of 65536. The refusal has to
  // come without a byte of the body.
  RawConnection waiting(port);
  ASSERT_TRUE(
      waiting.send("POST /convert HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n"
                   "Expect: 100-continue\r\n\r\n"));
  const std::string refusal = waiting.receive_all(10);
  EXPECT_TRUE(refusal.starts_with("HTTP/1.1 413 ")) << refusal;
  // The counterpart: a body within the limit gets 100 Continue first and is converted once it
  // arrives.
  RawConnection accepted(port);
  ASSERT_TRUE(
      accepted.send("POST /convert HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                    "Expect: 100-continue\r\n\r\n"));
  // The service now waits for the two bytes and sends nothing more, so a short wait is enough to
  // collect the interim answer.
  EXPECT_TRUE(accepted.receive_all(0.5).starts_with("HTTP/1.1 100 Continue\r\n"));
  accepted.send("AB");
  EXPECT_NE(accepted.receive_all(1).find("HTTP/1.1 200 OK"), std::string::npos);
  RawConnection chunked(port);
  std::string chunks = "POST /convert HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 1000 is 4096 bytes. Sixteen chunks reach the limit of 65536
  // exactly and the seventeenth passes it. The closing chunk of size 0 is never sent, so the
  // refusal cannot depend on having seen the end.
  for (int i = 0; i < 20; ++i) chunks += "1000\r\n" + std::string(4096, 'a') + "\r\n";
  chunked.send(chunks);
  EXPECT_TRUE(chunked.receive_all(10).starts_with("HTTP/1.1 413 ")) << "past 64 KiB";
  expect_no_request_files();
}

TEST_F(ServiceApiTest, AHeadPastItsLimitIsRefused) {
  start();
  RawConnection c(port);
  // The filler alone is longer than the 16384 bytes a head may have, whatever the other lines add.
  c.send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(20000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(c.receive_all(10).starts_with("HTTP/1.1 431 ")) << "past 16 KiB";
  EXPECT_EQ(ask(port, "GET", "/healthz").status, 200u);
}

// One worker and room for one waiting job: a third request while the first converts and the
// second waits is refused at once, and told when to come back.
TEST_F(ServiceApiTest, AFullQueueAnswers503WithRetryAfter) {
  // The limit on bodies is raised so that the slow document is not refused for its size.
  start({"-j", "1", "--queue", "1", "--max-bytes", "1G"});
  const std::string slow = slow_document(24 << 20);
  const std::string letter = sample("letter");
  // Polls until the figure reaches 1. It gives up after 2000 rounds without failing the test; the
  // checks at the end would then show that the queue was not full.
  auto wait_for = [&](const std::string& series) {
    for (int i = 0; i < 2000 && metric(ask(port, "GET", "/metrics").body, series) < 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  HttpAnswer first, second;
  std::thread a([&] { first = ask(port, "POST", "/convert", slow); });
  // The order matters: the worker has to be busy before the second request is sent, and the second
  // has to be waiting before the third. Otherwise the third could find a free place.
  wait_for("jqr18t_workers_busy");
  std::thread b([&] { second = ask(port, "POST", "/convert", letter); });
  wait_for("jqr18t_queue_length");
  const HttpAnswer third = ask(port, "POST", "/convert", letter);
  // Refused as soon as its head is read: no 100 Continue, and no body waited for.
  RawConnection waiting(port);
  waiting.send(
      "POST /convert HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n"
      "Expect: 100-continue\r\n\r\n");
  // Read before the first thread is joined, while the slow conversion should still keep the queue
  // full.
  const std::string refusal = waiting.receive_all(5);
  // The threads write into first and second, so those are read only after the joins. No ASSERT
  // stands between the start of the threads and here: it would leave the test with a thread still
  // joinable, and destroying that ends the program.
  a.join();
  EXPECT_TRUE(refusal.starts_with("HTTP/1.1 503 ")) << refusal.substr(0, 200);
  b.join();
  EXPECT_EQ(third.status, 503u) << third.body;
  EXPECT_EQ(third.header("retry-after"), "1");
  EXPECT_EQ(json::parse(third.body)["status"], 503);
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(second.status, 200u);
  expect_no_request_files();
}

// A disk that takes no more: the body that does not fit is refused with 507; so is an output
// or an answer that does not fit, on every path (a conversion that ends as aborted by a failed
// write, 13, says so); nothing is left.
TEST_F(ServiceApiTest, AFullDiskFailsTheRequestAndLeavesNothing) {
  // The second argument sets the room the service has for what it writes, 65536 bytes; the body of
  // 102400 below is already too much.
  start({"-j", "1"}, 64 << 10);
  const HttpAnswer no_room = ask(port, "POST", "/convert", std::string(100 << 10, 'a'));
  EXPECT_EQ(no_room.status, 507u) << no_room.body;
  // Each body fits; its Navy DIF document, with the frame around it, does not, nor does what
  // /show writes of it, five times as large.
  const std::string frame_too_many = std::string((64 << 10) - 4, 'a');
  // 20480 bytes fit easily, but five times as many are 102400 and do not.
  const std::string shown_larger = std::string(20 << 10, '\x80');
  for (const auto& [path, body] : {std::pair{"/convert", frame_too_many},
                                   {"/show", shown_larger},
                                   {"/preview", frame_too_many},
                                   {"/pdf", frame_too_many}}) {
    SCOPED_TRACE(path);
    const HttpAnswer cut = ask(port, "POST", path, body);
    ASSERT_EQ(cut.status, 507u) << cut.body;
    EXPECT_EQ(cut.reason, "Insufficient Storage");
    const json problem = json::parse(cut.body);
    EXPECT_EQ(problem["title"], "Insufficient Storage");
    // The code is there only when the problem gives a conversion result, so its absence is no
    // failure; when present it must be 13.
    if (problem.contains("code")) {
      EXPECT_EQ(problem["code"], 13) << "aborted by a failed write";
    }
  }
  expect_no_request_files();
  EXPECT_EQ(ask(port, "POST", "/convert", "AB").status, 200u) << "and it goes on";
}

// A conversion past the time limit is stopped at once and answered with 504; the job waiting
// behind it gets the worker then (or, were its own time to run out first, a 504 of its own),
// and the worker goes on converting correctly afterwards.
TEST_F(ServiceApiTest, AConversionPastTheTimeLimitIsCancelledWith504) {
  // The time limit is 0.3 seconds, and 48 MiB of the slow document have to take longer than that
  // for the test to mean anything.
  start({"-j", "1", "--timeout", "0.3", "--max-bytes", "1G"});
  const std::string slow = slow_document(48 << 20);
  const std::string letter = sample("letter");
  HttpAnswer cancelled, waited;
  std::thread a([&] { cancelled = ask(port, "POST", "/convert", slow); });
  // Waits until the one worker has the slow document, so that the request sent next has to queue
  // behind it. Metrics are answered although the worker is busy.
  for (int i = 0; i < 2000 && metric(ask(port, "GET", "/metrics").body, "jqr18t_workers_busy") < 1;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto sent = std::chrono::steady_clock::now();
  // Sent from this thread, so the time between the two clock readings is what this one request had
  // to wait.
  waited = ask(port, "POST", "/convert", letter);
  const auto answered = std::chrono::steady_clock::now();
  a.join();
  EXPECT_EQ(cancelled.status, 504u) << cancelled.body;
  EXPECT_EQ(json::parse(cancelled.body)["type"], "urn:jqr18t:problem:timeout");
  EXPECT_EQ(json::parse(cancelled.body)["title"], cancelled.reason) << "the status line's phrase";
  // Its own limit can run out while it waits, so both ends are right. When it was converted, the
  // bytes are compared as well, since the same worker has just dropped a conversion half way.
  ASSERT_TRUE(waited.status == 200 || waited.status == 504) << waited.status << waited.body;
  if (waited.status == 200) {
    EXPECT_TRUE(same_bytes(waited.body, convert_with_program(letter).out));
  }
  EXPECT_LT(answered - sent, std::chrono::seconds(5)) << "not held behind the slow one";
  const HttpAnswer after = ask(port, "POST", "/convert", letter);
  ASSERT_EQ(after.status, 200u) << after.body;
  EXPECT_TRUE(same_bytes(after.body, convert_with_program(letter).out));
  const std::string metrics = ask(port, "GET", "/metrics").body;
  // The counter tells whether the second request also ran out of time: 2 if it did, 1 if only the
  // slow one was cancelled.
  EXPECT_EQ(
      metric(metrics,
             "jqr18t_http_requests_total{path=\"/convert\",status=\"504\",outcome=\"answered\"}"),
      waited.status == 504 ? 2 : 1);
  expect_no_request_files();
}

TEST_F(ServiceApiTest, HealthAndMetricsCountWhatHappened) {
  start();
  const std::string letter = sample("letter");
  EXPECT_EQ(ask(port, "GET", "/healthz").body, "ok\n");
  // From here the requests go through one client, one after another, so the figures read at the
  // end are settled and can be compared exactly.
  HttpClient client(port);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client.send("POST", "/convert", letter).status, 200u);
  ASSERT_EQ(client.send("POST", "/convert", "\x1bX").status, 422u);
  ASSERT_EQ(client.send("GET", "/nowhere").status, 404u);
  ASSERT_EQ(client.send("HEAD", "/healthz").status, 200u);
  const HttpAnswer got = client.send("GET", "/metrics");
  EXPECT_EQ(got.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& m = got.body;
  EXPECT_EQ(
      metric(m,
             "jqr18t_http_requests_total{path=\"/convert\",status=\"200\",outcome=\"answered\"}"),
      3);
  EXPECT_EQ(
      metric(m,
             "jqr18t_http_requests_total{path=\"/convert\",status=\"422\",outcome=\"answered\"}"),
      1);
  EXPECT_EQ(
      metric(m, "jqr18t_http_requests_total{path=\"other\",status=\"404\",outcome=\"answered\"}"),
      1);
  // Two: the GET at the start and the HEAD, which is counted under the same path and status.
  EXPECT_EQ(
      metric(m,
             "jqr18t_http_requests_total{path=\"/healthz\",status=\"200\",outcome=\"answered\"}"),
      2);
  EXPECT_EQ(metric(m, "jqr18t_conversions_total{result=\"0\"}"), 3);
  EXPECT_EQ(metric(m, "jqr18t_conversions_total{result=\"5\"}"), 1);
  // Three letters and the two bytes of "\x1bX"; the requests without a body add nothing.
  EXPECT_EQ(metric(m, "jqr18t_http_request_bytes_total"), 3.0 * letter.size() + 2);
  const double dif_size = static_cast<double>(convert_with_program(letter).out.size());
  // Only a lower bound, because the other answers have bodies that count too.
  EXPECT_GE(metric(m, "jqr18t_http_response_bytes_total"), 3 * dif_size);
  // One GET of /healthz, three letters, the refused document, the unknown path and the HEAD make
  // seven. The request that reads the figures is not finished yet, so it shows only as the one in
  // flight.
  EXPECT_EQ(metric(m, "jqr18t_http_request_duration_seconds_count"), 7);
  EXPECT_EQ(metric(m, "jqr18t_http_request_duration_seconds_bucket{le=\"+Inf\"}"), 7);
  EXPECT_EQ(metric(m, "jqr18t_http_requests_in_flight"), 1) << "this one";
  EXPECT_NE(m.find("# TYPE jqr18t_http_request_duration_seconds histogram"), std::string::npos);
}

// The figures of the process, under their usual names.
TEST_F(ServiceApiTest, MetricsCarryTheProcessFigures) {
  // Taken before the start, so the start time reported can be compared with it; five seconds leave
  // room for a slow start.
  const auto before = std::chrono::system_clock::now();
  start();
  const std::string m = ask(port, "GET", "/metrics").body;
  const double resident = metric(m, "process_resident_memory_bytes");
  // The two readings are made at different moments, so they may differ by up to 4096 KiB. A value
  // given in the wrong unit would be far outside that.
  EXPECT_NEAR(resident / 1024, static_cast<double>(server->resident_kib()), 4096)
      << "bytes, as VmRSS says in KiB";
  EXPECT_GE(metric(m, "process_open_fds"), 4) << "the standard streams and the listener";
  // A child process inherits its limits, so the hard limit read in this process is the one the
  // service could raise its soft limit to.
  EXPECT_EQ(metric(m, "process_max_fds"), static_cast<double>([] {
              rlimit l{};
              ::getrlimit(RLIMIT_NOFILE, &l);
              return l.rlim_max;
            }()))
      << "the soft limit raised to the hard one";
  const double started = metric(m, "process_start_time_seconds");
  const double now_seconds = std::chrono::duration<double>(before.time_since_epoch()).count();
  EXPECT_NEAR(started, now_seconds, 5);
  EXPECT_GE(metric(m, "process_cpu_seconds_total"), 0);
  EXPECT_NE(m.find("# TYPE process_cpu_seconds_total counter"), std::string::npos);
}

// Takes the JSON lines out of a text that may also hold the service's plain messages, as standard
// error does. A line that starts with a brace but does not parse throws and so fails the test.
std::vector<json> log_lines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("{")) lines.push_back(json::parse(line));
  }
  return lines;
}

// One line a request, with the id its answer and its problem document carry: the client's
// when it is one, a new one otherwise.
TEST_F(ServiceApiTest, EachRequestIsLoggedUnderTheIdItsAnswerCarries) {
  start({"-j", "2", "--access-log", at("access.log")});
  const std::string letter = sample("letter");
  const HttpAnswer given =
      ask(port, "POST", "/convert?mark=1", letter, {{"X-Request-Id", "order-42"}});
  ASSERT_EQ(given.status, 200u);
  EXPECT_EQ(given.header("x-request-id"), "order-42");
  // The space makes this id unacceptable, so the service has to make its own: 32 hexadecimal
  // digits, the same in the header and in the problem document.
  const HttpAnswer refused = ask(port, "POST", "/convert", "AB\x1bX", {{"X-Request-Id", "bad id"}});
  ASSERT_EQ(refused.status, 422u);
  const std::string made = refused.header("x-request-id");
  EXPECT_TRUE(std::regex_match(made, std::regex("[0-9a-f]{32}"))) << made;
  EXPECT_EQ(json::parse(refused.body)["request_id"], made);
  const HttpAnswer too_long =
      ask(port, "GET", "/healthz", "", {{"X-Request-Id", std::string(129, 'a')}});
  EXPECT_EQ(too_long.header("x-request-id").size(), 32u) << "longer than 128: a new one";
  RawConnection smuggler(port);
  // A transfer coding of gzip is refused with 501 while the request is still being framed. The id
  // has to be taken from the head all the same, for the answer and for the log.
  smuggler.send(
      "POST /convert HTTP/1.1\r\nHost: x\r\nX-Request-Id: te-1\r\n"
      "Transfer-Encoding: gzip\r\n\r\n");
  smuggler.stop_sending();
  const std::string framing = smuggler.receive_all(5);
  EXPECT_NE(framing.find("\r\nX-Request-Id: te-1\r\n"), std::string::npos) << framing;
  EXPECT_NE(framing.find("\"request_id\":\"te-1\""), std::string::npos) << framing;
  RawConnection gone(port);
  // Three of the 100 bytes announced are sent and then the connection is closed. The log must show
  // 499 and a bytes_in of 3, what came and not what was promised.
  gone.send(
      "POST /show HTTP/1.1\r\nHost: x\r\nX-Request-Id: gone-1\r\nContent-Length: 100\r\n"
      "\r\nABC");
  gone.close();
  settle();
  // The log is read only after the process has ended, when no more lines can be on their way.
  EXPECT_EQ(server->stop(SIGTERM), 0);
  server.reset();
  std::map<std::string, json> by_id;
  // Indexed by id, so a second line with the same id would replace the first; the ids in this test
  // are all different. Looking up a missing id with [] would add a null entry, which is why
  // contains is asked first.
  for (const json& line : log_lines(read("access.log"))) by_id[line["id"]] = line;
  ASSERT_TRUE(by_id.contains("order-42")) << read("access.log");
  const json& converted = by_id["order-42"];
  EXPECT_EQ(converted["method"], "POST");
  EXPECT_EQ(converted["path"], "/convert");
  EXPECT_EQ(converted["status"], 200);
  EXPECT_EQ(converted["bytes_in"], letter.size());
  // The figure counts the body alone, not the head of the answer.
  EXPECT_EQ(converted["bytes_out"], given.body.size());
  EXPECT_EQ(converted["result"], 0);
  EXPECT_GE(converted["seconds"].get<double>(), 0);
  EXPECT_TRUE(converted["peer"].get<std::string>().starts_with("127.0.0.1:")) << converted;
  EXPECT_TRUE(std::regex_match(converted["time"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z")))
      << converted["time"];
  ASSERT_TRUE(by_id.contains(made));
  EXPECT_EQ(by_id[made]["status"], 422);
  EXPECT_EQ(by_id[made]["result"], 5);
  ASSERT_TRUE(by_id.contains("te-1"));
  EXPECT_EQ(by_id["te-1"]["status"], 501);
  // No conversion was run for this request, so the result is null and not 0, which would mean
  // success.
  EXPECT_TRUE(by_id["te-1"]["result"].is_null());
  ASSERT_TRUE(by_id.contains("gone-1")) << "a client that went mid-body";
  EXPECT_EQ(by_id["gone-1"]["status"], 499);
  EXPECT_EQ(by_id["gone-1"]["bytes_in"], 3);
}

TEST_F(ServiceApiTest, TheAccessLogGoesToStandardErrorOrNowhere) {
  // The word is tried in both cases to show that "OFF" is not taken for the name of a file.
  for (const std::string where : {"-", "off", "OFF"}) {
    SCOPED_TRACE(where);
    const bool off = where != "-";
    start({"--access-log", where});
    ASSERT_EQ(ask(port, "GET", "/healthz", "", {{"X-Request-Id", "seen"}}).status, 200u);
    EXPECT_EQ(server->stop(SIGTERM), 0);
    // Read after the stop, when the service has written its last line, and before reset() gives up
    // the process object that holds the text.
    const std::vector<json> lines = log_lines(server->err());
    server.reset();
    if (off) {
      EXPECT_TRUE(lines.empty());
      EXPECT_FALSE(std::filesystem::exists(where)) << "no file of that name";
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["id"], "seen");
    }
  }
  // The folder does not exist, so the log cannot be opened. The service must refuse to start with
  // 71 and say why.
  const ProgramRun nowhere = run({"serve", "--access-log", at("no/such/folder/log")});
  EXPECT_EQ(nowhere.status, 71) << nowhere.err;
  EXPECT_NE(nowhere.err.find("access log"), std::string::npos) << nowhere.err;
  // A FIFO that no one reads does not hold up the start.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  // A plain open of a FIFO for writing waits until someone opens it for reading. The run has to
  // end with 71 instead of hanging there.
  const ProgramRun unread = run({"serve", "--access-log", at("fifo")});
  EXPECT_EQ(unread.status, 71) << unread.err;
}

// SIGHUP opens the access log again by its name, as after the file was rotated: the lines
// before it stay in the rotated file, those after it go to the new one, and the service goes on.
TEST_F(ServiceApiTest, SighupOpensTheAccessLogAgain) {
  start({"-j", "1", "--access-log", at("access.log")});
  ASSERT_EQ(ask(port, "GET", "/healthz", "", {{"X-Request-Id", "before"}}).status, 200u);
  // The first line has to be in the file before it is renamed and the signal sent. A line written
  // only after the log was opened again would land in the new file.
  for (int i = 0; i < 500 && std::filesystem::file_size(at("access.log")) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Renaming does not touch the file the service holds open: it goes on writing to access.log.1
  // until the signal makes it open the name again.
  std::filesystem::rename(at("access.log"), at("access.log.1"));
  ASSERT_EQ(::kill(server->pid(), SIGHUP), 0);
  // The signal is handled at some later moment, so the test polls for the new file, for a second
  // or a little more at most.
  for (int i = 0; i < 500 && !std::filesystem::exists(at("access.log")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The new file is made a moment before it takes the old one's place.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(ask(port, "GET", "/healthz", "", {{"X-Request-Id", "after"}}).status, 200u)
      << "still serving";
  EXPECT_EQ(server->stop(SIGTERM), 0) << server->err();
  server.reset();
  // One line in each file shows that the change neither lost a line nor wrote one twice.
  const std::vector<json> rotated = log_lines(read("access.log.1"));
  const std::vector<json> fresh = log_lines(read("access.log"));
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(rotated[0]["id"], "before");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0]["id"], "after");
}

// A log that cannot take a line (a FIFO whose reader does not keep up) costs no request: the
// lines are counted as lost in /metrics, and the first loss is told once on standard error.
TEST_F(ServiceApiTest, LinesTheAccessLogCannotTakeAreCounted) {
  ASSERT_EQ(::mkfifo(at("slow").c_str(), 0600), 0);
  // The reader is opened first, so that the service finds the FIFO ready for writing, and without
  // blocking, since no writer is there yet. It never reads, so the pipe fills up.
  const int reader = ::open(at("slow").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  start({"-j", "1", "--access-log", at("slow")});
  HttpClient client(port);
  constexpr int kRequests = 1000;  // far more lines than a pipe holds
  // Each answer must still be 200: a full log may cost lines but may not hold up or fail a
  // request.
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(client.send("GET", "/healthz").status, 200u);
  const double lost =
      metric(client.send("GET", "/metrics").body, "jqr18t_access_log_lines_lost_total");
  EXPECT_GT(lost, 0);
  EXPECT_LT(lost, kRequests) << "the lines that fitted went";
  const std::string err = server->err();
  const size_t told = err.find("cannot be written");
  ASSERT_NE(told, std::string::npos) << err;
  // The search goes on one character after the first hit; a second hit would mean that the message
  // is repeated.
  EXPECT_EQ(err.find("cannot be written", told + 1), std::string::npos) << "once: " << err;
  ::close(reader);
}

// The log and the metrics tell the same story: a request refused for its framing counts under
// the path it named, and the log gives the problem's slug; the connections open are counted.
TEST_F(ServiceApiTest, TheLogAndTheMetricsAgree) {
  start({"-j", "2", "--max-connections", "50", "--access-log", at("access.log")});
  std::vector<std::unique_ptr<RawConnection>> kept;
  for (int i = 0; i < 3; ++i) {
    // The connections are kept in a vector so that they stay open while the figure is read.
    kept.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(kept.back()->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answer;
    // Reading the answer makes sure that the service has taken the connection before it is
    // counted.
    ASSERT_TRUE(kept.back()->receive_more(answer, 5));
  }
  HttpClient client(port);
  std::string m = client.send("GET", "/metrics").body;
  EXPECT_EQ(metric(m, "jqr18t_http_connections"), 4) << "three kept, and this one";
  EXPECT_EQ(metric(m, "jqr18t_http_connections_max"), 50);
  kept.clear();
  RawConnection smuggler(port);
  smuggler.send(
      "POST /convert HTTP/1.1\r\nHost: x\r\nX-Request-Id: te\r\nTransfer-Encoding: gzip\r\n\r\n");
  smuggler.stop_sending();
  ASSERT_TRUE(smuggler.receive_all(5).starts_with("HTTP/1.1 501 "));
  m = client.send("GET", "/metrics").body;
  // The request was refused with 501 before its body could be read, yet it counts under /convert
  // and not under "other".
  EXPECT_EQ(
      metric(m,
             "jqr18t_http_requests_total{path=\"/convert\",status=\"501\",outcome=\"answered\"}"),
      1)
      << m;
  EXPECT_EQ(server->stop(SIGTERM), 0);
  server.reset();
  std::map<std::string, json> by_id;
  for (const json& line : log_lines(read("access.log"))) by_id[line["id"]] = line;
  ASSERT_TRUE(by_id.contains("te"));
  EXPECT_EQ(by_id["te"]["path"], "/convert");
  EXPECT_EQ(by_id["te"]["status"], 501);
  EXPECT_EQ(by_id["te"]["problem"], "transfer-coding");
  EXPECT_EQ(by_id["te"]["outcome"], "answered");
}

// An answer the client stops taking is logged under its status with what of its body went; the
// client that went is the log's "client-gone".
TEST_F(ServiceApiTest, AnAnswerCutByTheClientIsLoggedWithWhatWent) {
  start({"-j", "1", "--access-log", at("access.log")});
  // 3 MiB that /show turns into about 15 MiB, far more than the client takes before it resets, so
  // the service is still sending at that moment.
  const std::string body(3 << 20, '\x80');
  RawConnection c(port);
  ASSERT_TRUE(c.send("POST /show HTTP/1.1\r\nHost: x\r\nX-Request-Id: partial\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body));
  std::string received;
  // The loop has no body: receive_more does the reading in the condition. It ends at 1 MiB, or
  // when nothing more comes, which the check after it catches.
  while (received.size() < (1u << 20) && c.receive_more(received, 10)) {
  }
  ASSERT_GE(received.size(), 1u << 20);
  c.reset();
  settle();
  EXPECT_EQ(server->stop(SIGTERM), 0);
  server.reset();
  std::map<std::string, json> by_id;
  for (const json& line : log_lines(read("access.log"))) by_id[line["id"]] = line;
  ASSERT_TRUE(by_id.contains("partial")) << read("access.log");
  const json& cut = by_id["partial"];
  EXPECT_EQ(cut["status"], 200);
  EXPECT_EQ(cut["outcome"], "client-gone");
  // What was received includes the head of the answer, while bytes_out counts the body only; the
  // 1000 bytes allow for that head.
  EXPECT_GE(cut["bytes_out"].get<uint64_t>(), (1u << 20) - 1000) << "at least what was read";
  EXPECT_LT(cut["bytes_out"].get<uint64_t>(), 5 * body.size()) << "not the whole answer";
}

// A client that resets its connection before the service takes it from the listening queue is
// logged with its address all the same: the address is the one accept saw.
TEST_F(ServiceApiTest, AClientThatResetsBeforeItIsTakenIsLoggedWithItsAddress) {
  start({"--max-connections", "1", "--access-log", at("access.log")});
  auto holder = std::make_unique<RawConnection>(port);  // holds the one connection's place
  ASSERT_TRUE(holder->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string ignored;
  // Once the answer is here, the holder surely has the only place, and the next connection has to
  // wait in the listening queue.
  ASSERT_TRUE(holder->receive_more(ignored, 10));
  RawConnection gone(port);
  // The send succeeds although the service has not accepted the connection: the kernel completes
  // the handshake and keeps the bytes.
  ASSERT_TRUE(gone.send(
      "POST /convert HTTP/1.1\r\nHost: x\r\nX-Request-Id: gone\r\nContent-Length: 100\r\n\r\nabc"));
  // The reset must come before the holder's place is given up. The service then accepts a
  // connection that is already dead, and asking the socket for its peer at that point would fail.
  gone.reset();
  holder.reset();
  settle();
  EXPECT_EQ(server->stop(SIGTERM), 0);
  server.reset();
  std::map<std::string, json> by_id;
  for (const json& line : log_lines(read("access.log"))) by_id[line["id"]] = line;
  ASSERT_TRUE(by_id.contains("gone")) << read("access.log");
  EXPECT_TRUE(by_id["gone"]["peer"].get<std::string>().starts_with("127.0.0.1:"))
      << by_id["gone"].dump();
}

// A stop whose grace ends before a conversion does cuts it short: the client is told 503 or its
// connection closes, the log says the service stopped it (503), not that the client went (499),
// and the run ends with 13.
TEST_F(ServiceApiTest, AStopThatCutsARequestShortEndsWith13) {
  // The grace of 0.2 seconds is much shorter than the conversion, so the stop has to cut it.
  start({"-j", "1", "--grace", "0.2", "--max-bytes", "1G"});
  const std::string slow = slow_document(48 << 20);
  HttpAnswer cut;
  std::thread a([&] { cut = ask(port, "POST", "/convert", slow, {{"X-Request-Id", "slow"}}); });
  // The signal may only be sent once the worker is converting; a stop before that would find
  // nothing to cut short.
  for (int i = 0; i < 2000 && metric(ask(port, "GET", "/metrics").body, "jqr18t_workers_busy") < 1;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(server->stop(SIGTERM), 13) << server->err();
  a.join();
  // A status of 0 means that no answer was received: the connection closed before one could be
  // sent.
  EXPECT_TRUE(cut.status == 503 || cut.status == 0) << "told, or closed: " << cut.status;
  const std::string err = server->err();
  server.reset();
  EXPECT_NE(err.find("1 were cut short by the stop"), std::string::npos) << err;
  std::map<std::string, json> by_id;
  // No --access-log is given at the start, so the request's line is looked for on standard error,
  // among the messages.
  for (const json& line : log_lines(err)) by_id[line["id"]] = line;
  ASSERT_TRUE(by_id.contains("slow")) << err;
  const json& slow_line = by_id["slow"];
  EXPECT_EQ(slow_line["status"], 503);
  // Answered with the stop's problem when it went before the connection closed.
  EXPECT_TRUE(slow_line["outcome"] == "stopped" || slow_line["problem"] == "stopped") << slow_line;
  // A request that is cut short must not leave its files behind either.
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));
}

// Tells whether the machine has ::1 by binding to it. The port stays 0, so the kernel picks a free
// one and no running service is in the way. When no socket can be made, bind is not called and the
// answer is false.
bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound =
      fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return bound;
}

// :PORT listens on every address of both families, on one socket.
TEST_F(ServiceApiTest, AListenWithoutAHostTakesIpv4AndIpv6) {
  // Port 0 lets the kernel choose; the port it gave is the one the requests below use.
  start({"-j", "1", "--listen", ":0"});
  EXPECT_EQ(ask(port, "GET", "/healthz").status, 200u) << "over IPv4";
  RawConnection v6(port, true);
  // Skipped only when the machine itself has no IPv6 loopback. If it has one and the connection
  // still failed, the check after this fails the test.
  if (!v6.connected() && !has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 on this machine";
  ASSERT_TRUE(v6.send("GET /healthz HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(v6.receive_all(5).starts_with("HTTP/1.1 200 ")) << "over IPv6";
  EXPECT_NE(server->err().find("(every address, IPv6 and IPv4)"), std::string::npos)
      << server->err();
}

// A connection that sends no whole head within --head-timeout is closed, so that idle ones
// cannot hold every connection the service takes: /healthz is answered at once all the same.
TEST_F(ServiceApiTest, IdleConnectionsGoAfterTheHeadTimeout) {
  // The three connections below fill all the places, so the request after them can be answered
  // only when one of them is closed.
  start({"-j", "1", "--max-connections", "3", "--head-timeout", "0.5"});
  RawConnection silent(port);
  // This one stops in the middle of a header line: having sent something must not keep it alive.
  RawConnection halfway(port);
  ASSERT_TRUE(halfway.send("GET /healthz HTTP/1.1\r\nHo"));
  // This one has had its answer and then sends nothing more; waiting for a next head is limited in
  // the same way.
  RawConnection answered(port);
  ASSERT_TRUE(answered.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first;
  ASSERT_TRUE(answered.receive_more(first, 5));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(port, "GET", "/healthz").status, 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3))
      << "held up by idle connections";
  for (RawConnection* c : {&silent, &halfway, &answered}) {
    EXPECT_EQ(c->how_it_ends(3), 0) << "an orderly end";
  }
}

TEST_F(ServiceApiTest, StopsOnSigintAndSigtermWithNothingLeft) {
  // A service is started anew for each signal, so the count in its last message is 1 both times.
  for (const int signal : {SIGINT, SIGTERM}) {
    start();
    ASSERT_EQ(ask(port, "POST", "/convert", "AB").status, 200u);
    EXPECT_EQ(server->stop(signal), 0) << server->err();
    EXPECT_NE(server->err().find("stopped after answering 1 requests"), std::string::npos)
        << server->err();
    server.reset();
    EXPECT_TRUE(std::filesystem::is_empty(tmp()));
  }
}

// SIGTERM: /readyz fails at once while /healthz does not; for the drain delay new connections
// are still taken, each answer closing its connection; then the listener closes.
TEST_F(ServiceApiTest, AStopFailsReadinessFirstAndAcceptsForTheDrainDelay) {
  start({"-j", "2", "--drain-delay", "1"});
  // Opened before the stop, to show below how a connection that is already there is treated.
  HttpClient kept(port);
  const HttpAnswer ready = kept.send("GET", "/readyz");
  EXPECT_EQ(ready.status, 200u);
  EXPECT_EQ(ready.body, "ready\n");
  // Returns while the service is still stopping, unlike stop(), which gives the exit status; the
  // checks that follow need this time.
  ASSERT_TRUE(server->begin_stop());
  const auto stopped = std::chrono::steady_clock::now();
  const HttpAnswer not_ready = ask(port, "GET", "/readyz");
  EXPECT_EQ(not_ready.status, 503u) << "on a connection made after the stop";
  EXPECT_EQ(json::parse(not_ready.body)["status"], 503);
  EXPECT_EQ(not_ready.header("connection"), "close");
  const HttpAnswer live = ask(port, "POST", "/convert", "AB");
  EXPECT_EQ(live.status, 200u) << "work is still taken";
  EXPECT_EQ(ask(port, "GET", "/healthz").status, 200u);
  const HttpAnswer on_kept = kept.send("GET", "/healthz");
  EXPECT_EQ(on_kept.status, 200u);
  EXPECT_EQ(on_kept.header("connection"), "close");
  EXPECT_FALSE(kept.open()) << "closed after its answer";
  // Proves that the answers above were given within the delay of one second; on a machine too slow
  // for that they would prove nothing.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(900));
  // Together with the time already spent this passes the delay, so the listener must be closed by
  // now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  RawConnection late(port);
  EXPECT_FALSE(late.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")) << "the listener is gone";
  EXPECT_EQ(server->wait(), 0) << server->err();
  server.reset();
}

// A connection that stays quiet through a stop does not hold the stop up to the end of the
// grace period: the service sends its end first, and what the client sends after that is read
// and dropped, so that the client sees the connection end, never a reset.
TEST_F(ServiceApiTest, AStopEndsAQuietConnectionWithoutAReset) {
  // A long grace, so that a stop which waits for quiet connections clearly misses the limit of six
  // seconds below.
  start({"-j", "2", "--grace", "10"});
  RawConnection quiet(port);
  ASSERT_TRUE(quiet.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(quiet.receive_all(0.3).find("200 OK"), std::string::npos);
  RawConnection late(port);    // one whose first request comes only after the stop began
  RawConnection silent(port);  // and one that never sends a thing
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->begin_stop());
  // Gives the service time to send its end on each connection, so that the requests below arrive
  // after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  for (RawConnection* c : {&quiet, &late}) {
    // Had the service closed the socket outright, these bytes would be answered with a reset.
    // Reading and dropping them keeps the end orderly.
    c->send("POST /convert HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nAB");
    EXPECT_EQ(c->how_it_ends(5), 0) << "an orderly end, not a reset";
  }
  EXPECT_EQ(silent.how_it_ends(5), 0);
  EXPECT_EQ(server->wait(), 0) << server->err();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(6))
      << "quiet connections held the stop to the end of its grace";
  server.reset();
}

// A service killed with SIGKILL leaves its folder, with a request's body half written in it;
// the next start takes it away and says so, and a live service's folder is never touched.
TEST_F(ServiceApiTest, TheFolderOfAKilledServiceIsReclaimedAtTheNextStart) {
  // A second service with the same parent folder, running throughout: the next start has to tell
  // its folder from the one left by the killed service.
  auto live = std::make_unique<ServerProcess>(std::vector<std::string>{"-j", "1"}, tmp());
  ASSERT_TRUE(live->listening()) << live->err();
  start();
  RawConnection halfway(port);
  // Only 5000 of the 100000 bytes are sent, so the request stays open and its body file stays in
  // place until the kill.
  halfway.send("POST /convert HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
               std::string(5000, 'a'));
  std::vector<std::filesystem::path> left;
  for (int i = 0; i < 500 && left.empty(); ++i) {
    // The body is kept in a file named "in". The test polls because it appears only after the
    // service has read the head.
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp())) {
      if (e.is_regular_file() && e.path().filename() == "in") left.push_back(e.path());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(left.size(), 1u) << "the body being read";
  // SIGKILL cannot be caught, so the service has no chance to clean up. The status follows the
  // shell's way: 128 + 9 = 137.
  EXPECT_EQ(server->stop(SIGKILL), 128 + SIGKILL);
  server.reset();
  // The file lies two levels down, in a folder inside the service's own, so the second parent is
  // the folder that must be reclaimed.
  const std::filesystem::path killed = left[0].parent_path().parent_path();
  ASSERT_TRUE(std::filesystem::exists(killed));
  start();
  EXPECT_FALSE(std::filesystem::exists(killed));
  EXPECT_NE(server->err().find("removed 1 private folder left by a run that did not finish"),
            std::string::npos)
      << server->err();
  EXPECT_EQ(live->err().find("removed"), std::string::npos) << live->err();
  // Counts the folders directly under the shared parent; a third would be a leftover, and a single
  // one would mean that the live service lost its own.
  size_t folders = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp())) folders += e.is_directory();
  EXPECT_EQ(folders, 2u) << "the live one's and the new one's";
  EXPECT_EQ(ask(live->port(), "GET", "/healthz").status, 200u);
  EXPECT_EQ(live->stop(SIGTERM), 0);
}

// Standard error closed under it (the terminal went away) ends no request and no stop.
TEST_F(ServiceApiTest, AClosedStandardErrorStopsNothing) {
  start();
  server->close_err();
  EXPECT_EQ(ask(port, "POST", "/convert", "AB").status, 200u);
  EXPECT_EQ(server->stop(SIGTERM), 0) << "not ended by SIGPIPE as it says it stops";
  server.reset();
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));
}

TEST_F(ServiceApiTest, AWrongCommandLineIsAUsageError) {
  struct Case {
    std::vector<std::string> args;
    std::string said;  // in the one line that refuses it
  };
  // Besides values out of range there are some whose number would do but whose form does not:
  // "0x10", "1e1", "1E0" and " 5". An IPv6 address has to stand in brackets, because in "::1:80"
  // the port could not be told from the address. The case "86401" is one second past the limit.
  const std::vector<Case> cases{
      {{"--listen", "8080"}, "HOST:PORT"},
      {{"--listen", "127.0.0.1:99999"}, "HOST:PORT"},
      {{"--max-bytes", "12Q"}, "64M"},
      {{"-j", "0"}, "1 to 1024"},
      {{"--timeout", "0"}, "0.001 to 86400"},
      {{"--timeout", "1e16"}, "0.001 to 86400"},
      {{"--timeout", "0.0001"}, "0.001 to 86400"},
      {{"--read-timeout", "nan"}, "0.001 to 86400"},
      {{"--read-timeout", "86401"}, "0.001 to 86400"},
      {{"--grace", "1e17"}, "0 to 86400"},
      {{"--grace", "-1"}, "0 to 86400"},
      {{"--drain-delay", "inf"}, "0 to 86400"},
      {{"--drain-delay", "two"}, "0 to 86400"},
      {{"--max-connections", "0"}, "1"},
      {{"--max-bytes", "0x10"}, "64M"},
      {{"--max-bytes", "0"}, "1 byte to 16G"},
      {{"--max-bytes", "17G"}, "1 byte to 16G"},
      {{"-j", "0x4"}, "1 to 1024"},
      {{"--queue", "1e3"}, "1 to 1048576"},
      {{"--max-connections", " 5"}, "1 to 1048576"},
      {{"--timeout", "0x10"}, "0.001 to 86400"},
      {{"--drain-delay", "1e1"}, "0 to 86400"},
      {{"--read-timeout", "1E0"}, "0.001 to 86400"},
      {{"--head-timeout", "0"}, "0.001 to 86400"},
      {{"--listen", "[::1:80"}, "[IPV6]:PORT"},
      {{"--listen", "[localhost]:80"}, "[IPV6]:PORT"},
      {{"--listen", "::1:80"}, "[IPV6]:PORT"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"serve"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Were the value taken, the service would end at once all the same: it cannot listen there.
    if (c.args[0] != "--listen") args.insert(args.end(), {"--listen", "256.1.1.1:0"});
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, 64);
    // Without a line break find gives npos, and substr then takes the whole text.
    const std::string first_line = r.err.substr(0, r.err.find('\n'));
    EXPECT_NE(first_line.find(c.said), std::string::npos) << r.err;
    EXPECT_LT(first_line.size(), 110u) << "one short line: " << first_line;
  }
  // The cross-check for the cases above: with nothing wrong but this address, which is none since
  // 256 does not fit in a byte, the run ends with 71. So a 64 comes from the refused value and not
  // from the address added to the command line.
  const ProgramRun taken = run({"serve", "--listen", "256.1.1.1:0"});
  EXPECT_EQ(taken.status, 71) << "the service cannot start";
  EXPECT_NE(taken.err.find("256.1.1.1"), std::string::npos) << taken.err;
}

}  // namespace
}  // namespace jqr::test
