// libFuzzer target for what a note's sender writes: the note's wire form inside an offer's
// message, the screen of its criterion, and the reason a note was not delivered. The screen is
// blind to white space around the text and takes what it accepted again; a note that reads,
// written again, reads to the same note. Built and run by `make fuzz` (see fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/judge_member/note_spool.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/utf8.hpp"
#include "judge/note/note.hpp"
#include "judge/note/note_lint.hpp"
#include "judge/note/undelivered.hpp"

namespace {

using namespace vantorel;
using base::Json;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_screen(std::string_view text) {
  const NoteLint lint = lint_note(text);
  if (const auto* accepted = std::get_if<NoteLint::Accepted>(&lint.value)) {
    check(!accepted->text.empty() && accepted->text == base::trim_white_space(text));
    check(lint_note(accepted->text) == lint);
    return;
  }
  const auto& refused = std::get<NoteLint::Refused>(lint.value);
  check(refused.text == text && !refused.warning.empty());
  const std::string padded = " \t" + std::string(text) + "\n ";
  const NoteLint again = lint_note(padded);
  const auto* refused_again = std::get_if<NoteLint::Refused>(&again.value);
  check(refused_again && refused_again->warning == refused.warning);
}

void check_wire(const Json& message) {
  auto note = tessaloom::read_note_wire(message);
  if (!note) {
    check(!note.error().empty());
    return;
  }
  check(!note->text.empty() && base::trim_white_space(note->text) == note->text);
  if (note->criterion) {
    const NoteLint lint = lint_note(*note->criterion);
    const auto* accepted = std::get_if<NoteLint::Accepted>(&lint.value);
    check(accepted && accepted->text == *note->criterion);
  }
  const Json written =
      Json::object({{"addressee", note_addressee_word(note->addressee)},
                    {"text", note->text},
                    {"criterion", note->criterion ? Json(*note->criterion) : Json(nullptr)}});
  check(tessaloom::read_note_wire(written) == note);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_screen(text);
  if (auto message = base::parse_json(text)) check_wire(*message);
  // The reasons an inbox closes with are the system's own texts, so always UTF-8.
  if (base::is_valid_utf8(text)) {
    const Undelivered how = decode_undelivered(text);
    check(decode_undelivered(encode_undelivered(how)) == how);
    check(!display_undelivered(how).empty());
  }
  return 0;
}
