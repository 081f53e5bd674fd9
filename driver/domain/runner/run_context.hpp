#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driver/domain/turn/action_event.hpp"
#include "driver/domain/version/driver_version.hpp"

namespace bridlewick {

// The host's receiver of a streamed turn's tool-call events, called on the turn's thread once
// per event in output order, after the event reached the history. Answering true stops the
// turn at that line. A run that does not stream never calls it.
class ActionEventSink {
 public:
  virtual ~ActionEventSink() = default;
  virtual bool on_event(std::string_view identity, const ActionEvent& event) = 0;
};

// What a caller passes beside the request: the version the report names, its stop flag
// (raised by the caller, read by the waits, workers and live turns), the optional event sink,
// and whether the driver may install its own SIGINT/SIGTERM handlers (only a caller that owns
// the whole process asks for that).
struct RunContext {
  std::optional<std::string> version;
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ActionEventSink> event_sink;
  bool install_signal_handlers = false;

  std::string_view version_text() const {
    return version ? std::string_view(*version) : driver_version();
  }
};

}  // namespace bridlewick
