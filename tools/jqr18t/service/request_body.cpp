// The request's body into its file, and the document part of a form.
#include "service/request_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <cerrno>

#include "common/file_io.h"
#include "service/tasks.h"

namespace jqr::service {

namespace {

// Under four characters, `size() - 4` would wrap around and substr would throw. Only ASCII
// capitals are folded, so "A.JQN" matches whatever the locale.
bool ends_with_notation_extension(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return tail == ".jqn";
}

}  // namespace

// Both calls are needed: ftruncate leaves the file offset alone, so if an earlier file part had
// written 500 bytes, the new document would otherwise start after a 500-byte hole of zeros.
bool FormDocument::start_document(const PartHead& head, std::string& why) {
  // The part named "file" wins over any file part before it.
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
    write_error_ = errno;
    why = "cannot store the document: " + cli::error_text(errno);
    return false;
  }
  // Assigned afresh, so the answer for a replaced document does not carry over to the part named
  // "file".
  notation_ = head.content_type == kNotationType ||
              (head.filename && ends_with_notation_extension(*head.filename));
  into_ = Into::document;
  return true;
}

// The name is tested before the filename, so a part named "file" is the document even without one.
// For file parts "a", then "file", "a" is stored and then overwritten; in the other order "a" is
// skipped.
bool FormDocument::begin_part(const PartHead& head, std::string& why) {
  if (head.name == "file") {
    if (named_) {
      why = "the form has two parts named 'file'";
      return false;
    }
    named_ = true;
    return start_document(head, why);
  }
  if (head.filename) {
    ++other_files_;
    // Later file parts are still counted, which lets chosen() refuse an ambiguous form.
    if (!named_ && other_files_ == 1) return start_document(head, why);
    into_ = Into::nowhere;
    return true;
  }
  if (fields_.size() == kMostFields) {
    why = "the form has more than " + std::to_string(kMostFields) + " fields";
    return false;
  }
  fields_.emplace_back(head.name, std::string());
  into_ = Into::field;
  return true;
}

bool FormDocument::part_bytes(std::string_view bytes, std::string& why) {
  switch (into_) {
    case Into::document:
      if (!cli::write_all(fd_, bytes)) {
        write_error_ = errno;
        why = "cannot store the document: " + cli::error_text(errno);
        return false;
      }
      return true;
    case Into::field:
      // Checked before appending, across all pieces of the field: with 1000 bytes held, 24 more
      // fit and 25 are refused.
      if (fields_.back().second.size() + bytes.size() > kLongestField) {
        why = "the form field '" + fields_.back().first + "' is longer than " +
              std::to_string(kLongestField) + " bytes";
        return false;
      }
      fields_.back().second.append(bytes);
      return true;
    case Into::nowhere:
      return true;
  }
  return true;
}

bool FormDocument::end_part(std::string&) {
  into_ = Into::nowhere;
  return true;
}

bool FormDocument::chosen(std::string& why) const {
  if (named_ || other_files_ == 1) return true;
  why = other_files_ == 0 ? "the form has no file part: send the document as the part 'file'"
                          : "the form has " + std::to_string(other_files_) +
                                " file parts and none is named 'file'";
  return false;
}

// Closing first keeps a reused body from leaking its descriptor. The multipart reader goes before
// the form it was built on.
bool RequestBody::value_type::open(const std::string& path) {
  close();
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  size = 0;
  write_error = 0;
  refused.clear();
  multipart.reset();
  form.reset();
  return fd >= 0;
}

// Call after open(): the form copies `fd` as it is now, and open() discards both objects.
void RequestBody::value_type::expect_form(const std::string& boundary) {
  form = std::make_unique<FormDocument>(fd);
  multipart = std::make_unique<MultipartReader>(boundary, *form);
}

void RequestBody::value_type::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool RequestBody::reader::take(std::string_view bytes, boost::beast::error_code& ec) {
  body_.size += bytes.size();
  if (body_.multipart) {
    if (body_.multipart->feed(bytes)) return true;
    // Stays 0 when the form itself was refused, which tells that apart from a failed write, as
    // both end in bad_message.
    body_.write_error = body_.form->write_error();
    body_.refused = body_.multipart->error();
    ec = boost::system::errc::make_error_code(boost::system::errc::bad_message);
    return false;
  }
  if (cli::write_all(body_.fd, bytes)) return true;
  body_.write_error = errno;
  ec = boost::beast::error_code(errno, boost::system::system_category());
  return false;
}

void RequestBody::reader::finish(boost::beast::error_code& ec) {
  ec = {};
  if (!body_.multipart) return;
  std::string why;
  // chosen() runs only if the multipart reader finished well; otherwise `why` stays empty and the
  // reader's own error is reported.
  if (!body_.multipart->finish() || !body_.form->chosen(why)) {
    body_.refused = why.empty() ? body_.multipart->error() : why;
    ec = boost::system::errc::make_error_code(boost::system::errc::bad_message);
  }
}

}  // namespace jqr::service
