// The turn-control record (control.json) in a member directory: which live turn the member's
// engine runs, so that `interrupt` can address it.
#include "app/runstore/control_record.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"
#include "base/record/record_vocabulary.hpp"
#include "base/text/utf8.hpp"

namespace tessaloom {
namespace {

using namespace base::record_vocabulary;
using base::Json;

// The text of a path, or nothing when it is not UTF-8 (it could not be read back as the same
// path).
std::optional<std::string> path_as_text(const std::filesystem::path& path) {
  std::string text = path.string();
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Gives nothing as soon as one path has no text. The callers pass that on, so a record is written
// with a complete address or not at all.
std::optional<Json> address_value(const Address& address) {
  Json out = Json::object();
  out["session"] = address.session;
  // An absent session directory leaves its key out instead of writing null; kAddressFields marks
  // the key optional, so both ends agree.
  if (address.session_dir) {
    auto dir = path_as_text(*address.session_dir);
    if (!dir) return std::nullopt;
    out["session_dir"] = *dir;
  }
  auto cwd = path_as_text(address.cwd);
  if (!cwd) return std::nullopt;
  out["cwd"] = *cwd;
  return out;
}

// Puts the tag and the alternative's own fields side by side in one object, the shape read_turn
// takes apart again. The three state words here must stay the same as the ones it compares with.
std::optional<Json> turn_value(const Turn& turn) {
  Json out = Json::object();
  if (const auto* open = std::get_if<turn::Open>(&turn)) {
    out["state"] = "open";
    auto address = address_value(open->address);
    if (!address) return std::nullopt;
    out["address"] = std::move(*address);
  } else if (const auto* between = std::get_if<turn::BetweenTurns>(&turn)) {
    out["state"] = "between_turns";
    auto address = address_value(between->address);
    if (!address) return std::nullopt;
    out["address"] = std::move(*address);
  } else {
    out["state"] = "unavailable";
    // The two checks above leave Unavailable as the only alternative, so std::get cannot throw
    // here. A fourth alternative added to Turn would still compile and throw at this point, so it
    // needs a branch of its own.
    out["reason"] = std::get<turn::Unavailable>(turn).reason;
  }
  return out;
}

// Reading. Each object accepts only its own keys; the tag `state` may stand anywhere in `turn`.

constexpr std::array<FieldSpec<Address>, 3> kAddressFields = {{
    {"session", Presence::required, into<&Address::session, base::read_text>},
    {"session_dir", Presence::optional, into<&Address::session_dir, read_opt_path>},
    {"cwd", Presence::required, into<&Address::cwd, base::read_path_text>},
}};
// Shared by the open and between-turns specs, which take it as a template argument, so it has to
// remain a compile-time constant declared before them.
constexpr RecordSpec<Address> kAddressSpec{"struct Address", kAddressFields,
                                           base::SurplusForm::fewer_elements_in_array, false};

// The tag `state` is not listed although it sits in the same object: read_turn has it skipped when
// it reads these fields.
constexpr std::array<FieldSpec<turn::Open>, 1> kOpenFields = {{
    {"address", Presence::required,
     into<&turn::Open::address, base::read_record_with<kAddressSpec>>},
}};
constexpr RecordSpec<turn::Open> kOpenSpec{"struct Open", kOpenFields,
                                           base::SurplusForm::fewer_elements_in_array, false};

// The same single key as an open turn has, so on file only the `state` word tells the two apart.
constexpr std::array<FieldSpec<turn::BetweenTurns>, 1> kBetweenFields = {{
    {"address", Presence::required,
     into<&turn::BetweenTurns::address, base::read_record_with<kAddressSpec>>},
}};
constexpr RecordSpec<turn::BetweenTurns> kBetweenSpec{
    "struct BetweenTurns", kBetweenFields, base::SurplusForm::fewer_elements_in_array, false};

constexpr std::array<FieldSpec<turn::Unavailable>, 1> kUnavailableFields = {{
    {"reason", Presence::required, into<&turn::Unavailable::reason, base::read_text>},
}};
constexpr RecordSpec<turn::Unavailable> kUnavailableSpec{
    "struct Unavailable", kUnavailableFields, base::SurplusForm::fewer_elements_in_array, false};

// Reads the tag first, wherever it stands, and then reads the same object a second time with the
// spec the tag picks. For {"state":"unavailable","reason":"x"} the second pass uses
// kUnavailableSpec and sees only `reason`.
RecordResult<Turn> read_turn(const ValueRef& v) {
  if (!v.json().is_object()) return std::unexpected(v.type_error("internally tagged enum Turn"));
  auto tag = v.member("state");
  if (!tag) return std::unexpected(v.error("missing field `state`"));
  const Json& word = tag->json();
  // None of the three specs knows `state`, and each refuses keys it does not know, so without this
  // skip every tagged turn would be refused.
  const base::RecordOptions options{.skip_key = "state"};
  // The type is tested before the text is taken, here and in the two tests below, so a tag that is
  // a number or null falls through to the unknown-variant error.
  if (word.is_string() && word.get_ref<const std::string&>() == "open") {
    auto open = BASE_TRY(base::read_record(v, kOpenSpec, options));
    return Turn{std::move(open)};
  }
  if (word.is_string() && word.get_ref<const std::string&>() == "between_turns") {
    auto between = BASE_TRY(base::read_record(v, kBetweenSpec, options));
    return Turn{std::move(between)};
  }
  if (word.is_string() && word.get_ref<const std::string&>() == "unavailable") {
    auto unavailable = BASE_TRY(base::read_record(v, kUnavailableSpec, options));
    return Turn{std::move(unavailable)};
  }
  // The error is raised on the tag, not on the whole turn, and prints it as JSON: the string
  // closed appears in double quotes, the number 3 bare.
  return std::unexpected(tag->error(
      fmt::format("unknown variant {}, expected one of `open`, `between_turns`, `unavailable`",
                  base::to_compact_json(word))));
}

// `schema_version` is only read as a number here; read_turn_control checks its range afterwards.
// `turn` goes through read_turn because its fields depend on its tag.
constexpr std::array<FieldSpec<TurnControlRecord>, 3> kRecordFields = {{
    {"schema_version", Presence::required,
     into<&TurnControlRecord::schema_version, base::read_u32>},
    {"turn", Presence::required, into<&TurnControlRecord::turn, read_turn>},
    {"notes", Presence::optional, into<&TurnControlRecord::notes, read_opt_path>},
}};
constexpr RecordSpec<TurnControlRecord> kRecordSpec{
    "struct TurnControlRecord", kRecordFields, base::SurplusForm::fewer_elements_in_array, false};

// The record in the read file form, or the description of why the text is not one.
std::expected<TurnControlRecord, std::string> parse_turn_control(std::string_view text) {
  // A repeated key is refused at this step because a parsed object holds one value per key, and
  // the record reader could no longer tell that there had been two.
  auto value = base::parse_json(text, base::JsonReadOptions{.refuse_duplicate_keys = true});
  if (!value) return std::unexpected(value.error().render());
  auto record = base::read_record(ValueRef(*value), kRecordSpec);
  if (!record) return std::unexpected(record.error().text());
  return std::move(*record);
}

}  // namespace

// One path without text, in the address or in the notes, gives up the whole record, so a reader is
// never handed one with a key silently missing.
std::optional<std::string> render_turn_control(const TurnControlRecord& record) {
  Json out = Json::object();
  out["schema_version"] = record.schema_version;
  auto turn = turn_value(record.turn);
  if (!turn) return std::nullopt;
  out["turn"] = std::move(*turn);
  if (record.notes) {
    auto notes = path_as_text(*record.notes);
    if (!notes) return std::nullopt;
    out["notes"] = *notes;
  }
  return base::to_compact_json(out);
}

void write_turn_control(const std::filesystem::path& member_dir, const Turn& turn,
                        const std::optional<std::filesystem::path>& notes) {
  // The text is complete before the file is touched. When it cannot be rendered, the function
  // returns early and whatever control.json stood there before stays as it was.
  auto text = render_turn_control(TurnControlRecord{kTurnControlNewest, turn, notes});
  if (!text) return;
  (void)base::write_file_atomic(member_dir / kTurnControlFile, *text,
                                base::AtomicWriteOptions{.mode = 0666});
}

std::expected<TurnControlRecord, std::string> read_turn_control(
    const std::filesystem::path& member_dir) {
  const std::filesystem::path path = member_dir / kTurnControlFile;
  auto text = base::read_file_utf8(path);
  // The cause of the failed read is not looked at, so a member that never wrote the file and one
  // whose file cannot be read get the same answer.
  if (!text) {
    return std::unexpected(std::string(
        "this member opened no controllable turn: only a two-party member's agent side does, "
        "and this run recorded none for it"));
  }
  auto record = parse_turn_control(*text);
  if (!record) {
    return std::unexpected(
        fmt::format("the turn-control record at {} is not one this build can read ({})",
                    base::path_text(path), record.error()));
  }
  // Both bounds are included: 1, 2 and 3 pass, 0 and 4 are refused. The check comes after the
  // strict parse, so a version 4 record with the known keys gets this text, while one with a new
  // key is already refused above as unreadable. The version is not compared with the state, so a
  // version 1 record that says between_turns is accepted.
  if (record->schema_version < kTurnControlOldest || record->schema_version > kTurnControlNewest) {
    return std::unexpected(fmt::format(
        "the turn-control record at {} names schema version {}, and this build reads {} to {}",
        base::path_text(path), record->schema_version, kTurnControlOldest, kTurnControlNewest));
  }
  return std::move(*record);
}

}  // namespace tessaloom
