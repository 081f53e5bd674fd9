#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/event/emitter.hpp"
#include "app/testing/memory_writer.hpp"
#include "base/json/json.hpp"
#include "bus/redact/secret_values.hpp"

namespace tessaloom::testing {

// An emitter whose events land in memory, and the envelopes written so far.
class CapturedEvents {
 public:
  explicit CapturedEvents(std::vector<std::string> secrets = {}) {
    emitter =
        new_event_emitter("run-1", TeeWriter(std::nullopt, std::make_unique<MemoryWriter>(sink_)),
                          quillmere::SecretValues(secrets));
    Labels labels;
    labels.run_id = "run-1";
    labels.member = "m";
    emitter = scope_emitter_to_member(emitter, labels);
  }

  std::vector<base::Json> envelopes() const {
    flush_event_sink(*emitter.sink);
    std::vector<base::Json> out;
    std::istringstream in(*sink_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(base::Json::parse(line));
    }
    return out;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& envelope : envelopes()) out.push_back(envelope["kind"].get<std::string>());
    return out;
  }
  // The payload of the first event of `kind` (null when there is none).
  base::Json payload(std::string_view kind) const {
    for (const auto& envelope : envelopes()) {
      if (envelope["kind"] == kind) return envelope["payload"];
    }
    return nullptr;
  }

  EventEmitter emitter;

 private:
  std::shared_ptr<std::string> sink_ = std::make_shared<std::string>();
};

}  // namespace tessaloom::testing
