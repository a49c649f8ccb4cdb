// The work behind each conversion endpoint.  The filter reads the body where it was written
// and writes its output, list and spill files beside it; every path it is given is absolute,
// since workers convert at the same time and the current directory is the process's.
#include "service/tasks.h"

#include <fcntl.h>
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
#include "report/exception_list_format.h"
#include "service/problems.h"
#include "view/pages.h"

namespace jqr::service {
namespace {

constexpr char kOutputFile[] = "out.dif";
constexpr char kListFile[] = "EXCEPT.LST";

std::string problem_type(std::string_view slug) {
  return "urn:jqr18t:problem:" + std::string(slug);
}

// The problem the table gives for the code; for a malformed escape, where the ESC that GS did
// not follow stands, and the bytes around it.
Reply refused(int16_t code, const JqrtConversion* conversion, const std::string& input) {
  const cli::ResultRow* row = cli::result_row(code);
  cli::ResultContext context;
  if (code == JQRT_MALFORMED_ESCAPE) cli::locate_malformed_escape(conversion, input, context);
  const bool known = row != nullptr && !row->detail.empty();
  Problem p(known ? row->http_status : 500, problem_type(known ? row->slug : "conversion-failed"),
            cli::describe_problem(code, context));
  p.code = code;
  p.offset = context.escape_offset;
  Reply reply = problem_reply(p);
  reply.result = code;
  return reply;
}

Reply server_failure(const std::string& what, int error) {
  return problem_reply(
      Problem(500, problem_type("server-files"), what + ": " + cli::error_text(error)));
}

// The body as bytes: read back, and encoded first when it is the notation.  A notation that
// does not parse is the client's to fix, and says where.
std::optional<Reply> load_body(const TaskRequest& request, const RequestFolder& folder,
                               std::string& bytes) {
  cli::ReadResult read = cli::read_whole(folder.file(kBodyFile));
  if (!read.ok) return server_failure("cannot read the request's body", read.error);
  if (!request.notation) {
    bytes = std::move(read.bytes);
    return std::nullopt;
  }
  const cli::Encoded encoded = cli::parse_notation(read.bytes);
  if (!encoded.ok) {
    Problem p(422, problem_type("notation"), encoded.error.message);
    p.title = "The notation does not parse";
    p.line = encoded.error.line;
    p.column = encoded.error.column;
    return problem_reply(p);
  }
  bytes = encoded.bytes;
  return std::nullopt;
}

// Writes `bytes` over the body, for the filter to read: the encoded notation.
std::optional<Reply> store_body(const RequestFolder& folder, const std::string& bytes) {
  const int fd =
      ::open(folder.file(kBodyFile).c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return server_failure("cannot write the encoded notation", errno);
  const bool written = cli::write_all(fd, bytes);
  const int error = errno;
  ::close(fd);
  if (!written) return server_failure("cannot write the encoded notation", error);
  return std::nullopt;
}

struct Converted {
  int16_t code = JQRT_OK;
  std::string dif;
  std::vector<std::string> untranslated;
};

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

// Converts the body in the folder; the Navy DIF bytes when the filter converted it.
std::optional<Reply> convert(const TaskRequest& request, const RequestFolder& folder,
                             JqrtConversion* conversion, Converted& result) {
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
  result.code = jqrt_convert(conversion, &call);
  if (!cli::converted(result.code)) return refused(result.code, conversion, input);
  cli::ReadResult dif = cli::read_whole(output);
  if (!dif.ok) return server_failure("cannot read the Navy DIF file", dif.error);
  result.dif = std::move(dif.bytes);
  if (request.list) {
    const cli::ReadResult list = cli::read_whole(folder.file(kListFile));
    if (list.ok) result.untranslated = list_entries(list.bytes);
  }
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

Reply convert_reply(const TaskRequest& request, Converted& converted) {
  Reply reply;
  if (request.json) {
    nlohmann::ordered_json doc;
    doc["result"] = converted.code;
    doc["dif"] = base64(converted.dif);
    if (request.list) {
      nlohmann::json entries = nlohmann::json::array();
      for (const std::string& e : converted.untranslated) entries.push_back(latin1_to_utf8(e));
      doc["untranslated"] = std::move(entries);
    }
    reply.content_type = "application/json";
    reply.body = doc.dump() + "\n";
  } else {
    reply.content_type = "application/octet-stream";
    reply.body = std::move(converted.dif);
  }
  add_result(reply, converted.code);
  return reply;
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
                              JqrtConversion* conversion, std::string& path, int16_t& code) {
  path = folder.file(kBodyFile);
  if (request.notation) {
    std::string bytes;
    if (auto failed = load_body(request, folder, bytes)) return failed;
    if (auto failed = store_body(folder, bytes)) return failed;
  }
  if (request.view.value_or(view_of_file(path)) == cli::View::dif) return std::nullopt;
  Converted converted;
  if (auto failed = convert(TaskRequest{}, folder, conversion, converted)) return failed;
  path = folder.file(kOutputFile);
  code = converted.code;
  return std::nullopt;
}

// The faces of the PDF writer, loaded on each worker's thread at its first PDF and kept for the
// thread's life.
cli::PdfFonts& worker_fonts() {
  thread_local std::optional<cli::PdfFonts> fonts;
  if (!fonts) fonts.emplace();
  return *fonts;
}

Reply page_reply(const TaskRequest& request, const std::string& dif) {
  const bool pdf = request.task == Task::pdf;
  cli::PdfFonts* fonts = pdf ? &worker_fonts() : nullptr;
  if (fonts != nullptr && !fonts->problem().empty()) {
    return problem_reply(
        Problem(500, problem_type("no-fonts"), "cannot make a PDF: " + fonts->problem()));
  }
  cli::InputStream input;
  if (const int error = input.open(dif); error != 0) {
    return server_failure("cannot read the Navy DIF document", error);
  }
  Reply reply;
  reply.content_type = pdf ? "application/pdf" : "text/html; charset=utf-8";
  cli::ByteSink sink(reply.body);
  const cli::PageRequest page{.kind = pdf ? cli::PageKind::pdf : cli::PageKind::html,
                              .title = "document",
                              .marks = request.marks,
                              .creator = "jqr18t " JQR18T_VERSION,
                              .fonts = fonts,
                              .stop = [] { return false; },
                              .paper = {}};
  const cli::PageResult result = cli::write_pages(input, sink, page);
  sink.flush();
  if (result.read_error != 0) {
    return server_failure("cannot read the Navy DIF document", result.read_error);
  }
  if (!result.pdf_error.empty()) {
    return problem_reply(
        Problem(500, problem_type("pdf"), "cannot make the PDF: " + result.pdf_error));
  }
  return reply;
}

Reply show_reply(const TaskRequest& request, const std::string& bytes) {
  Reply reply;
  const cli::View view = request.view.value_or(cli::detect_view(bytes));
  reply.body = cli::render_notation(bytes, view);
  return reply;
}

Reply converted_reply(const TaskRequest& request, const RequestFolder& folder,
                      JqrtConversion* conversion) {
  std::string bytes;
  if (request.notation) {
    if (auto failed = load_body(request, folder, bytes)) return *failed;
    if (auto failed = store_body(folder, bytes)) return *failed;
  }
  Converted converted;
  if (auto failed = convert(request, folder, conversion, converted)) return *failed;
  return convert_reply(request, converted);
}

Reply view_reply(const TaskRequest& request, const RequestFolder& folder,
                 JqrtConversion* conversion) {
  if (request.task == Task::show) {
    std::string bytes;
    if (auto failed = load_body(request, folder, bytes)) return *failed;
    return show_reply(request, bytes);
  }
  std::string dif;
  int16_t code = -1;
  if (auto failed = dif_file(request, folder, conversion, dif, code)) return *failed;
  Reply reply = page_reply(request, dif);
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

Reply perform(const TaskRequest& request, const RequestFolder& folder, JqrtConversion* conversion) {
  if (request.task == Task::convert) return converted_reply(request, folder, conversion);
  return view_reply(request, folder, conversion);
}

}  // namespace jqr::service
