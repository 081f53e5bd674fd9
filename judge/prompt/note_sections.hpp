#pragma once

#include <optional>
#include <string>
#include <vector>

#include "judge/engine/queries.hpp"
#include "judge/note/note.hpp"

namespace vantorel {

// What the worker is told of the notes one step delivered: a section of those for it (worker or
// both, with the criteria they added) and one of those for the supervisor. Empty without notes.
std::string render_notes_section(const std::vector<Note>& notes);
std::string render_notes_section(const std::vector<DeliveredNote>& notes);

// What the supervisor is told of every note of the run: worker notes without and with a
// criterion, then those for it (supervisor or both). Absent without notes.
std::optional<std::string> render_supervisor_notes_section(const std::vector<Note>& notes);
std::optional<std::string> render_supervisor_notes_section(const std::vector<DeliveredNote>& notes);

// The configured completion criterion and every criterion the delivered notes added, in
// delivery order, whatever their addressee.
NoteCriteria collect_note_criteria(const std::optional<std::string>& done_when,
                                   const std::vector<DeliveredNote>& notes);

// The completion criterion with the added criteria numbered after it; absent when there is
// neither.
std::optional<std::string> render_criteria_section(const NoteCriteria& criteria);

}  // namespace vantorel
