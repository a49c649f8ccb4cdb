// A file name is bytes; where it must be shown as text (a PDF's title, a web page, a message)
// these turn it into valid UTF-8.  A title or a page reads best: each byte that is not part of
// a well-formed UTF-8 sequence becomes U+FFFD, so a Latin-1 "caf\xe9" reads "caf\u{FFFD}".  A
// message must also tell one file from another, so there the byte is written as an escape.
#pragma once

#include <string>
#include <string_view>

namespace jqr::cli {

// The name as valid UTF-8, every other character as it stands: for a title or a web page.
std::string display_name(std::string_view name);

// The name for a message on one line, from which its bytes can be read back: every control
// character (C0, DEL and C1) written as an escape ("\n", "\r", "\t", "\x1b", "\x7f",
// "\u009b"), each byte that is not part of well-formed UTF-8 as "\xHH" ("caf\xe9"), and a
// backslash as "\\"; every other character as it stands.
std::string message_name(std::string_view name);

}  // namespace jqr::cli
