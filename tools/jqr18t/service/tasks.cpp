// The work behind each conversion endpoint.  The filter reads the body where it was written
// and writes its output, list and spill files beside it; every path it is given is absolute,
// since workers convert at the same time and the current directory is the process's.
#include "service/tasks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <nlohmann/json.hpp>

#include "commands/malformed_escape.h"
#include "common/byte_sink.h"
#include "common/delivery.h"
#include "common/file_io.h"
#include "common/input_stream.h"
#include "common/messages.h"
#include "notation/notation.h"
#include "report/exception_list_format.h"
#include "service/pool.h"
#include "service/problems.h"
#include "view/pages.h"

namespace jqr::service {
namespace {

constexpr char kOutputFile[] = "out.dif";
constexpr char kEncodedFile[] = "encoded";  // the notation's bytes, before they replace the body
constexpr char kAnswerFile[] = "answer";    // a view or a JSON answer, sent from the file
constexpr char kListFile[] = "EXCEPT.LST";

// A read that failed at the end of the request's file is a document cut off inside a token,
// the client's to fix, as the table says; one that failed before the end is this service's own
// trouble.
bool read_to_the_end(uint64_t read, const std::string& input) {
  struct stat info;
  return ::stat(input.c_str(), &info) == 0 && read >= static_cast<uint64_t>(info.st_size);
}

// The filter writes only into the request's folder: a write of its that failed (the Navy DIF
// file, the list, or one that ended the run) found no room there.
bool failed_write(int16_t code) {
  return code == JQRT_WRITE_ERROR || code == JQRT_LIST_WRITE_ERROR || code == JQRT_ABORTED;
}

// The problem the table gives for the code; for a malformed escape, where the ESC that GS did
// not follow stands, and the bytes around it.
Reply refused(int16_t code, const JqrtConversion* conversion, const std::string& input) {
  const cli::ResultRow* row = cli::result_row(code);
  cli::ResultContext context;
  if (code == JQRT_MALFORMED_ESCAPE) cli::locate_malformed_escape(conversion, input, context);
  if (code == JQRT_READ_ERROR) context.read_offset = jqrt_input_offset(conversion);
  const bool known = row != nullptr && !row->detail.empty();
  std::string_view slug = known ? row->slug : "conversion-failed";
  if (failed_write(code)) slug = "no-room";
  std::string detail = cli::describe_problem(code, context);
  if (code == JQRT_READ_ERROR && !read_to_the_end(*context.read_offset, input)) {
    slug = "conversion-failed";
    detail = "reading the document failed at byte " + std::to_string(*context.read_offset);
  }
  Problem p(slug, std::move(detail));
  p.code = code;
  p.offset = code == JQRT_READ_ERROR ? context.read_offset : context.escape_offset;
  Reply reply = problem_reply(p);
  reply.result = code;
  return reply;
}

Reply server_failure(const std::string& what, int error) {
  return problem_reply(Problem("server-files", what + ": " + cli::error_text(error)));
}

Reply no_room(const std::string& what, int error) {
  if (error == ENOSPC || error == EFBIG || error == EDQUOT) {
    return problem_reply(Problem("no-room", what + ": " + cli::error_text(error)));
  }
  return server_failure(what, error);
}

// A file in the request's folder that an answer is written to a piece at a time.
class AnswerWriter {
 public:
  explicit AnswerWriter(const std::string& path)
      : path_(path),
        fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
        error_(fd_ < 0 ? errno : 0),
        sink_([this](std::string_view bytes) { put(bytes); }) {}
  ~AnswerWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  AnswerWriter(const AnswerWriter&) = delete;
  AnswerWriter& operator=(const AnswerWriter&) = delete;

  cli::ByteSink& sink() { return sink_; }
  bool failed() const { return error_ != 0; }

  // Hands the written file to the answer, to be sent from its start; or the problem.
  std::optional<Reply> finish(Reply& reply, const std::string& what) {
    sink_.flush();
    if (error_ != 0) return no_room(what, error_);
    if (::lseek(fd_, 0, SEEK_SET) != 0) return server_failure(what, errno);
    struct stat info;
    if (::fstat(fd_, &info) != 0) return server_failure(what, errno);
    reply.file = std::make_shared<BodyFile>(fd_, static_cast<uint64_t>(info.st_size));
    fd_ = -1;
    return std::nullopt;
  }

 private:
  void put(std::string_view bytes) {
    if (error_ == 0 && !cli::write_all(fd_, bytes)) error_ = errno;
  }

  std::string path_;
  int fd_;
  int error_;
  cli::ByteSink sink_;
};

// The request's file as an answer's body, as it stands.
std::optional<Reply> send_file(const std::string& path, Reply& reply, const std::string& what) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return server_failure(what, errno);
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return server_failure(what, error);
  }
  reply.file = std::make_shared<BodyFile>(fd, static_cast<uint64_t>(info.st_size));
  return std::nullopt;
}

