// The page at /: drop or pick a document, see its print preview, download its Navy DIF file
// and its PDF print.  Everything it needs is in it; it fetches nothing from elsewhere.
#pragma once

#include <cstdint>

#include "service/reply.h"

namespace jqr::service {

// The page with a fresh nonce for its script, and the policy that admits only that script;
// it tells the largest document the service takes.
Reply page_reply(uint64_t max_bytes);

// The policy of every answer but the page: nothing may run, load or be fetched; the inline
// style of a preview may apply, and the document is sandboxed.
inline constexpr char kDocumentPolicy[] =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'; sandbox";

}  // namespace jqr::service
