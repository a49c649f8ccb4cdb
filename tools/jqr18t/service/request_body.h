// A request's body as Beast reads it: straight into the request's file as it arrives, either
// as it is or, for multipart/form-data, the document part alone while the form's small fields
// are kept aside.  Nothing of the body is held in memory beyond the piece at hand.
#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/multipart.h"

namespace jqr::service {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Which part of a form is the document, and the fields beside it.  The document is the part
// named "file", or else the only file part; its bytes go to `fd`.
class FormDocument : public MultipartHandler {
 public:
  static constexpr size_t kLongestField = 1024;
  static constexpr size_t kMostFields = 16;

  explicit FormDocument(int fd) : fd_(fd) {}

  bool begin_part(const PartHead& head, std::string& why) override;
  bool part_bytes(std::string_view bytes, std::string& why) override;
  bool end_part(std::string& why) override;
  // Once the body has ended: whether it held a document.
  bool chosen(std::string& why) const;

  const FormFields& fields() const { return fields_; }
  // The document part is the readable notation: by its type, or its file name's .jqn.
  bool notation() const { return notation_; }
  int write_error() const { return write_error_; }

 private:
  enum class Into : uint8_t { document, field, nowhere };

  bool start_document(const PartHead& head, std::string& why);

  int fd_;
  Into into_ = Into::nowhere;
  bool named_ = false;        // a part named "file" has been taken
  unsigned other_files_ = 0;  // file parts under other names
  bool notation_ = false;
  int write_error_ = 0;
  FormFields fields_;
};

struct RequestBody {
  struct value_type {
    int fd = -1;  // the request's file, open while the body is read
    std::unique_ptr<MultipartReader> multipart;
    std::unique_ptr<FormDocument> form;
    uint64_t size = 0;    // bytes of the message's body
    int write_error = 0;  // the errno of a write to the request's file that failed
    std::string refused;  // why a multipart body is not taken

    // Opens (empties) the request's file; false with errno set.
    bool open(const std::string& path);
    // Reads the body as multipart/form-data with this boundary.
    void expect_form(const std::string& boundary);
    void close();
    ~value_type() { close(); }
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      size_t taken = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        if (!take(std::string_view(static_cast<const char*>(b.data()), b.size()), ec)) break;
        taken += b.size();
      }
      return taken;
    }

    void finish(boost::beast::error_code& ec);

   private:
    bool take(std::string_view bytes, boost::beast::error_code& ec);

    value_type& body_;
  };
};

}  // namespace jqr::service
