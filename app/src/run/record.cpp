/*
 * Turns a Record into the JSON text that write_run_record stores. Unset optional values are left
 * out rather than written as null, so a record without finished_ms or exit_code is one where they
 * were not set, while members and refs appear even when empty.
 */
#include "app/run/record.hpp"

#include "base/fs/os_error.hpp"

namespace tessaloom {

base::Json record_to_json(const Record& record) {
  base::Json out = base::Json::object();
  out["schema_version"] = record.schema_version;
  out["run_id"] = record.run_id.value;
  out["graph"] = record.graph;
  out["name"] = record.name;
  out["started_ms"] = record.started_ms;
  if (record.finished_ms) out["finished_ms"] = *record.finished_ms;
  if (record.exit_code) out["exit_code"] = *record.exit_code;
  base::Json members = base::Json::object();
  for (const auto& [name, outcome] : record.members) {
    members[name] = format_member_outcome(outcome);
  }
  out["members"] = std::move(members);
  // Left out when empty; record_member_names likewise takes an empty list as undeclared and uses
  // the keys of members.
  if (!record.declared_members.empty()) {
    base::Json declared = base::Json::array();
    for (const auto& name : record.declared_members) declared.push_back(name);
    out["declared_members"] = std::move(declared);
  }
  base::Json refs = base::Json::array();
  for (const auto& ref : record.refs) refs.push_back(resolved_ref_json(ref));
  out["refs"] = std::move(refs);
  out["events_path"] = base::path_text(record.events_path);
  return out;
}

std::string render_run_record(const Record& record) {
  return base::to_pretty_json(record_to_json(record));
}

}  // namespace tessaloom
