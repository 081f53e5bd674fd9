#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bridlewick {

// A failure a tool reports as the whole of its text output, as goose did ("Ran into this error:
// Rate limit exceeded ...", exit 0): after the banner goose opens with unless it is quiet, the
// output is `prefix`, the failure's words, and nothing else but goose's closing advice ("Please
// retry if you think this is a transient or recoverable error."); without that advice the words
// are one line. The result is the words, trimmed (empty when there are none). An answer that
// quotes such a line among words of its own is an answer, and gives none.
std::optional<std::string> whole_output_failure(std::string_view prefix,
                                                std::string_view stdout_text);

}  // namespace bridlewick
