// A run's record, record.json: the record type, how it is written (pretty, keys in the file's
// order) and how every version of it is read back.
#include "app/runstore/record.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/fs/os_error.hpp"
#include "base/json/json_reader.hpp"
#include "base/record/record_messages.hpp"
#include "base/text/text_position.hpp"
#include "base/record/value_readers.hpp"
#include "base/json/json.hpp"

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

namespace {

// The record file is read with the generic reader first; errors past that point are placed by
// a second, shallow walk over the same (already accepted) text, which finds where each entry's
// key and value stand. An error points at the last character of the value that caused it, or at
// the closing brace of an object that lacks a key.

struct Entry {
  std::string key;
  std::size_t key_last = 0;  // offset of the key's closing quote
  std::size_t value_start = 0;
  std::size_t value_last = 0;  // offset of the value's last character
  base::Json value;
};

struct ObjectScan {
  std::vector<Entry> entries;
  std::size_t close = 0;  // offset of "}"
};

struct ArrayScan {
  std::vector<Entry> elements;  // keys unused
  std::size_t close = 0;        // offset of "]"
};

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && base::is_json_white_space(text[pos])) ++pos;
  return pos;
}

// "at line {} column {}" of the character at `offset`; past the end, the place just after the
// last character, on its line.
std::string at_offset(std::string_view reason, std::string_view text, std::size_t offset) {
  if (offset < text.size() || text.empty()) {
    return base::message_at(reason, base::source_pos_at(text, offset));
  }
  base::SourcePos pos = base::source_pos_at(text, text.size() - 1);
  ++pos.column;
  return base::message_at(reason, pos);
}

