// The C interface over the program's rules: thin wrappers that hold no rule of their own.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "common/delivery.h"
#include "common/display_name.h"
#include "common/file_io.h"
#include "common/interrupts.h"
#include "common/messages.h"
#include "common/names.h"
#include "common/private_folder.h"
#include "kit/jqr18t_kit.h"
#include "notation/escape_window.h"
#include "notation/input_kind.h"

namespace {

using namespace jqr::cli;

// Copies what fits and returns the length of the whole text, so a result of size or more tells the
// caller that the text was cut and that result + 1 bytes are needed. A 10-byte text in a buffer of
// 8 gives 7 bytes and a NUL, and returns 10. A null buffer or a size of 0 only measures. The cut
// counts bytes, so it may fall inside a UTF-8 character.
size_t copy_out(const std::string& text, char* buffer, size_t size) {
  if (buffer != nullptr && size > 0) {
    // The comparison is strict because the NUL needs a byte too: 8 bytes of text in a buffer of 8
    // are cut to 7.
    const size_t n = text.size() < size ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return text.size();
}

// A std::string must not be built from a null pointer, so null from the host becomes the empty
// string.
std::string text_of(const char* text) {
  return text != nullptr ? text : "";
}

// A number outside the three constants counts as replace, which is also what a zero-filled
// JqrkResultContext says.
Delivery delivery_of(int delivery) {
  switch (delivery) {
    case JQRK_OVERWRITE:
      return Delivery::overwrite;
    case JQRK_STREAM:
      return Delivery::stream;
    default:
      return Delivery::replace;
  }
}

int delivery_code(Delivery delivery) {
  switch (delivery) {
    case Delivery::overwrite:
      return JQRK_OVERWRITE;
    case Delivery::stream:
      return JQRK_STREAM;
    case Delivery::replace:
      break;
  }
  return JQRK_REPLACE;
}

// Atomic because one thread may set the listener while another is reporting a reclaim.
std::atomic<JqrkReclaimListener> host_listener{nullptr};

void tell_host(const std::string& folder, int removed) {
  // The pointer is loaded once, so the one tested is the one called even if another thread changes
  // it in between. A listener just replaced may therefore still get a call already under way. The
  // folder text is lent for the call only.
  if (const JqrkReclaimListener listener = host_listener) listener(folder.c_str(), removed);
}

}  // namespace

struct JqrkFolder {
  WorkDir folder;
};

// Carries the outcome of open and commit to jqrk_output_message, which builds its line from the
// fields the failing step left here.
struct JqrkOutput {
  std::string path;
  OutputFile file;
  // Taken when the object is made, before anything is opened; the file keeps a destination of its
  // own, which open reads for lost_folder.
  Destination destination;
  int error = 0;
  int code = 0;
  std::string temporary_folder;  // a private folder under TMPDIR that could not be made
  bool lost_folder = false;
  bool folder_refused = false;  // the output's folder is there but takes no new file
  // Filled in only when a commit fails.
  bool placed = false;
};

extern "C" {

size_t jqrk_describe_result(int code, const JqrkResultContext* c, char* text, size_t size) {
  ResultContext context;
  if (c != nullptr) {
    context.input = text_of(c->input);
    context.output = text_of(c->output);
    context.list = text_of(c->list);
    context.error = c->error;
    context.cancelled = c->cancelled != 0;
    context.delivery = delivery_of(c->delivery);
    // Offset 0 is a real position, so an unknown offset is left unset instead of being passed as
    // 0.
    if (c->escape_known != 0) context.escape_offset = c->escape_offset;
    context.escape_window = text_of(c->escape_window);
    context.lost_folder = c->lost_folder != 0;
    context.placed = c->placed != 0;
  }
  return copy_out(describe_result(static_cast<int16_t>(code), context), text, size);
}

int jqrk_exit_status(int code) {
  const ResultRow* row = result_row(static_cast<int16_t>(code));
  // A code without a row in the result table is returned as it came.
  return row != nullptr ? row->exit_status : code;
}

size_t jqrk_escape_window(const char* path, uint64_t offset, char* text, size_t size) {
  return copy_out(path != nullptr ? escape_window(path, offset) : "", text, size);
}

size_t jqrk_message_name(const char* name, char* text, size_t size) {
  return copy_out(message_name(text_of(name)), text, size);
}

size_t jqrk_default_output(const char* input, char* text, size_t size) {
  return copy_out(default_output_for(text_of(input)), text, size);
}

size_t jqrk_listed_name(const char* output, char* text, size_t size) {
  return copy_out(listed_output_name(text_of(output)), text, size);
}

// The return value must be tested, not the length: "/PE=" names a list with an empty path and
// gives 1 with length 0, while an option naming no list gives 0, also with length 0.
int jqrk_option_list(const char* option, char* text, size_t size, size_t* length) {
  const std::optional<std::string> list = raw_list_path(text_of(option));
  const size_t whole = copy_out(list.value_or(""), text, size);
  if (length != nullptr) *length = whole;
  return list ? 1 : 0;
}

size_t jqrk_refused_option(const char* option, char* text, size_t size) {
  return copy_out(refused_option(text_of(option)).value_or(""), text, size);
}

size_t jqrk_wrong_kind_of_input(const char* path, const char* shown, char* text, size_t size) {
  if (path == nullptr) return copy_out("", text, size);
  return copy_out(wrong_kind_of_input(path, InputUse::convert, text_of(shown)).value_or(""), text,
                  size);
}

size_t jqrk_wrong_kind_of_copy(const char* copy, const char* shown, char* text, size_t size) {
  if (copy == nullptr) return copy_out("", text, size);
  return copy_out(wrong_kind_of_copy(copy, text_of(shown)).value_or(""), text, size);
}

int jqrk_same_file(const char* a, const char* b) {
  return a != nullptr && b != nullptr && same_file(a, b) ? 1 : 0;
}

int jqrk_diagnose_open(const char* path) {
  return path != nullptr ? diagnose_open(path) : 0;
}

int jqrk_diagnose_create(const char* path) {
  return path != nullptr ? diagnose_create(path) : 0;
}

int jqrk_diagnose_write(const char* folder) {
  return folder != nullptr ? diagnose_write(folder) : 0;
}

size_t jqrk_temporary_root(char* text, size_t size) {
  const std::optional<std::string> root = temporary_root();
  if (!root) {
    // Leaves the buffer a valid empty string even on failure. The caller reads errno after the 0,
    // so nothing added here may change it.
    copy_out("", text, size);
    return 0;
  }
  return copy_out(*root, text, size);
}

int jqrk_reclaim(const char* folder) {
  return folder != nullptr ? remove_dead_folders(folder) : 0;
}

size_t jqrk_reclaim_notice(const char* folder, int removed, char* text, size_t size) {
  return copy_out(reclaim_notice(text_of(folder), removed), text, size);
}

// Passing null silences the notices and does not bring back the default, since tell_host stays
// installed and finds no one to call. The listener is stored first so that tell_host finds it from
// its first call.
void jqrk_set_reclaim_listener(JqrkReclaimListener listener) {
  host_listener = listener;
  set_reclaim_listener(tell_host);
}

JqrkFolder* jqrk_folder_make(const char* parent, unsigned flags, int* error) {
  forget_host_signal();
  // A failed allocation comes back as ENOMEM instead of an exception thrown into a C caller.
  auto* made = new (std::nothrow) JqrkFolder;
  if (made == nullptr) {
    if (error != nullptr) *error = ENOMEM;
    return nullptr;
  }
  const bool reclaim = (flags & JQRK_NO_RECLAIM) == 0;
  const auto failure =
      parent != nullptr ? made->folder.create_in(parent, reclaim) : made->folder.create(reclaim);
  if (failure) {
    if (error != nullptr) *error = failure->error;
    delete made;
    return nullptr;
  }
  // Success leaves *error unwritten, so the caller goes by the returned pointer.
  return made;
}

// The text must not be used after jqrk_folder_remove.
const char* jqrk_folder_path(const JqrkFolder* folder) {
  return folder != nullptr ? folder->folder.path().c_str() : "";
}

// The removal on disk is the work of WorkDir's destructor; null is accepted and does nothing.
void jqrk_folder_remove(JqrkFolder* folder) {
  delete folder;
}

JqrkOutput* jqrk_output_new(const char* path) {
  if (path == nullptr) return nullptr;
  auto* output = new (std::nothrow) JqrkOutput;
  if (output == nullptr) return nullptr;
  output->path = path;
  // Inspecting here lets the delivery and the folder's parent be asked for before open. A path
  // that cannot be written still yields an object, with the reason in destination.error.
  output->destination = inspect_destination(output->path);
  return output;
}

int jqrk_output_delivery(const JqrkOutput* output) {
  return delivery_code(output->destination.delivery);
}

size_t jqrk_output_folder_parent(const JqrkOutput* output, char* text, size_t size) {
  if (output->destination.error != 0) return copy_out("", text, size);
  const std::string parent = private_folder_parent(output->destination);
  // An empty parent stands for the temporary root; if that cannot be found either, the text is
  // empty.
  return copy_out(parent.empty() ? temporary_root().value_or("") : parent, text, size);
}

// Both branches leave the errno in output->error, which decides the result below. Only a staged
// open also tells which temporary folder failed and whether the output's folder refused the file.
int jqrk_output_open(JqrkOutput* output, unsigned flags) {
  forget_host_signal();
  const bool reclaim = (flags & JQRK_NO_RECLAIM) == 0;
  if ((flags & JQRK_STAGED) != 0) {
    const std::optional<OutputFailure> failure = output->file.open_staged(output->path, reclaim);
    if (failure) {
      output->error = failure->error;
      output->temporary_folder = failure->temporary_folder;
      output->folder_refused = failure->folder_refused;
    }
  } else if (const auto failure = output->file.open(output->path, reclaim)) {
    output->error = failure->error;
  }
  // Read whether or not the open succeeded, because the message for a failure needs it.
  output->lost_folder = output->file.destination().lost_folder;
  if (output->error == 0) return JQRT_OK;
  // EINTR alone is not a cancel: it gives 13 only when interrupted() agrees, and otherwise 1, as
  // ENOSPC would.
  output->code = output->error == EINTR && interrupted() ? JQRT_ABORTED : JQRT_CANNOT_CREATE;
  return output->code;
}

int jqrk_output_fd(const JqrkOutput* output) {
  return output->file.fd();
}

const char* jqrk_output_folder(const JqrkOutput* output) {
  return output->file.folder().c_str();
}

const char* jqrk_output_private_path(const JqrkOutput* output) {
  return output->file.private_path().c_str();
}

int jqrk_output_commit(JqrkOutput* output, int sync) {
  forget_host_signal();
  const std::optional<FileError> failure = output->file.commit(sync != 0);
  if (!failure) return JQRT_OK;
  output->error = failure->error;
  output->placed = output->file.placed();
  // The same test as in open, but other failures become 4, so that the message speaks of writing
  // and not of creating.
  output->code = output->error == EINTR && interrupted() ? JQRT_ABORTED : JQRT_WRITE_ERROR;
  return output->code;
}

int jqrk_output_error(const JqrkOutput* output) {
  return output->error;
}

size_t jqrk_output_message(const JqrkOutput* output, const char* shown, char* text, size_t size) {
  // A private folder that could not be made is told in a line of its own, which names that folder
  // and leaves `shown` unused.
  if (!output->temporary_folder.empty()) {
    return copy_out(private_folder_failure(output->temporary_folder, output->error), text, size);
  }
  ResultContext context;
  context.output = text_of(shown);
  context.error = output->error;
  context.delivery = output->destination.delivery;
  context.lost_folder = output->lost_folder;
  context.folder_refused = output->folder_refused;
  context.placed = output->placed;
  return copy_out(describe_result(static_cast<int16_t>(output->code), context), text, size);
}

void jqrk_output_free(JqrkOutput* output) {
  delete output;
}

void jqrk_leave_signals_to_host() {
  leave_signals_to_host();
}

int jqrk_ready_to_replace(int fd, const char* target, int sync) {
  return ready_to_replace(fd, text_of(target), sync != 0);
}

}  // extern "C"
