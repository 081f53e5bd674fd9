#pragma once

// Finding the end of a run of plain bytes eight bytes at a time, for the scanners of long texts
// (UTF-8 checks, JSON string reading and writing) whose texts are mostly plain ASCII.

#include <cstddef>
#include <string_view>

namespace base {

// The offset of the first byte at or after `pos` that is not ASCII (0x80 or above), or the
// text's size when there is none.
std::size_t ascii_run_end(std::string_view text, std::size_t pos);

// The offset of the first byte at or after `pos` that a JSON string literal cannot hold as it
// is, or that needs a UTF-8 check: '"', '\', a control character below 0x20, or a byte of 0x80
// or above; the text's size when there is none.
std::size_t json_plain_run_end(std::string_view text, std::size_t pos);

}  // namespace base
