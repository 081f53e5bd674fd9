// The note record and its one normalisation, shared by whoever reads a note document.

#include "judge/note/note.hpp"

#include <array>

#include "base/text/utf8.hpp"

namespace vantorel {

std::string_view note_addressee_word(NoteAddressee addressee) {
  static constexpr std::array<std::string_view, 3> kWords = {"worker", "supervisor", "both"};
  return kWords[static_cast<std::size_t>(addressee)];
}

std::expected<Note, std::string> normalize_note(std::string_view text,
                                                std::optional<std::string> criterion,
                                                NoteAddressee addressee) {
  std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(std::string(kBlankNoteText));
  return Note{std::string(trimmed), std::move(criterion), addressee};
}

}  // namespace vantorel
