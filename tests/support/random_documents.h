// Random intermediate documents for the tests that compare two ways of converting them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace jqr::test {

// Mostly text and the common tokens, now and then a header or footer, a column block, an
// unknown token, a byte the filter drops; some end in a cut-off token or a malformed ESC.
std::string random_document(uint32_t seed, size_t size);

// A token every few bytes, of the forms the buffered path translates itself and of those it
// must leave to the dispatch.
std::string random_dense_document(uint32_t seed, size_t size);

// Headers and footers one after the other, holding '#' signs, page number marks and the pieces
// of a token-dense document, with a little of the same between them.
std::string random_header_document(uint32_t seed, size_t size);

// Headers and footers bent out of shape: openings with odd, long, missing or extra fields, a
// field ended by the RS, tokens nested in the fields, one cut off by the end; inside them '#'
// at every place, the tokens of a header with and without fields, stray RS and US bytes, an
// opening inside an opening and closings with nothing open.
std::string random_awkward_header_document(uint32_t seed, size_t size);

}  // namespace jqr::test
