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
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/record/record_messages.hpp"
#include "base/record/source_tree.hpp"
#include "base/record/value_readers.hpp"
#include "base/text/text_position.hpp"

namespace tessaloom {

// The order of the assignments below is the order of the keys in the text, so moving one changes
// the file's layout. Each optional part is added only when it has something to say, and
// RecordReader maps a missing key back to the same empty state.
base::Json record_to_json(const Record& record) {
  base::Json out = base::Json::object();
  // The version held by the record is written, not kRecordSchemaVersion: a record read as version
  // 1 and written again stays version 1 unless the caller raises it.
  out["schema_version"] = record.schema_version;
  out["run_id"] = record.run_id.value;
  out["graph"] = record.graph;
  out["name"] = record.name;
  out["started_ms"] = record.started_ms;
  if (record.finished_ms) out["finished_ms"] = *record.finished_ms;
  if (record.exit_code) out["exit_code"] = *record.exit_code;
  base::Json members = base::Json::object();
  for (const auto& [name, outcome] : record.members) {
    // Outcomes are stored as their text form, which read_members turns back through
    // parse_member_outcome; the two functions must keep agreeing on the wording.
    members[name] = format_member_outcome(outcome);
  }
  out["members"] = std::move(members);
  if (!record.declared_members.empty()) {
    base::Json declared = base::Json::array();
    for (const auto& name : record.declared_members) declared.push_back(name);
    out["declared_members"] = std::move(declared);
  }
  // Presence is tested here, not emptiness: an empty map is still written as {}, which says that
  // no member has a clock, while a missing key says that this is not known.
  if (record.schedules) {
    base::Json schedules = base::Json::object();
    for (const auto& [name, schedule] : *record.schedules) {
      base::Json entry = base::Json::object();
      entry["every"] = schedule.every;
      entry["resettable"] = schedule.resettable;
      schedules[name] = std::move(entry);
    }
    out["schedules"] = std::move(schedules);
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

// The record file is read with the generic reader, which also keeps where each value ended; an
// error points at the last character of the value that caused it, at the closing quote of a
// repeated key, or at the closing brace of an object that lacks a key.

// One value of the document and where it stands.
struct Entry {
  // Both members are references into the parsed document, so an Entry is cheap to pass around but
  // must not outlive that document.
  const base::Json& value;
  const base::SourceNode& source;
};

// The entry of `key` in an object (a repeated key holds its later value), or none.
std::optional<Entry> member_of(const Entry& object, std::string_view key) {
  // The value and its source tree are walked in step: the n-th held member belongs to the n-th
  // source child. The index therefore advances for every member passed, not just for a match.
  std::size_t index = 0;
  for (const auto& [name, value] : object.value.items()) {
    if (name == key && index < object.source.children.size()) {
      return Entry{value, object.source.children[index]};
    }
    ++index;
  }
  return std::nullopt;
}

// Calls `visit(name, entry)` for each held member of an object, or each element of an array with
// an empty name, in order.
template <class Visit>
std::optional<std::string> for_each_entry(const Entry& container, Visit visit) {
  std::size_t index = 0;
  for (const auto& [name, value] : container.value.items()) {
    if (index >= container.source.children.size()) break;
    // A visitor returns a refusal to stop the walk or nothing to go on, so the first bad entry in
    // order is the one reported.
    if (auto refusal = visit(container.value.is_object() ? name : std::string(),
                             Entry{value, container.source.children[index]})) {
      return refusal;
    }
    ++index;
  }
  return std::nullopt;
}

std::string at(std::string_view reason, const Entry& entry) {
  return base::message_at(reason, entry.source.pos);
}

using Failure = std::unexpected<std::string>;

// Turns the parsed document into a Record, or into one refusal text with its position. The version
// is checked first, then the keys are walked in the order of the text with read_field handling
// each known one, and last the required keys are checked. The helpers return an optional refusal,
// so an empty result means success. The reader holds no state; what has been read lives in the
// Record passed along.
class RecordReader {
 public:
  std::expected<Record, std::string> read(const Entry& document) const {
    if (auto refusal = check_version(document)) return Failure(std::move(*refusal));
    if (!document.value.is_object()) {
      return Failure(at(base::invalid_type_message(document.value, "struct Record"), document));
    }
    Record record;
    // A fresh Record starts at kRecordSchemaVersion, which is 3. Without this line a text that
    // lacks the key would read as version 3 instead of 1; a key that is there overwrites the 1 in
    // read_field.
    record.schema_version = 1;
    std::array<bool, kFieldCount> seen{};
    // The walk goes over the source keys rather than the held members, because a repeated key is
    // held only once as a value and could not be noticed there.
    for (const base::SourceKey& key : document.source.keys) {
      const int field = field_index(key.text);
      if (field < 0) continue;  // keys of later builds are passed over
      if (seen[static_cast<std::size_t>(field)]) {
        return Failure(base::message_at(base::duplicate_field_message(key.text), key.pos));
      }
      seen[static_cast<std::size_t>(field)] = true;
      // For a repeated key this already gives the later value at the first occurrence, so a bad
      // later value is refused for its type before the repetition itself is reached.
      const auto entry = member_of(document, key.text);
      if (!entry) continue;
      if (auto refusal = read_field(field, *entry, record)) return Failure(std::move(*refusal));
    }
    // The order of this list decides which key is named when several are missing: an empty object
    // is refused for `run_id`, with the position of its closing brace.
    for (int field : {kRunId, kGraph, kName, kStartedMs, kEventsPath}) {
      if (!seen[static_cast<std::size_t>(field)]) {
        return Failure(at(base::missing_field_message(kFieldNames[field]), document));
      }
    }
    return record;
  }

 private:
  // Each value doubles as an index into kFieldNames and into the `seen` array of read, so
  // kFieldCount has to stay last.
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
    kSchedules,
    kRefs,
    kEventsPath,
    kFieldCount
  };
  // Must follow the order of Field: kExitCode is 6, and entry 6 here is "exit_code". The array
  // size catches a name too many, but a forgotten one only leaves an empty name at the end.
  static constexpr std::array<std::string_view, kFieldCount> kFieldNames{
      "schema_version",   "run_id",      "graph",     "name",
      "started_ms",       "finished_ms", "exit_code", "members",
      "declared_members", "schedules",   "refs",      "events_path"};

  static int field_index(std::string_view key) {
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      if (kFieldNames[i] == key) return static_cast<int>(i);
    }
    return -1;
  }

  // A version this build cannot know is refused before anything else is looked at.
  static std::optional<std::string> check_version(const Entry& document) {
    // Something other than an object passes here, so that read can refuse it with its own type
    // message.
    if (!document.value.is_object()) return std::nullopt;
    const auto found = member_of(document, "schema_version");
    if (!found) return std::nullopt;
    const base::Json& value = found->value;
    std::optional<std::uint64_t> version;
    // Signed and unsigned integers are held differently, so both forms are brought to one unsigned
    // type. A negative number, a fraction or a string leaves `version` empty and is judged later
    // by read_field.
    if (value.is_number_unsigned()) version = value.get<std::uint64_t>();
    if (value.is_number_integer() && !value.is_number_unsigned() &&
        value.get<std::int64_t>() >= 0) {
      version = static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    // With a current version of 3, a 3 passes and a 4 is refused. Since the comparison is in 64
    // bits, 5000000000 is also reported as a newer version, rather than as a number too large for
    // read_u32.
    if (!version || *version <= kRecordSchemaVersion) return std::nullopt;
    return at(fmt::format("record schema version {} is newer than this build reads ({}); the run "
                          "was recorded by a later tessaloom",
                          *version, kRecordSchemaVersion),
              *found);
  }

  // Joins the value readers to the refusal style used here: a failure becomes text with the
  // entry's position and leaves `into` untouched, a success is moved into it.
  template <typename T>
  static std::optional<std::string> take(base::RecordResult<T> result, const Entry& entry,
                                         T& into) {
    if (!result) return at(result.error().message, entry);
    into = std::move(*result);
    return std::nullopt;
  }

  static std::optional<std::string> read_field(int field, const Entry& entry, Record& record) {
    const base::ValueRef value(entry.value);
    switch (field) {
      case kSchemaVersion:
        return take(base::read_u32(value), entry, record.schema_version);
      case kRunId: {
        std::string text;
        if (auto refusal = take(base::read_text(value), entry, text)) return refusal;
        // The text goes through check_run_id before it reaches the record, so a Record from this
        // reader carries only an id that passed that check.
        auto id = check_run_id(text);
        if (!id) return at(fmt_app_error(id.error()), entry);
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
        // An explicit null counts as absent: the field stays empty and no refusal is given. The
        // writer leaves the key out instead of writing null.
        if (entry.value.is_null()) return std::nullopt;
        {
          // `take` writes to a plain integer, not to an optional, hence the local; the record's
          // field is set only after the read succeeded.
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
      case kSchedules:
        return read_schedules(entry, record);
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

  static std::optional<std::string> read_exit_code(const Entry& entry, Record& record) {
    const base::Json& j = entry.value;
    if (j.is_null()) return std::nullopt;
    if (!j.is_number_integer()) return at(base::invalid_type_message(j, "i32"), entry);
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    // An unsigned value is compared as unsigned, because reading a huge one as int64 first could
    // turn it negative and let it slip under kMax. So -1 and 2147483647 are accepted, while
    // 4294967295 is refused rather than narrowed to -1.
    const bool in_range = j.is_number_unsigned()
                              ? j.get<std::uint64_t>() <= kMax
                              : (j.get<std::int64_t>() >= kMin && j.get<std::int64_t>() <= kMax);
    if (!in_range) return at(base::invalid_value_message(j, "i32"), entry);
    record.exit_code = static_cast<std::int32_t>(j.get<std::int64_t>());
    return std::nullopt;
  }

  static std::optional<std::string> read_members(const Entry& entry, Record& record) {
    if (!entry.value.is_object()) {
      return at(base::invalid_type_message(entry.value, "a map"), entry);
    }
    record.members.clear();
    // A name given twice keeps its later outcome.
    return for_each_entry(entry, [&](const std::string& name, const Entry& member) {
      std::optional<std::string> refusal;
      if (!member.value.is_string()) {
        refusal = at(base::invalid_type_message(member.value, "a string"), member);
      } else if (auto outcome = parse_member_outcome(member.value.get<std::string>())) {
        record.members.insert_or_assign(name, std::move(*outcome));
      } else {
        // parse_member_outcome knows only the text it was given, so the position of the value in
        // the file is added here.
        refusal = at(outcome.error(), member);
      }
      return refusal;
    });
  }

  static std::optional<std::string> read_declared(const Entry& entry, Record& record) {
    if (!entry.value.is_array()) {
      return at(base::invalid_type_message(entry.value, "a sequence"), entry);
    }
    record.declared_members.clear();
    return for_each_entry(entry, [&](const std::string&, const Entry& element) {
      std::string name;
      // The refusal carries the position of the element, not of the whole array. Names are
      // appended in file order and are not sorted or checked for repeats.
      auto refusal = take(base::read_text(base::ValueRef(element.value)), element, name);
      if (!refusal) record.declared_members.push_back(std::move(name));
      return refusal;
    });
  }

  static std::optional<std::string> read_schedules(const Entry& entry, Record& record) {
    if (!entry.value.is_object()) {
      return at(base::invalid_type_message(entry.value, "a map"), entry);
    }
    // Filled apart from the record and moved in only when every entry was read. That assignment is
    // also what makes the optional present, so {} reads as a known, empty set of clocks. A null is
    // refused above, unlike for `finished_ms`.
    std::map<std::string, RecordedSchedule> schedules;
    auto refusal = for_each_entry(entry, [&](const std::string& name, const Entry& member) {
      if (!member.value.is_object()) {
        // The optional is spelled out because the lambda has no declared return type: its return
        // statements must all give the same type, and a bare string beside `refusal` would not
        // compile.
        return std::optional<std::string>(
            at(base::invalid_type_message(member.value, "struct RecordedSchedule"), member));
      }
      RecordedSchedule schedule;
      std::optional<std::string> refusal;
      // Neither key is required: a schedule without `every` keeps 0 and one without `resettable`
      // keeps false.
      if (const auto every = member_of(member, "every")) {
        refusal = take(base::read_u64(base::ValueRef(every->value)), *every, schedule.every);
      }
      // The test of `refusal` keeps a good `resettable` from overwriting the refusal of a bad
      // `every`.
      if (const auto resettable = member_of(member, "resettable"); resettable && !refusal) {
        refusal = take(base::read_bool(base::ValueRef(resettable->value)), *resettable,
                       schedule.resettable);
      }
      if (!refusal) schedules.insert_or_assign(name, schedule);
      return refusal;
    });
    if (refusal) return refusal;
    record.schedules = std::move(schedules);
    return std::nullopt;
  }

  static std::optional<std::string> read_refs(const Entry& entry, Record& record) {
    if (!entry.value.is_array()) {
      return at(base::invalid_type_message(entry.value, "a sequence"), entry);
    }
    record.refs.clear();
    return for_each_entry(entry, [&](const std::string&, const Entry& element) {
      auto ref = read_ref(element);
      // read_ref has already put the position into its text, so it is passed on as it is.
      if (!ref) return std::optional<std::string>(std::move(ref.error()));
      record.refs.push_back(std::move(*ref));
      return std::optional<std::string>();
    });
  }

  // Works as `read` does for the whole record, on a smaller scale: walk the source keys, refuse a
  // repeated one, then look for missing ones. Unlike a schedule's keys, all three are required.
  static std::expected<ResolvedRef, std::string> read_ref(const Entry& element) {
    if (!element.value.is_object()) {
      return Failure(at(base::invalid_type_message(element.value, "struct ResolvedRef"), element));
    }
    static constexpr std::array<std::string_view, 3> kRefFields{"origin", "sha256", "bytes"};
    ResolvedRef ref;
    std::array<bool, 3> seen{};
    for (const base::SourceKey& key : element.source.keys) {
      std::size_t field = 0;
      while (field < kRefFields.size() && kRefFields[field] != key.text) ++field;
      // The search ran off the end of kRefFields, so the key is unknown and is skipped.
      if (field == kRefFields.size()) continue;
      if (seen[field]) {
        return Failure(base::message_at(base::duplicate_field_message(key.text), key.pos));
      }
      seen[field] = true;
      const auto entry = member_of(element, key.text);
      if (!entry) continue;
      const base::ValueRef value(entry->value);
      std::optional<std::string> refusal;
      // The numbers are positions in kRefFields, so reordering that array means changing these
      // three lines too.
      if (field == 0) refusal = take(base::read_text(value), *entry, ref.origin);
      if (field == 1) refusal = take(base::read_text(value), *entry, ref.sha256);
      if (field == 2) refusal = take(base::read_u64(value), *entry, ref.bytes);
      if (refusal) return Failure(std::move(*refusal));
    }
    // The first gap in kRefFields order is reported: a ref holding only `bytes` is refused for
    // `origin`.
    for (std::size_t field = 0; field < kRefFields.size(); ++field) {
      if (!seen[field]) {
        return Failure(at(base::missing_field_message(kRefFields[field]), element));
      }
    }
    return ref;
  }
};

}  // namespace

std::expected<Record, std::string> parse_run_record(std::string_view text) {
  auto document = base::parse_json_with_source(text);
  // Text that is not valid JSON stops here with the parser's own rendered message; RecordReader
  // sees only a document that parsed.
  if (!document) return Failure(document.error().render());
  // The Entry refers into `document`, which lives until this function returns. The Record owns its
  // strings and maps, so it can leave while the document is destroyed.
  return RecordReader().read(Entry{document->value, document->source});
}

}  // namespace tessaloom
