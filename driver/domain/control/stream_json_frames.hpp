#pragma once

// The stream-json lines a controlled claude-style turn exchanges on the child's standard
// streams: the user message that opens or redirects a turn, the interrupt request, and the
// result line that ends a turn.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/domain/harness/harness_descriptor.hpp"

namespace bridlewick {

// {"type":"user","message":{"role":"user","content":[{"type":"text","text":...}]}} and a line
// feed; none for any mechanism but the stream-json one.
std::optional<std::string> build_user_message_frame(ControlMechanism mechanism,
                                                    std::string_view text);

// {"type":"control_request","request_id":"bwk-control-<n>","request":{"subtype":"interrupt"}}.
std::optional<std::string> build_interrupt_request_frame(ControlMechanism mechanism,
                                                         std::uint64_t count);

// A line that, trimmed, starts with "{", reads as an object and has `type` "result".
bool is_turn_result_line(ControlMechanism mechanism, std::string_view line);

}  // namespace bridlewick
