// The notes spool's host: it reads each offered note, screens its criterion, hands it to the
// member's courier and answers the offer with the note's fate. The spool's binding, claiming and
// receiver thread are the bus's own.
#include "app/judge_member/note_spool.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "app/judge_member/note_courier.hpp"
#include "base/error/try.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/record/record_messages.hpp"
#include "base/text/quote.hpp"
#include "bus/spool/spool_files.hpp"
#include "judge/note/note_lint.hpp"
#include "judge/note/undelivered.hpp"

namespace tessaloom {

namespace {

constexpr std::array<std::string_view, 3> kAddresseeWords = {"worker", "supervisor", "both"};
constexpr std::array<vantorel::NoteAddressee, 3> kAddressees = {vantorel::NoteAddressee::worker,
                                                                vantorel::NoteAddressee::supervisor,
                                                                vantorel::NoteAddressee::both};

std::expected<vantorel::NoteAddressee, std::string> read_addressee_word(std::string_view word) {
  for (std::size_t i = 0; i < kAddresseeWords.size(); ++i) {
    if (kAddresseeWords[i] == word) return kAddressees[i];
  }
  return std::unexpected(base::unknown_variant_message(word, kAddresseeWords));
}

// "worker", or the object form {"worker": null} with exactly one key.
std::expected<vantorel::NoteAddressee, std::string> read_addressee(const base::Json& value) {
  if (value.is_string()) return read_addressee_word(value.get_ref<const std::string&>());
  if (!value.is_object()) {
    return std::unexpected(base::invalid_type_message(value, "string or map"));
  }
  if (value.size() != 1) {
    return std::unexpected(base::invalid_length_message(value.size(), "map with a single key"));
  }
  const auto entry = value.begin();
  auto addressee = read_addressee_word(entry.key());
  if (!addressee) return addressee;
  if (!entry.value().is_null()) {
    return std::unexpected(base::invalid_type_message(entry.value(), "null"));
  }
  return addressee;
}

std::expected<std::string, std::string> read_text(const base::Json& value) {
  if (!value.is_string()) return std::unexpected(base::invalid_type_message(value, "a string"));
  return value.get<std::string>();
}

// Absent or null: none. A criterion the lint refuses makes the whole note unreadable, so a
// sender learns at once why the criterion would not be held against the work.
std::expected<std::optional<std::string>, std::string> read_criterion(const base::Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) return std::unexpected(base::invalid_type_message(*value, "a string"));
  const auto& text = value->get_ref<const std::string&>();
  auto lint = vantorel::lint_note(text);
  if (const auto* refused = std::get_if<vantorel::NoteLint::Refused>(&lint.value)) {
    return std::unexpected(fmt::format("the criterion {} was refused: {}",
                                       base::quote_debug_text(text), refused->warning));
  }
  return std::get<vantorel::NoteLint::Accepted>(lint.value).text;
}

struct NoteFields {
  const base::Json* addressee = nullptr;
  const base::Json* text = nullptr;
  const base::Json* criterion = nullptr;
};

std::expected<NoteFields, std::string> note_fields(const base::Json& message) {
  NoteFields fields;
  if (message.is_array()) {
    if (message.size() < 2) {
      return std::unexpected(
          base::invalid_length_message(message.size(), "struct NoteWire with 3 elements"));
    }
    if (message.size() > 3) {
      return std::unexpected(
          base::invalid_length_message(message.size(), "fewer elements in array"));
    }
    fields.addressee = &message[0];
    fields.text = &message[1];
    if (message.size() == 3) fields.criterion = &message[2];
    return fields;
  }
  if (!message.is_object()) {
    return std::unexpected(base::invalid_type_message(message, "struct NoteWire"));
  }
  const auto find = [&](const char* key) -> const base::Json* {
    const auto it = message.find(key);
    return it == message.end() ? nullptr : &*it;
  };
  fields.addressee = find("addressee");
  fields.text = find("text");
  fields.criterion = find("criterion");
  if (fields.addressee == nullptr) return std::unexpected(base::missing_field_message("addressee"));
  if (fields.text == nullptr) return std::unexpected(base::missing_field_message("text"));
  return fields;
}

// A close reason as the offerer reads it: a sentence saying why nothing will read the note.
std::string closed_sentence(const std::string& close_reason) {
  return vantorel::display_undelivered(vantorel::decode_undelivered(close_reason));
}

// The same close as a value a program can tell apart without reading the sentence.
base::Json closed_cause(const std::string& close_reason) {
  auto cause =
      base::parse_json(vantorel::encode_undelivered(vantorel::decode_undelivered(close_reason)));
  return cause ? std::move(*cause) : base::Json();
}

// An answer that could not be written leaves the offer taken, which its sender reads as abandoned
// once the member has ended; why it could not be written goes to standard error.
void answer_note_offer(quillmere::Responder& responder, const vantorel::NoteReply& reply) {
  const auto* delivered = std::get_if<vantorel::NoteReply::Delivered>(&reply.value);
  auto answered = delivered ? responder.dispose(note_disposition_json(delivered->disposition))
                            : responder.close(closed_sentence(
                                  std::get<vantorel::NoteReply::NotDelivered>(reply.value).reason));
  if (!answered) quillmere::report_spool_failure(answered.error());
}

// The host the bus receiver hands each accepted offer to: notes go to the member's courier. It
// never asks the receiver to end: once the conversation has ended, the courier answers every
// note closed at once, so the receiver answers offers for as long as its spool is kept bound.
class NoteHost final : public quillmere::SpoolHost {
 public:
  explicit NoteHost(std::shared_ptr<NoteCourier> courier) : courier_(std::move(courier)) {}