// The text is known to be valid JSON, so a failure here cannot happen; it is still answered
// with an empty scan rather than a crash.
std::optional<ObjectScan> scan_object(std::string_view text, std::size_t pos) {
  ObjectScan scan;
  pos = skip_space(text, pos);
  if (pos >= text.size() || text[pos] != '{') return std::nullopt;
  pos = skip_space(text, pos + 1);
  if (pos < text.size() && text[pos] == '}') {
    scan.close = pos;
    return scan;
  }
  while (pos < text.size()) {
    auto key = base::parse_json_value_at(text, pos);
    if (!key || !key->value.is_string()) return std::nullopt;
    Entry entry;
    entry.key = key->value.get<std::string>();
    entry.key_last = key->end - 1;
    pos = skip_space(text, key->end);
    if (pos >= text.size() || text[pos] != ':') return std::nullopt;
    entry.value_start = skip_space(text, pos + 1);
    auto value = base::parse_json_value_at(text, entry.value_start);
    if (!value) return std::nullopt;
    entry.value_last = value->end - 1;
    entry.value = std::move(value->value);
    scan.entries.push_back(std::move(entry));
    pos = skip_space(text, value->end);
    if (pos < text.size() && text[pos] == ',') {
      pos = skip_space(text, pos + 1);
      continue;
    }
    if (pos < text.size() && text[pos] == '}') {
      scan.close = pos;
      return scan;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ArrayScan> scan_array(std::string_view text, std::size_t pos) {
  ArrayScan scan;
  pos = skip_space(text, pos);
  if (pos >= text.size() || text[pos] != '[') return std::nullopt;
  pos = skip_space(text, pos + 1);
  if (pos < text.size() && text[pos] == ']') {
    scan.close = pos;
    return scan;
  }
  while (pos < text.size()) {
    Entry element;
    element.value_start = pos;
    auto value = base::parse_json_value_at(text, pos);
    if (!value) return std::nullopt;
    element.value_last = value->end - 1;
    element.value = std::move(value->value);
    scan.elements.push_back(std::move(element));
    pos = skip_space(text, value->end);
    if (pos < text.size() && text[pos] == ',') {
      pos = skip_space(text, pos + 1);
      continue;
    }
    if (pos < text.size() && text[pos] == ']') {
      scan.close = pos;
      return scan;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

using Failure = std::unexpected<std::string>;

class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : text_(text) {}

  std::expected<Record, std::string> read(const base::Json& document) {
    if (auto refusal = check_version(document)) return Failure(std::move(*refusal));
    if (!document.is_object()) {
      return Failure(at_value_end(base::invalid_type_message(document, "struct Record")));
    }
    auto scan = scan_object(text_, 0);
    if (!scan) return Failure(at_value_end("unreadable record"));

    Record record;
    record.schema_version = 1;
    std::array<bool, kFieldCount> seen{};
    for (const auto& entry : scan->entries) {
      const int field = field_index(entry.key);
      if (field < 0) continue;  // keys of later builds are passed over
      if (seen[static_cast<std::size_t>(field)]) {
        return Failure(at_offset(base::duplicate_field_message(entry.key), text_, entry.key_last));
      }
      seen[static_cast<std::size_t>(field)] = true;
      if (auto refusal = read_field(field, entry, record)) return Failure(std::move(*refusal));
    }
    for (int field : {kRunId, kGraph, kName, kStartedMs, kEventsPath}) {
      if (!seen[static_cast<std::size_t>(field)]) {
        return Failure(
            at_offset(base::missing_field_message(kFieldNames[field]), text_, scan->close));
      }
    }
    return record;
  }

 private:
  enum Field {
    kSchemaVersion,
    kRunId,
    kGraph,
    kName,
    kStartedMs,
    kFinishedMs,
    kExitCode,
    kMembers,
    kDeclaredMembers,
    kRefs,
    kEventsPath,
    kFieldCount
  };
  static constexpr std::array<std::string_view, kFieldCount> kFieldNames{
      "schema_version",   "run_id",      "graph",      "name",
      "started_ms",       "finished_ms", "exit_code",  "members",
      "declared_members", "refs",        "events_path"};

  static int field_index(std::string_view key) {
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      if (kFieldNames[i] == key) return static_cast<int>(i);
    }
    return -1;
  }

  std::string at_value_end(std::string_view reason) const {
    std::size_t last = text_.size();
    while (last > 0 && base::is_json_white_space(text_[last - 1])) --last;
    return at_offset(reason, text_, last == 0 ? 0 : last - 1);
  }

  // A version this build cannot know is refused before anything else is looked at.
  std::optional<std::string> check_version(const base::Json& document) const {
    if (!document.is_object()) return std::nullopt;
    auto it = document.find("schema_version");
    if (it == document.end()) return std::nullopt;
    std::optional<std::uint64_t> version;
    if (it->is_number_unsigned()) version = it->get<std::uint64_t>();
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= 0) {
      version = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    if (!version || *version <= kRecordSchemaVersion) return std::nullopt;
    const std::string reason = fmt::format(
        "record schema version {} is newer than this build reads ({}); the run was recorded by a "
        "later tessaloom",
        *version, kRecordSchemaVersion);
    if (auto scan = scan_object(text_, 0)) {
      for (auto entry = scan->entries.rbegin(); entry != scan->entries.rend(); ++entry) {
        if (entry->key == "schema_version") return at_offset(reason, text_, entry->value_last);
      }
    }
    return at_value_end(reason);
  }

  template <typename T>
  std::optional<std::string> take(base::RecordResult<T> result, const Entry& at, T& into) const {
    if (!result) return at_offset(result.error().message, text_, at.value_last);
    into = std::move(*result);
    return std::nullopt;
  }

  std::optional<std::string> read_field(int field, const Entry& entry, Record& record) const {
    const base::ValueRef value(entry.value);
    switch (field) {
      case kSchemaVersion:
        return take(base::read_u32(value), entry, record.schema_version);
      case kRunId: {
        std::string text;
        if (auto refusal = take(base::read_text(value), entry, text)) return refusal;
        auto id = check_run_id(text);
        if (!id) return at_offset(fmt_app_error(id.error()), text_, entry.value_last);
        record.run_id = std::move(*id);
        return std::nullopt;
      }
      case kGraph:
        return take(base::read_text(value), entry, record.graph);
      case kName:
        return take(base::read_text(value), entry, record.name);
      case kStartedMs:
        return take(base::read_u64(value), entry, record.started_ms);
      case kFinishedMs:
        if (entry.value.is_null()) return std::nullopt;
        {
          std::uint64_t ms = 0;
          if (auto refusal = take(base::read_u64(value), entry, ms)) return refusal;
          record.finished_ms = ms;
        }
        return std::nullopt;
      case kExitCode:
        return read_exit_code(entry, record);
      case kMembers:
        return read_members(entry, record);
      case kDeclaredMembers:
        return read_declared(entry, record);
      case kRefs:
        return read_refs(entry, record);
      case kEventsPath: {
        std::string text;
        if (auto refusal = take(base::read_text(value), entry, text)) return refusal;
        record.events_path = std::filesystem::path(std::move(text));
        return std::nullopt;
      }
      default:
        return std::nullopt;
    }
  }

  std::optional<std::string> read_exit_code(const Entry& entry, Record& record) const {
    const base::Json& j = entry.value;
    if (j.is_null()) return std::nullopt;
    if (!j.is_number_integer()) {
      return at_offset(base::invalid_type_message(j, "i32"), text_, entry.value_last);
    }
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    const bool in_range = j.is_number_unsigned()
                              ? j.get<std::uint64_t>() <= kMax
                              : (j.get<std::int64_t>() >= kMin && j.get<std::int64_t>() <= kMax);
    if (!in_range) return at_offset(base::invalid_value_message(j, "i32"), text_, entry.value_last);
    record.exit_code = static_cast<std::int32_t>(j.get<std::int64_t>());
    return std::nullopt;
  }

  std::optional<std::string> read_members(const Entry& entry, Record& record) const {
    if (!entry.value.is_object()) {
      return at_offset(base::invalid_type_message(entry.value, "a map"), text_, entry.value_last);
    }
    auto scan = scan_object(text_, entry.value_start);
    if (!scan) return at_offset("unreadable members", text_, entry.value_last);
    record.members.clear();
    for (const auto& member : scan->entries) {
      if (!member.value.is_string()) {
        return at_offset(base::invalid_type_message(member.value, "a string"), text_,
                         member.value_last);
      }
      auto outcome = parse_member_outcome(member.value.get<std::string>());
      if (!outcome) return at_offset(outcome.error(), text_, member.value_last);
      // A name given twice keeps its later outcome.
      record.members.insert_or_assign(member.key, std::move(*outcome));
    }
    return std::nullopt;
  }

  std::optional<std::string> read_declared(const Entry& entry, Record& record) const {
    if (!entry.value.is_array()) {
      return at_offset(base::invalid_type_message(entry.value, "a sequence"), text_,
                       entry.value_last);
    }
    auto scan = scan_array(text_, entry.value_start);
    if (!scan) return at_offset("unreadable declared members", text_, entry.value_last);
    record.declared_members.clear();
    for (const auto& element : scan->elements) {
      std::string name;
      if (auto refusal = take(base::read_text(base::ValueRef(element.value)), element, name)) {
        return refusal;
      }
      record.declared_members.push_back(std::move(name));
    }
    return std::nullopt;
  }

  std::optional<std::string> read_refs(const Entry& entry, Record& record) const {
    if (!entry.value.is_array()) {
      return at_offset(base::invalid_type_message(entry.value, "a sequence"), text_,
                       entry.value_last);
    }
    auto scan = scan_array(text_, entry.value_start);
    if (!scan) return at_offset("unreadable refs", text_, entry.value_last);
    record.refs.clear();
    for (const auto& element : scan->elements) {
      auto ref = read_ref(element);
      if (!ref) return std::move(ref.error());
      record.refs.push_back(std::move(*ref));
    }
    return std::nullopt;
  }

  std::expected<ResolvedRef, std::string> read_ref(const Entry& element) const {
    if (!element.value.is_object()) {
      return Failure(at_offset(base::invalid_type_message(element.value, "struct ResolvedRef"),
                               text_, element.value_last));
    }
    auto scan = scan_object(text_, element.value_start);
    if (!scan) return Failure(at_offset("unreadable ref", text_, element.value_last));
    static constexpr std::array<std::string_view, 3> kRefFields{"origin", "sha256", "bytes"};
    ResolvedRef ref;
    std::array<bool, 3> seen{};
    for (const auto& entry : scan->entries) {
      std::size_t field = 0;
      while (field < kRefFields.size() && kRefFields[field] != entry.key) ++field;
      if (field == kRefFields.size()) continue;
      if (seen[field]) {
        return Failure(at_offset(base::duplicate_field_message(entry.key), text_, entry.key_last));
      }
      seen[field] = true;
      const base::ValueRef value(entry.value);
      std::optional<std::string> refusal;
      if (field == 0) refusal = take(base::read_text(value), entry, ref.origin);
      if (field == 1) refusal = take(base::read_text(value), entry, ref.sha256);
      if (field == 2) refusal = take(base::read_u64(value), entry, ref.bytes);
      if (refusal) return Failure(std::move(*refusal));
    }
    for (std::size_t field = 0; field < kRefFields.size(); ++field) {
      if (!seen[field]) {
        return Failure(
            at_offset(base::missing_field_message(kRefFields[field]), text_, scan->close));
      }
    }
    return ref;
  }

  std::string_view text_;
};

}  // namespace

std::expected<Record, std::string> parse_run_record(std::string_view text) {
  auto document = base::parse_json(text);
  if (!document) return Failure(document.error().render());
  return RecordReader(text).read(*document);
}

}  // namespace tessaloom
