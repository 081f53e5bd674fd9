#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

// Whom a note is for.
enum class NoteAddressee { worker, supervisor, both };

// "worker", "supervisor" or "both": the word notes and prompts show.
std::string_view note_addressee_word(NoteAddressee addressee);

// A note handed to a running conversation: never-blank text trimmed at both ends, an optional
// acceptance criterion it adds, and whom it is for.
struct Note {
  std::string text;
  std::optional<std::string> criterion;
  NoteAddressee addressee = NoteAddressee::worker;

  bool operator==(const Note&) const = default;
};

inline constexpr std::string_view kBlankNoteText =
    "a note carries text a party can read; this one was blank";

// The note with its text trimmed of white space at both ends; a text that is blank is refused
// with `kBlankNoteText`. The criterion and the addressee pass through unchanged.
std::expected<Note, std::string> normalize_note(std::string_view text,
                                                std::optional<std::string> criterion,
                                                NoteAddressee addressee);

}  // namespace vantorel