  std::expected<void, std::string> take(base::Json message,
                                        quillmere::Responder& responder) override {
    auto note = BASE_TRY(read_note_wire(message));
    courier_->hand_over(std::move(note),
                        vantorel::NoteReplySink(
                            [responder = std::move(responder)](vantorel::NoteReply reply) mutable {
                              answer_note_offer(responder, reply);
                            }));
    return {};
  }

  std::optional<std::string> close_reason() const override { return std::nullopt; }

 private:
  std::shared_ptr<NoteCourier> courier_;
};

}  // namespace

quillmere::DocumentKind note_document_kind() {
  return quillmere::DocumentKind{.namespace_ = "agent", .name = "note", .version = 1};
}

std::expected<vantorel::Note, std::string> read_note_wire(const base::Json& message) {
  auto fields = BASE_TRY(note_fields(message));
  auto addressee = BASE_TRY(read_addressee(*fields.addressee));
  auto text = BASE_TRY(read_text(*fields.text));
  auto criterion = BASE_TRY(read_criterion(fields.criterion));
  return vantorel::normalize_note(text, std::move(criterion), addressee);
}

base::Json note_disposition_json(const vantorel::NoteDisposition& disposition) {
  return std::visit(
      [](const auto& value) -> base::Json {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, vantorel::NoteDisposition::Queued>) {
          return "queued";
        } else if constexpr (std::is_same_v<T, vantorel::NoteDisposition::Interrupted>) {
          const char* party = value.party == vantorel::NoteParty::worker ? "worker" : "supervisor";
          return base::Json::object({{"interrupted", base::Json::object({{"party", party}})}});
        } else {
          return base::Json::object(
              {{"judged_with",
                base::Json::object({{"completion_reason", value.completion_reason}})}});
        }
      },
      disposition.value);
}

void close_notes_spool(vantorel::NoteInbox& inbox, const std::filesystem::path& spool_dir) {
  inbox.on_close([spool_dir](const std::string& reason) {
    for (const auto& failure :
         quillmere::close_spool(spool_dir, closed_sentence(reason), closed_cause(reason))) {
      quillmere::report_spool_failure(failure);
    }
  });
}

std::expected<NotesSpool, quillmere::SpoolError> bind_notes_spool(
    const std::filesystem::path& member_dir, std::shared_ptr<NoteCourier> courier) {
  const auto dir = member_dir / "notes";
  auto inbox = courier->conversation_inbox();
  auto spool = BASE_TRY(
      quillmere::bind_spool(dir, note_document_kind(), std::make_shared<NoteHost>(courier)));
  // After the binding, which removes the previous launch's `closed.json`: an inbox closed already
  // writes it again at once.
  close_notes_spool(inbox, dir);
  return NotesSpool(std::move(spool));
}

void EndedNotesSpools::keep(NotesSpool spool) {
  std::optional<NotesSpool> replaced;
  std::lock_guard lock(mutex_);
  const auto dir = spool.dir();
  if (auto found = spools_.find(dir); found != spools_.end()) {
    replaced.emplace(std::move(found->second));
    spools_.erase(found);
  }
  spools_.emplace(dir, std::move(spool));
}

void EndedNotesSpools::take_back(const std::filesystem::path& spool_dir) {
  std::optional<NotesSpool> kept;
  {
    std::lock_guard lock(mutex_);
    auto found = spools_.find(spool_dir);
    if (found == spools_.end()) return;
    kept.emplace(std::move(found->second));
    spools_.erase(found);
  }
  // Dropped here, out of the lock: its receiver is stopped and waited for.
}

void EndedNotesSpools::stop_all() {
  std::map<std::filesystem::path, NotesSpool> stopping;
  {
    std::lock_guard lock(mutex_);
    stopping.swap(spools_);
  }
}

}  // namespace tessaloom
