#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/event/labels.hpp"
#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"

namespace tessaloom {

// Something an event points to.
struct ArtifactRef {
  std::string id;
  std::string kind;
  std::uint64_t bytes = 0;

  bool operator==(const ArtifactRef&) const = default;
};

// One event as built and written. `kind` holds the kind's name.
struct Envelope {
  std::uint32_t v = 1;
  std::string ts;
  std::string stream;
  std::uint64_t seq = 0;
  std::string source;
  std::string kind;
  std::optional<std::string> phase;
  Labels labels;
  base::Json payload = base::Json::object();
  std::vector<ArtifactRef> artifacts;
};

// The envelope as one compact JSON line ending in a newline, keys in the fixed order
// v, ts, stream, seq, source, kind, phase (when present), labels, payload, artifacts.
std::string write_envelope_line(const Envelope& envelope);

}  // namespace tessaloom
