// The pages a batch writes: a page that cannot be written costs its document nothing else, a
// Navy DIF document gets its page without being converted, --skip-existing leaves out only what
// is there, any file name is a title, and the book of a batch holds every document's pages
// with a bookmark and page labels for each.
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "program_fixture.h"
#include "support/notation.h"
#include "view/pdf_pictures.h"

namespace jqr::test {
namespace {

namespace fs = std::filesystem;

class BatchPagesTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    for (const char* tool : {"pdfinfo", "pdftohtml"}) {
      if (!on_path(tool)) {
        GTEST_SKIP() << tool << " is missing: Debian's poppler-utils reads the PDFs back";
      }
    }
  }

  // A tool's standard output for a file of the work folder.
  std::string output_of(std::vector<std::string> args) {
    EXPECT_EQ(run_tool(args, at("tool.out")), 0) << args[0];
    return read("tool.out");
  }
  std::string pdfinfo(const std::string& pdf, const std::string& field) {
    return info_field(output_of({"pdfinfo", at(pdf)}), field);
  }

  ino_t inode(const std::string& name) const {
    struct stat info {};
    ::stat(at(name).c_str(), &info);
    return info.st_ino;
  }

  // The letter's intermediate file under `name`.
  void letter(const std::string& name) {
    const std::string notation = std::string(JQR_SOURCE_DIR) + "/examples/letter.jqn";
    ASSERT_EQ(run({"encode", notation, "-o", name}).status, 0);
  }
};

