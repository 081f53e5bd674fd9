/*
 * Serialises an event by appending each field to one string in a fixed order, instead of building
 * a JSON tree first. Text fields go through the JSON string writer for escaping, while numbers and
 * punctuation are written directly.
 */
#include "app/event/envelope.hpp"

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"

namespace tessaloom {

std::string write_envelope_line(const Envelope& e) {
  std::string out;
  out.reserve(256);
  // Doubled braces are fmt's escape for a literal one, so with `v` at 1 this appends
  // `{"v":1,"ts":`.
  fmt::format_to(std::back_inserter(out), "{{\"v\":{},\"ts\":", e.v);
  base::append_json_string(out, e.ts);
  out.append(",\"stream\":");
  base::append_json_string(out, e.stream);
  fmt::format_to(std::back_inserter(out), ",\"seq\":{},\"source\":", e.seq);
  base::append_json_string(out, e.source);
  out.append(",\"kind\":");
  base::append_json_string(out, e.kind);
  // An absent phase drops the key altogether; it is not written as null.
  if (e.phase) {
    out.append(",\"phase\":");
    base::append_json_string(out, *e.phase);
  }
  out.append(",\"labels\":");
  write_labels_json(out, e.labels);
  out.append(",\"payload\":");
  // Readers can count on the payload being an object: null, an array or a scalar is replaced by an
  // empty one.
  if (e.payload.is_object()) {
    base::append_compact_json(out, e.payload);
  } else {
    out.append("{}");
  }
  out.append(",\"artifacts\":[");
  bool first = true;
  for (const auto& artifact : e.artifacts) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"id\":");
    base::append_json_string(out, artifact.id);
    out.append(",\"kind\":");
    base::append_json_string(out, artifact.kind);
    fmt::format_to(std::back_inserter(out), ",\"bytes\":{}}}", artifact.bytes);
  }
  out.append("]}\n");
  return out;
}

}  // namespace tessaloom
