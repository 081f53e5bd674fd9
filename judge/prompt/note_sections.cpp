// The note and criteria sections of the worker's and the supervisor's prompts. Both note types
// are read through one view, so the two overloads of each section share their text.

#include "judge/prompt/note_sections.hpp"

namespace vantorel {
namespace {

// Renders delivered notes, and the criteria they add, as prompt text for the two readers. The
// overloads turn either note type into a list of views, and `worker_notes` or `supervisor_notes`
// then sorts those views into headed sections. Criteria take a separate path:
// `collect_note_criteria` gathers them and `render_criteria_section` numbers them. A view holds
// pointers into the caller's notes, so it is good for as long as that vector lives unchanged.
struct NoteView {
  const std::string* text;
  const std::optional<std::string>* criterion;
  NoteAddressee addressee;
};

// Works for any type with `text`, `criterion` and `addressee` members. The loop binds by reference
// on purpose: a copied `note` would leave the stored pointers dangling after each round.
template <typename T>
std::vector<NoteView> views_of(const std::vector<T>& notes) {
  std::vector<NoteView> views;
  views.reserve(notes.size());
  for (const T& note : notes)
    views.push_back(NoteView{&note.text, &note.criterion, note.addressee});
  return views;
}

// Makes one pass per section, so notes are grouped by reader and keep delivery order within a
// group. For supervisor note A, worker note B and a note C for both, the first section lists B and
// C and the second lists A. A note for both parties is therefore shown to the worker once, as its
// own.
std::string worker_notes(const std::vector<NoteView>& notes) {
  std::string out;
  bool any_for_worker = false;
  for (const NoteView& note : notes) {
    if (note.addressee == NoteAddressee::supervisor) continue;
    if (!any_for_worker) {
      out +=
          "## Notes delivered to you during this run\n\nThe following were delivered to YOU, the "
          "worker, after this run began. Each is an update to your task and takes precedence over "
          "anything earlier that disagrees with it. Act on it as part of the work.\n";
      any_for_worker = true;
    }
    out += "\n- ";
    out += *note.text;
    // `criterion` points to an optional, so the first dereference reaches the optional and the
    // second its text.
    if (*note.criterion) {
      out +=
          "\n  This note also added an acceptance criterion the finished work is judged "
          "against: ";
      out += **note.criterion;
    }
  }
  if (any_for_worker) out += "\n";
  bool any_for_supervisor = false;
  for (const NoteView& note : notes) {
    if (note.addressee != NoteAddressee::supervisor) continue;
    if (!any_for_supervisor) {
      // The first section already ends in a line feed, so one more makes a blank line between the
      // two; with no first section the heading opens the text.
      if (!out.empty()) out += "\n";
      out +=
          "## Notes delivered to the supervisor during this run\n\nThe following were delivered "
          "to the SUPERVISOR, addressed to it and not to you. They are not an instruction to you: "
          "do not act on them directly. They are here so you can read the supervisor's response "
          "in light of what it was told.\n";
      any_for_supervisor = true;
    }
    out += "\n- ";
    // A criterion on a supervisor-only note is not printed here, since this section tells the
    // worker not to act on its contents.
    out += *note.text;
  }
  if (any_for_supervisor) out += "\n";
  return out;
}

// One group of the supervisor's note section: which notes it holds, its heading, and whether
// its lines name the addressee.
struct SupervisorGroup {
  // A plain function pointer, so the predicates in the table must be lambdas without captures.
  bool (*holds)(const NoteView&);
  std::string_view heading;
  bool names_addressee;
};

// The three predicates split the notes without overlap: worker without a criterion, worker with
// one, and any other addressee. Keep that when editing, or a note would appear twice or vanish.
// The order of the entries is the order of the sections.
constexpr SupervisorGroup kSupervisorGroups[] = {
    {[](const NoteView& n) { return n.addressee == NoteAddressee::worker && !*n.criterion; },
     "## Notes delivered to the worker during this run\n\nThe following were delivered to the "
     "WORKER, addressed to it and not to you. They report observed state and add no acceptance "
     "criteria. Judge the work against the completion criterion above; these are here so you can "
     "read what the worker did in light of what it was told.\n",
     false},
    {[](const NoteView& n) {
       return n.addressee == NoteAddressee::worker && n.criterion->has_value();
     },
     "## Notes delivered to the worker during this run, which also added a criterion\n\nThe "
     "following were delivered to the WORKER, addressed to it and not to you. Each one also added "
     "an acceptance criterion, listed with the completion criterion above; the text here is what "
     "the worker was told, so you can read what it did in light of it. They are not an "
     "instruction to you: do not perform them yourself.\n",
     false},
    {[](const NoteView& n) { return n.addressee != NoteAddressee::worker; },
     "## Notes delivered to you during this run\n\nThe following were delivered to YOU, the "
     "supervisor. Where one is addressed to both parties it is an update to the worker's task as "
     "well, and any acceptance criterion it added is listed with the completion criterion "
     "above.\n",
     true},
};

// Scans the whole list once per group and writes a heading when the group's first match turns up,
// so empty groups leave no trace. As the groups cover all notes, a list that is not empty yields
// text.
std::optional<std::string> supervisor_notes(const std::vector<NoteView>& notes) {
  if (notes.empty()) return std::nullopt;
  std::string out;
  for (const SupervisorGroup& group : kSupervisorGroups) {
    bool started = false;
    for (const NoteView& note : notes) {
      if (!group.holds(note)) continue;
      if (!started) {
        if (!out.empty()) out += "\n";
        out += group.heading;
        started = true;
      }
      out += "\n- ";
      // The last group mixes notes for the supervisor alone with notes for both, so its lines have
      // to say which is which, as in "- (addressed to ...) text".
      if (group.names_addressee) {
        out += "(addressed to ";
        out += note_addressee_word(note.addressee);
        out += ") ";
      }
      out += *note.text;
    }
    if (started) out += "\n";
  }
  return out;
}

}  // namespace

std::string render_notes_section(const std::vector<Note>& notes) {
  return worker_notes(views_of(notes));
}

std::string render_notes_section(const std::vector<DeliveredNote>& notes) {
  return worker_notes(views_of(notes));
}

std::optional<std::string> render_supervisor_notes_section(const std::vector<Note>& notes) {
  return supervisor_notes(views_of(notes));
}

std::optional<std::string> render_supervisor_notes_section(
    const std::vector<DeliveredNote>& notes) {
  return supervisor_notes(views_of(notes));
}

NoteCriteria collect_note_criteria(const std::optional<std::string>& done_when,
                                   const std::vector<DeliveredNote>& notes) {
  // The initializer is positional: the criteria list starts empty and `done_when` is taken over as
  // it is, absent or not.
  NoteCriteria out{{}, done_when};
  for (const DeliveredNote& note : notes) {
    if (note.criterion) out.criteria.push_back(*note.criterion);
  }
  return out;
}

std::optional<std::string> render_criteria_section(const NoteCriteria& criteria) {
  // With nothing added, the configured criterion passes through without a heading, and an absent
  // one stays absent.
  if (criteria.criteria.empty()) return criteria.done_when;
  std::string out;
  if (criteria.done_when) {
    out += *criteria.done_when;
    out += "\n\n";
  }
  out +=
      "## Additional acceptance criteria delivered during this run\n\nEach item below is an "
      "additional criterion about the FINISHED WORK, delivered into the worker's task after this "
      "run began. It is an update to the WORKER's task and is not an instruction to you: do not "
      "perform it yourself, and do not judge the worker on anything beyond it. Where an item names "
      "a mechanism rather than a property, judge the property that mechanism was serving — work "
      "that reached the same property another way has met it.\n";
  // Numbers start at 1 while the index starts at 0. Two criteria X and Y become "1. X" and "2. Y"
  // on lines of their own, after a blank line and with no line feed at the end.
  for (std::size_t i = 0; i < criteria.criteria.size(); ++i) {
    out += "\n";
    out += std::to_string(i + 1);
    out += ". ";
    out += criteria.criteria[i];
  }
  return out;
}

}  // namespace vantorel
