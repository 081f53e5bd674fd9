// Why a note went unanswered, as a close reason that survives the trip through a reply text.

#include "judge/note/undelivered.hpp"

#include <array>
#include <optional>

#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"
#include "base/json/json.hpp"

namespace vantorel {
namespace {

// One row per variant, in variant order: its tag, its one field and its display text around it.
struct UndeliveredRow {
  // The tag and the field name are written into the JSON without escaping, so neither may hold a
  // quote, a backslash or a control character.
  std::string_view tag;
  std::string_view field;
  std::string_view before;
  std::string_view after;
};

constexpr std::string_view kAdvice =
    "Relaunch the work, amend the task for a later dispatch, or record the note as a follow-up.";

// The row order is a contract: encoding and display pick a row by the variant's index, and make
// turns a row number back into an alternative. A new alternative needs its row at the same
// position and its own case in make.
constexpr std::array<UndeliveredRow, 3> kRows = {{
    {"conversation_completed", "completion_reason",
     "the note was not delivered: the conversation's supervisor already answered completion (",
     "), so nothing will read it. "},
    {"member_settled", "outcome",
     "the note was not delivered: the conversation had already ended (",
     "), so nothing will read it. "},
    {"no_conversation", "reason",
     "the note was not delivered: no conversation ever read this note channel (", "). "},
}};

// The reference points into the value passed in, so it must not outlive that value.
const std::string& field_of(const Undelivered& value) {
  return std::visit(
      [](const auto& v) -> const std::string& {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Undelivered::ConversationCompleted>) {
          return v.completion_reason;
        } else if constexpr (std::is_same_v<T, Undelivered::MemberSettled>) {
          return v.outcome;
        } else {
          return v.reason;
        }
      },
      value.value);
}

Undelivered make(std::size_t index, std::string field) {
  switch (index) {
    case 0:
      return Undelivered{Undelivered::ConversationCompleted{std::move(field)}};
    case 1:
      return Undelivered{Undelivered::MemberSettled{std::move(field)}};
    default:
      return Undelivered{Undelivered::NoConversation{std::move(field)}};
  }
}

// Accepts just the shape that encode_undelivered writes: one known tag holding an object with that
// tag's single string field. An extra key, a repeated key or a field of another type gives
// nullopt, so text that merely resembles an encoding is not half read.
std::optional<Undelivered> read_encoded(std::string_view text) {
  auto parsed = base::parse_json(text, base::JsonReadOptions{.refuse_duplicate_keys = true});
  if (!parsed || !parsed->is_object() || parsed->size() != 1) return std::nullopt;
  auto first = parsed->begin();
  const std::string& tag = first.key();
  const base::Json& inner = first.value();
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].tag != tag) continue;
    if (!inner.is_object() || inner.size() != 1) return std::nullopt;
    auto field = inner.find(std::string(kRows[i].field));
    if (field == inner.end() || !field->is_string()) return std::nullopt;
    return make(i, field->get<std::string>());
  }
  return std::nullopt;
}

}  // namespace

std::string encode_undelivered(const Undelivered& value) {
  const UndeliveredRow& row = kRows[value.value.index()];
  std::string out = "{\"";
  out += row.tag;
  out += "\":{\"";
  out += row.field;
  out += "\":";
  // The field is free text, so it goes through the JSON writer, which also adds its quotes. An
  // outcome of timed out gives {"member_settled":{"outcome":"timed out"}}.
  base::append_json_string(out, field_of(value));
  out += "}}";
  return out;
}

Undelivered decode_undelivered(std::string_view reason) {
  // Decoding has no failure result. JSON that does not fit the expected shape is kept whole as the
  // outcome, so the sender still sees the original text.
  if (auto decoded = read_encoded(reason)) return std::move(*decoded);
  return Undelivered{Undelivered::MemberSettled{std::string(reason)}};
}

std::string display_undelivered(const Undelivered& value) {
  const UndeliveredRow& row = kRows[value.value.index()];
  std::string out(row.before);
  // Here the field goes in as it is, between the row's two halves. The second half ends in a
  // space, which separates it from the advice.
  out += field_of(value);
  out += row.after;
  out += kAdvice;
  return out;
}

}  // namespace vantorel