TEST_F(BatchPagesTest, ANameThatIsNotUtf8GetsItsPageAndItsOutput) {
  letter("caf\xE9.int");
  const ProgramRun r = run({"batch", "--pdf", "-o", "out", "caf\xE9.int"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists("out/caf\xE9.dif"));
  EXPECT_EQ(pdfinfo("out/caf\xE9.pdf", "Title"), "caf\xEF\xBF\xBD.dif");
}

// Without its font no PDF can be made: the document is converted all the same, its page's
// failure told beside it with the status of what is missing.
TEST_F(BatchPagesTest, APageWithoutItsFontCostsItsDocumentNothingElse) {
  letter("one.int");
  write("fonts.conf", "<?xml version=\"1.0\"?><fontconfig></fontconfig>");
  ProgramSpec s = spec({"batch", "--pdf", "-o", "out", "one.int"});
  s.environment = {{"FONTCONFIG_FILE", at("fonts.conf")}};
  const ProgramRun r = run_program(s);
  EXPECT_EQ(r.status, 69) << r.err;
  EXPECT_NE(r.err.find("1 converted, 0 with warnings, 0 failed, 1 page not written"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("one.int: cannot make a PDF: the font DejaVu Sans Mono is not installed"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(exists("out/one.dif"));
  EXPECT_FALSE(exists("out/one.pdf"));
  s.args = {"show", "--pdf", "out/one.dif", "-o", "one.pdf"};
  EXPECT_EQ(run_program(s).status, 69);
  EXPECT_FALSE(exists("one.pdf"));
}

// A Navy DIF input gets only its page; with --skip-existing a document whose output is there
// gets its page from that output, and one whose page is there too is left out.
TEST_F(BatchPagesTest, PagesForDocumentsAlreadyConverted) {
  letter("a.int");
  letter("b.int");
  ASSERT_EQ(run({"batch", "-o", "out", "a.int", "b.int"}).status, 0);
  const ino_t a_output = inode("out/a.dif");
  fs::create_directories(at("elsewhere"));
  fs::copy_file(at("out/a.dif"), at("elsewhere/c.dif"));
  const ProgramRun pages =
      run({"batch", "--pdf", "--skip-existing", "-o", "out", "a.int", "b.int", "elsewhere/c.dif"});
  ASSERT_EQ(pages.status, 0) << pages.err;
  EXPECT_NE(pages.err.find("3 documents: 0 converted, 0 with warnings, 0 failed, 3 pages of Navy "
                           "DIF files written"),
            std::string::npos)
      << pages.err;
  for (const char* page : {"out/a.pdf", "out/b.pdf", "out/c.pdf"}) {
    EXPECT_EQ(pdfinfo(page, "Pages"), "1") << page;
  }
  EXPECT_EQ(inode("out/a.dif"), a_output) << "not converted again";
  EXPECT_FALSE(exists("out/c.dif")) << "a Navy DIF input is not written again";
  fs::remove(at("out/b.pdf"));
  const ProgramRun again =
      run({"batch", "--pdf", "--skip-existing", "-o", "out", "a.int", "b.int", "elsewhere/c.dif"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("1 page of Navy DIF files written, 2 skipped"), std::string::npos)
      << again.err;
  EXPECT_TRUE(exists("out/b.pdf"));
  const ProgramRun plain = run({"batch", "--html", "-o", "html", "elsewhere/c.dif"});
  EXPECT_EQ(plain.status, 0) << "a Navy DIF input is not converted: " << plain.err;
  EXPECT_EQ(read("html/c.html"), run({"show", "--html", "elsewhere/c.dif"}).out);
}

// A page and a book read their documents twice: a Navy DIF input that is a pipe fails in its
// place before anything reads it, the book is not written without it, and nothing is written
// from half of it.
TEST_F(BatchPagesTest, ANavyDifInputThatIsAPipeIsRefused) {
  ASSERT_EQ(::mkfifo(at("piped.dif").c_str(), 0600), 0);
  letter("a.int");
  const std::string refused =
      "  piped.dif: it is not a regular file, and a page or a book reads its document twice "
      "(copy it into a file first) (2)";
  const ProgramRun page = run({"batch", "--pdf", "-o", "out", "piped.dif"});
  EXPECT_EQ(page.status, 2) << page.err;
  EXPECT_NE(page.err.find("1 document: 0 converted, 0 with warnings, 1 failed\n" + refused),
            std::string::npos)
      << page.err;
  EXPECT_FALSE(exists("out/piped.pdf"));
  const ProgramRun book =
      run({"batch", "--pdf-book", "book.pdf", "-o", "out", "a.int", "piped.dif"});
  EXPECT_EQ(book.status, 2) << book.err;
  EXPECT_NE(book.err.find(refused), std::string::npos) << book.err;
  EXPECT_NE(book.err.find("the book 'book.pdf' was not written: 1 document has no Navy DIF file"),
            std::string::npos)
      << book.err;
  EXPECT_FALSE(exists("book.pdf"));
}

// Every document's pages in the order given, a bookmark at the first page of each, its pages
// labelled with its name; whole or not at all.
TEST_F(BatchPagesTest, TheBookHoldsEveryDocumentWithABookmarkAndPageLabels) {
  letter("a.int");
  std::string three_pages = tok("SFL", {"0", "0", "2", "0"});
  for (int i = 1; i <= 6; ++i) three_pages += "line " + std::to_string(i) + tok("HNL");
  write("long.int", three_pages);
  letter("b.int");
  const ProgramRun r = run({"batch", "-j", "3", "--pdf-book", "book.pdf", "--paper", "a4", "-o",
                            "out", "a.int", "long.int", "b.int"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(run({"show", "--pdf", "out/long.dif", "-o", "long.pdf"}).status, 0);
  const int long_pages = std::stoi(pdfinfo("long.pdf", "Pages"));
  ASSERT_GE(long_pages, 3);
  const std::string pages = std::to_string(long_pages + 2);
  EXPECT_TRUE(r.err.ends_with("jqr18t: the book 'book.pdf' was written: 3 documents, " + pages +
                              " pages\n"))
      << r.err;
  EXPECT_EQ(pdfinfo("book.pdf", "Pages"), pages);
  EXPECT_EQ(pdfinfo("book.pdf", "Page size"), "595.276 x 841.89 pts (A4)");
  EXPECT_EQ(pdfinfo("book.pdf", "Title"), "book.pdf");
  const std::string xml = output_of({"pdftohtml", "-xml", "-i", "-stdout", at("book.pdf")});
  const size_t outline = xml.find("<outline>");
  ASSERT_NE(outline, std::string::npos) << xml;
  EXPECT_EQ(xml.substr(outline, xml.find("</outline>") - outline),
            "<outline>\n<item page=\"1\">a.dif</item>\n<item page=\"2\">long.dif</item>\n"
            "<item page=\"" +
                pages + "\">b.dif</item>\n");
  if (on_path("qpdf")) {
    const auto json = nlohmann::json::parse(output_of({"qpdf", "--json", at("book.pdf")}));
    std::vector<std::pair<int, std::string>> labels;
    for (const auto& l : json["pagelabels"]) labels.emplace_back(l["index"], l["label"]["/P"]);
    EXPECT_EQ(labels, (std::vector<std::pair<int, std::string>>{
                          {0, "u:a.dif "}, {1, "u:long.dif "}, {long_pages + 1, "u:b.dif "}}))
        << "each document's pages numbered from 1 after its name";
  }
  write("bad.int", "A\x1bX");
  const ProgramRun failed =
      run({"batch", "--pdf-book", "book.pdf", "-o", "out", "a.int", "bad.int"});
  EXPECT_EQ(failed.status, 5);
  EXPECT_NE(failed.err.find("the book 'book.pdf' was not written: 1 document has no Navy DIF "
                            "file"),
            std::string::npos)
      << failed.err;
  EXPECT_EQ(pdfinfo("book.pdf", "Pages"), pages) << "the book there before stays as it was";
  EXPECT_EQ(run({"batch", "--pdf", "--pdf-book", "out/a.pdf", "-o", "out", "a.int"}).status, 64)
      << "the book would take a page's place";
}

// A Navy DIF input that is not there or is no Navy DIF document fails in its place with the
// status check gives it, and the book is not written without it; a damaged one is drawn, and
// what it lacks is told with the status of warnings.
TEST_F(BatchPagesTest, ANavyDifInputThatIsNoDocumentFailsAndADamagedOneIsTold) {
  letter("a.int");
  ASSERT_EQ(run({"convert", "a.int", "good.dif"}).status, 0);
  write("cut.dif", read("good.dif").substr(0, 100));
  write("elf.dif",
        "\x7f"
        "ELF and more");
  write("empty.dif", "");
  write("signature.dif", "\x1b[1");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> told;
    const char* written;  // the book or page that must be there, or that must not
    bool there;
  };
  const std::string no_book = "the book 'b.pdf' was not written: 1 document has no Navy DIF file";
  const Case cases[] = {
      {{"--pdf-book", "b.pdf", "good.dif", "elf.dif"},
       65,
       {"1 failed",
        "  elf.dif: it is not a Navy DIF document: it does not begin with ESC "
        "\"[1$K\" (65)",
        no_book},
       "b.pdf",
       false},
      {{"--pdf", "empty.dif"},
       65,
       {"  empty.dif: it is empty, not a Navy DIF document (65)"},
       "out/empty.pdf",
       false},
      {{"--pdf-book", "b.pdf", "good.dif", "missing.dif"},
       3,
       {"1 failed",
        "  missing.dif: cannot open Navy DIF file 'missing.dif': No such file or directory (3)",
        no_book},
       "b.pdf",
       false},
      {{"--pdf", "good.dif", "folder.dif"},
       3,
       {"  folder.dif: cannot open Navy DIF file 'folder.dif': Is a directory (3)"},
       "out/folder.pdf",
       false},
      {{"--pdf-book", "", "good.dif"},
       64,
       {"jqr18t: the book's name is empty; name a file"},
       "out",
       false},
      {{"--pdf-book", "out", "good.dif"},
       64,
       {"jqr18t: the book 'out' is a folder or the output directory; name a file"},
       "out",
       false},
      {{"--pdf-book", "folder.dif", "good.dif"},
       64,
       {"jqr18t: the book 'folder.dif' is a folder or the output directory; name a file"},
       "out",
       false},
      {{"--pdf-book", "b.pdf", "cut.dif", "good.dif"},
       12,
       {"jqr18t: 'cut.dif' in the book: byte 70: a header or footer that never closes",
        "jqr18t: 'cut.dif' in the book: byte 100: the document ends without its end sequence"},
       "b.pdf",
       true},
      {{"--pdf", "signature.dif"},
       12,
       {"  signature.dif: its document: byte 3: the document ends without its end sequence"},
       "out/signature.pdf",
       true},
      {{"--html", "good.dif", "cut.dif"},
       12,
       {"2 pages of Navy DIF files written, 1 page shows problems of its document",
        "  cut.dif: its document: byte 70: a header or footer that never closes",
        "; 1 more (jqr18t check lists them) (page, 12)"},
       "out/cut.html",
       true},
  };
  for (const Case& c : cases) {
    fs::remove_all(at("out"));
    fs::remove(at("b.pdf"));
    fs::create_directories(at("folder.dif"));
    std::vector<std::string> args{"batch", "-o", "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    for (const std::string& line : c.told) {
      EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    }
    EXPECT_EQ(exists(c.written), c.there) << c.written;
  }
}

// The book and the pages are written where their links lead: one that reaches an input, an
// output, a page or the list of the batch by another spelling, a link or a linked folder is
// refused before anything is written, and every file of the batch keeps its bytes; so is an
// output that would be written over a Navy DIF input of the batch.
TEST_F(BatchPagesTest, ABookOrPageThatIsAFileOfTheBatchByAnotherNameIsRefused) {
  fs::create_directories(at("d"));
  letter("d/a.int");
  letter("b.int");
  ASSERT_EQ(run({"batch", "--pdf", "-o", "out", "b.int"}).status, 0);
  const std::string a = read("d/a.int");
  const std::string b_page = read("out/b.pdf");
  write("names.txt", "d/a.int\n");
  fs::create_directory_symlink("d", at("linked"));
  fs::create_symlink("d/a.int", at("a-link.pdf"));
  fs::create_symlink("out/b.pdf", at("page-link.pdf"));
  fs::create_symlink("names.txt", at("names-link.pdf"));
  struct Case {
    const char* book;
    std::vector<std::string> how;  // the rest of the command line
  };
  const std::vector<std::string> files{"--pdf", "-o", "out", "d/a.int", "b.int"};
  const std::vector<std::string> listed{"--pdf", "-o", "out", "--files-from", "names.txt"};
  const Case cases[] = {
      {"./d/a.int", files},       {"d/../d/a.int", files},        {"linked/a.int", files},
      {"a-link.pdf", files},      {"linked/../d//a.int", files},  {"./out/b.dif", files},
      {"page-link.pdf", files},   {"linked/../out/b.pdf", files}, {"./out/a.pdf", files},
      {"names-link.pdf", listed}, {"./d/a.int", listed},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"batch", "--pdf-book", c.book};
    args.insert(args.end(), c.how.begin(), c.how.end());
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, 64) << c.book << ": " << r.err;
    EXPECT_NE(r.err.find("the book '" + std::string(c.book) + "' would be written over"),
              std::string::npos)
        << r.err;
    ASSERT_EQ(Bytes{read("d/a.int")}, Bytes{a}) << c.book;
    ASSERT_EQ(Bytes{read("out/b.pdf")}, Bytes{b_page}) << c.book;
    ASSERT_EQ(read("names.txt"), "d/a.int\n") << c.book;
  }
  fs::remove(at("out/b.pdf"));
  fs::create_symlink("../b.int", at("out/b.pdf"));
  const std::string b = read("b.int");
  const ProgramRun page = run({"batch", "--pdf", "-o", "out", "b.int"});
  EXPECT_EQ(page.status, 64) << page.err;
  EXPECT_NE(page.err.find("b.int: the page 'out/b.pdf' is the input file"), std::string::npos)
      << page.err;
  EXPECT_EQ(Bytes{read("b.int")}, Bytes{b});
  // A Navy DIF input in the output directory is where another document's output would go.
  fs::create_directories(at("e"));
  letter("e/x.int");
  ASSERT_EQ(run({"batch", "-o", "d", "e/x.int"}).status, 0);
  write("d/x.dif", read("d/x.dif") + "\x1b[1$Kthe archive's own\x1b[0$K");
  const std::string archived = read("d/x.dif");
  for (const std::vector<std::string>& inputs : {std::vector<std::string>{"e/x.int", "d/x.dif"},
                                                 {"./d/x.dif", "e/x.int"},
                                                 {"linked/x.dif", "e/x.int"}}) {
    std::vector<std::string> args{"batch", "--pdf-book", "bk.pdf", "-o", "d"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, 64) << inputs[0] << ": " << r.err;
    ASSERT_EQ(Bytes{read("d/x.dif")}, Bytes{archived}) << inputs[0];
  }
  EXPECT_EQ(run({"batch", "--pdf-book", "linked/book.pdf", "-o", "out2", "d/a.int"}).status, 0)
      << "a book in a linked folder beside the batch's files is written";
  EXPECT_EQ(pdfinfo("d/book.pdf", "Pages"), "1");
}

}  // namespace
}  // namespace jqr::test