// Reads a file of the folder a piece at a time into `take`; the errno of a failed read, or 0.
template <class Take>
int read_pieces(const std::string& path, Take take) {
  cli::InputStream in;
  if (const int error = in.open(path); error != 0) return error;
  std::string piece;
  while (in.read(piece)) {
    if (!take(std::string_view(piece))) return 0;
  }
  return in.error();
}

// Encodes a body that is the readable notation, in place, for the filter or the views to read.
// A notation that does not parse is the client's to fix, and says where.
std::optional<Reply> encode_body(const RequestFolder& folder, const Worker& worker) {
  const std::string encoded = folder.file(kEncodedFile);
  AnswerWriter out(encoded);
  cli::NotationParser parser(out.sink());
  const int error = read_pieces(folder.file(kBodyFile), [&](std::string_view piece) {
    parser.feed(piece);
    return parser.ok() && !out.failed() && !worker.stopped;
  });
  if (error != 0) return server_failure("cannot read the request's body", error);
  if (worker.stopped) return timed_out_reply();
  if (parser.ok()) parser.finish();
  if (!parser.ok()) {
    Problem p("notation", parser.error().message);
    p.line = parser.error().line;
    p.column = parser.error().column;
    return problem_reply(p);
  }
  Reply written;
  if (auto failed = out.finish(written, "cannot write the encoded notation")) return failed;
  if (::rename(encoded.c_str(), folder.file(kBodyFile).c_str()) != 0) {
    return server_failure("cannot write the encoded notation", errno);
  }
  return std::nullopt;
}

std::vector<std::string> list_entries(std::string_view list) {
  std::vector<std::string> entries;
  std::string_view listed;
  exception_list::read_exception_list(
      list, listed, [&](std::string_view characters) { entries.emplace_back(characters); });
  return entries;
}

std::string option_text(const TaskRequest& request, const RequestFolder& folder) {
  if (request.mark) return "/PC";
  if (request.list) return "/PE=" + folder.file(kListFile);
  return {};
}

// Converts the body in the folder into its output file; the result code when the filter
// converted it.
std::optional<Reply> convert(const TaskRequest& request, const RequestFolder& folder,
                             const Worker& worker, int16_t& code) {
  const std::string input = folder.file(kBodyFile);
  const std::string output = folder.file(kOutputFile);
  const std::string option = option_text(request, folder);
  const JqrtRequest call{
      .intermediate_path = input.c_str(),
      .output_path = output.c_str(),
      .version_text = request.version_text.c_str(),
      .extra_options = option.c_str(),
      .progress = nullptr,
      .progress_data = nullptr,
      .flags = JQRT_KEEP_INTERMEDIATE,
      .listed_output_path = kOutputFile,
  };
  if (worker.stopped) return timed_out_reply();  // a stop before the run began reaches no run
  code = jqrt_convert(worker.conversion, &call);
  if (!cli::converted(code)) return refused(code, worker.conversion, input);
  return std::nullopt;
}

void add_result(Reply& reply, int16_t code) {
  reply.result = code;
  reply.headers.emplace_back("Jqr18t-Result", std::to_string(code));
}

// The three token characters of an entry as they stand in the input: each byte is the code
// point of its value, so that any byte survives in a JSON string.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      text += c;
    } else {
      text += static_cast<char>(0xC0 | (u >> 6));
      text += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return text;
}

// {"result": ..., "dif": "<Base64>", "untranslated": [...]}, the Base64 written as the Navy
// DIF file is read, three bytes to four characters.
std::optional<Reply> json_reply(const TaskRequest& request, const RequestFolder& folder,
                                int16_t code, Reply& reply) {
  AnswerWriter out(folder.file(kAnswerFile));
  cli::ByteSink& sink = out.sink();
  sink.append("{\"result\":" + std::to_string(code) + ",\"dif\":\"");
  std::string carried;  // the bytes of a piece past its last whole three
  const int error = read_pieces(folder.file(kOutputFile), [&](std::string_view piece) {
    carried.append(piece);
    const size_t whole = carried.size() - carried.size() % 3;
    sink.append(base64(std::string_view(carried).substr(0, whole)));
    carried.erase(0, whole);
    sink.flush_if_full();
    return !out.failed();
  });
  if (error != 0) return server_failure("cannot read the Navy DIF file", error);
  sink.append(base64(carried) + "\"");
  if (request.list) {
    const cli::ReadResult list = cli::read_whole(folder.file(kListFile));
    nlohmann::json entries = nlohmann::json::array();
    if (list.ok) {
      for (const std::string& e : list_entries(list.bytes)) entries.push_back(latin1_to_utf8(e));
    }
    sink.append(",\"untranslated\":" + entries.dump());
  }
  sink.append("}\n");
  reply.content_type = "application/json";
  return out.finish(reply, "cannot write the answer");
}

// The first bytes of the file at `path`, enough to tell a Navy DIF document from the rest.
cli::View view_of_file(const std::string& path) {
  char head[8] = {};
  ssize_t n = -1;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    n = ::read(fd, head, sizeof head);
    ::close(fd);
  }
  return cli::detect_view(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
}

// The Navy DIF file a preview or print is drawn from: the body itself, or what the filter
// makes of an intermediate body.  `code` is the conversion's result, -1 when none ran.
std::optional<Reply> dif_file(const TaskRequest& request, const RequestFolder& folder,
                              const Worker& worker, std::string& path, int16_t& code) {
  path = folder.file(kBodyFile);
  if (request.view.value_or(view_of_file(path)) == cli::View::dif) return std::nullopt;
  if (auto failed = convert(TaskRequest{}, folder, worker, code)) return failed;
  path = folder.file(kOutputFile);
  return std::nullopt;
}

// The faces of the PDF writer, loaded on each worker's thread at its first PDF and kept for the
// thread's life.
cli::PdfFonts& worker_fonts() {
  thread_local std::optional<cli::PdfFonts> fonts;
  if (!fonts) fonts.emplace();
  return *fonts;
}

Reply page_reply(const TaskRequest& request, const RequestFolder& folder, const Worker& worker,
                 const std::string& dif) {
  const bool pdf = request.task == Task::pdf;
  cli::PdfFonts* fonts = pdf ? &worker_fonts() : nullptr;
  if (fonts != nullptr && !fonts->problem().empty()) {
    return problem_reply(Problem("no-fonts", "cannot make a PDF: " + fonts->problem()));
  }
  cli::InputStream input;
  if (const int error = input.open(dif); error != 0) {
    return server_failure("cannot read the Navy DIF document", error);
  }
  AnswerWriter out(folder.file(kAnswerFile));
  const cli::PageRequest page{.kind = pdf ? cli::PageKind::pdf : cli::PageKind::html,
                              .title = "document",
                              .marks = request.marks,
                              .creator = "jqr18t " JQR18T_VERSION,
                              .fonts = fonts,
                              .stop = [&] { return out.failed() || worker.stopped; },
                              .paper = request.paper};
  const cli::PageResult result = cli::write_pages(input, out.sink(), page);
  if (result.read_error != 0) {
    return server_failure("cannot read the Navy DIF document", result.read_error);
  }
  if (!result.pdf_error.empty() && !out.failed()) {
    return problem_reply(Problem("pdf", "cannot make the PDF: " + result.pdf_error));
  }
  Reply reply;
  reply.content_type = pdf ? "application/pdf" : "text/html; charset=utf-8";
  if (auto failed = out.finish(reply, "cannot write the answer")) return *failed;
  return reply;
}

// The body in the notation, rendered a piece at a time as it is read.
Reply show_reply(const TaskRequest& request, const RequestFolder& folder, const Worker& worker) {
  const std::string body = folder.file(kBodyFile);
  AnswerWriter out(folder.file(kAnswerFile));
  {
    cli::NotationRenderer renderer(out.sink(), request.view.value_or(view_of_file(body)), false);
    const int error = read_pieces(body, [&](std::string_view piece) {
      renderer.feed(piece);
      return !out.failed() && !worker.stopped;
    });
    if (error != 0) return server_failure("cannot read the request's body", error);
    renderer.finish();
  }
  Reply reply;
  if (auto failed = out.finish(reply, "cannot write the answer")) return *failed;
  return reply;
}

Reply converted_reply(const TaskRequest& request, const RequestFolder& folder,
                      const Worker& worker) {
  int16_t code = JQRT_OK;
  if (auto failed = convert(request, folder, worker, code)) return *failed;
  Reply reply;
  if (request.json) {
    if (auto failed = json_reply(request, folder, code, reply)) return *failed;
  } else {
    reply.content_type = "application/octet-stream";
    if (auto failed = send_file(folder.file(kOutputFile), reply, "cannot read the Navy DIF file")) {
      return *failed;
    }
  }
  add_result(reply, code);
  return reply;
}

Reply view_reply(const TaskRequest& request, const RequestFolder& folder, const Worker& worker) {
  if (request.task == Task::show) return show_reply(request, folder, worker);
  std::string dif;
  int16_t code = -1;
  if (auto failed = dif_file(request, folder, worker, dif, code)) return *failed;
  Reply reply = page_reply(request, folder, worker, dif);
  if (code >= 0) add_result(reply, code);
  return reply;
}

}  // namespace

std::string base64(std::string_view bytes) {
  using namespace boost::archive::iterators;
  using Encoder = base64_from_binary<transform_width<std::string_view::const_iterator, 6, 8>>;
  std::string text(Encoder(bytes.begin()), Encoder(bytes.end()));
  text.append((3 - bytes.size() % 3) % 3, '=');
  return text;
}

Reply perform(const TaskRequest& request, const RequestFolder& folder, const Worker& worker) {
  if (request.notation) {
    if (auto failed = encode_body(folder, worker)) return *failed;
  }
  if (request.task == Task::convert) return converted_reply(request, folder, worker);
  return view_reply(request, folder, worker);
}

}  // namespace jqr::service
