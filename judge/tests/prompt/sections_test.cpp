/*
 * Pins the exact text that prompt rendering gives for tool events, transcripts, delivered notes
 * and acceptance criteria. The heading constants hold the fixed prose of each section, and the
 * tests join them to short bullets, so a changed word, blank line or section order fails. Notes
 * are sorted into sections by addressee and, on the supervisor's side, also by whether they carry
 * a criterion. The criteria those notes add are collected separately and rendered as one numbered
 * list after the configured criterion.
 */
#include <gtest/gtest.h>

#include <string>

#include "judge/prompt/note_sections.hpp"
#include "judge/prompt/transcript_render.hpp"
#include "base/json/json.hpp"

namespace vantorel {
namespace {

// Each heading ends in a single newline. The expected texts add another before the first item,
// which makes the blank line between heading and list.
constexpr std::string_view kWorkerHeading =
    "## Notes delivered to you during this run\n\nThe following were delivered to YOU, the "
    "worker, after this run began. Each is an update to your task and takes precedence over "
    "anything earlier that disagrees with it. Act on it as part of the work.\n";
constexpr std::string_view kForSupervisorHeading =
    "## Notes delivered to the supervisor during this run\n\nThe following were delivered to the "
    "SUPERVISOR, addressed to it and not to you. They are not an instruction to you: do not act "
    "on them directly. They are here so you can read the supervisor's response in light of what "
    "it was told.\n";
// This heading states that its notes add no acceptance criteria, so a worker note that carries one
// has to go under kW2Heading instead.
constexpr std::string_view kW1Heading =
    "## Notes delivered to the worker during this run\n\nThe following were delivered to the "
    "WORKER, addressed to it and not to you. They report observed state and add no acceptance "
    "criteria. Judge the work against the completion criterion above; these are here so you can "
    "read what the worker did in light of what it was told.\n";
constexpr std::string_view kW2Heading =
    "## Notes delivered to the worker during this run, which also added a criterion\n\nThe "
    "following were delivered to the WORKER, addressed to it and not to you. Each one also added "
    "an acceptance criterion, listed with the completion criterion above; the text here is what "
    "the worker was told, so you can read what it did in light of it. They are not an instruction "
    "to you: do not perform them yourself.\n";
// Covers notes to the supervisor alone and notes to both parties, so each bullet under it names
// its addressee.
constexpr std::string_view kSHeading =
    "## Notes delivered to you during this run\n\nThe following were delivered to YOU, the "
    "supervisor. Where one is addressed to both parties it is an update to the worker's task as "
    "well, and any acceptance criterion it added is listed with the completion criterion "
    "above.\n";
constexpr std::string_view kCriteriaHeading =
    "## Additional acceptance criteria delivered during this run\n\nEach item below is an "
    "additional criterion about the FINISHED WORK, delivered into the worker's task after this run "
    "began. It is an update to the WORKER's task and is not an instruction to you: do not perform "
    "it yourself, and do not judge the worker on anything beyond it. Where an item names a "
    "mechanism rather than a property, judge the property that mechanism was serving — work that "
    "reached the same property another way has met it.\n";

// A string_view cannot be joined to a literal with +, so the heading is copied into a string
// first.
std::string s(std::string_view text) {
  return std::string(text);
}

// The criterion is the second field of Note but the last parameter here, so that cases without one
// can leave it out.
Note n(std::string text, NoteAddressee to, std::optional<std::string> criterion = {}) {
  return Note{std::move(text), std::move(criterion), to};
}

// The last field is worker for each note built here, so the grouping the tests expect follows `to`
// alone.
DeliveredNote d(std::string text, NoteAddressee to, std::optional<std::string> criterion = {}) {
  return DeliveredNote{std::move(text), std::move(criterion), to, NoteAddressee::worker};
}

// Without a name the event shows its kind; once a name is set it replaces the kind, and the input
// follows in parentheses.
TEST(SectionsTest, ToolEventsShowNameOrKindAndCutLongInput) {
  ToolEvent event{"tool_call", std::nullopt, std::nullopt, {}, 0, {}};
  EXPECT_EQ(render_tool_event(event), "tool_call");
  event.name = "grep";
  EXPECT_EQ(render_tool_event(event), "grep");
  // The input's JSON text is exactly 200 characters, multi-byte ones counting once each.
  const std::string filler = "é" + std::string(194, 'x');
  // One é, 194 x and abc make 198 characters, and the two JSON quotes bring the text to 200, the
  // longest input shown whole.
  event.input = base::Json(filler + "abc");
  // Guards the premise of the case: a limit counted in bytes would already cut this input.
  ASSERT_EQ(base::to_compact_json(*event.input).size(), 201u);  // 200 characters, 201 bytes
  EXPECT_EQ(render_tool_event(event), "grep(\"" + filler + "abc\")");
  event.input = base::Json(filler + "abcd");  // 201 characters: the closing quote is cut
  EXPECT_EQ(render_tool_event(event), "grep(\"" + filler + "abcd…)");
  // Key b stays ahead of a, so the input is shown in its own key order and not sorted.
  event.input = base::Json::parse(R"({"b":1,"a":[true,null]})");
  EXPECT_EQ(render_tool_event(event), R"(grep({"b":1,"a":[true,null]}))");
}

TEST(SectionsTest, TranscriptWithAndWithoutToolLines) {
  std::vector<TranscriptMessage> messages = {
      {MessageRole::system, "be careful", {}},
      {MessageRole::assistant,
       "line one\nline two",
       {ToolEvent{"tool_result", std::nullopt, std::nullopt, {}, 0, {}}}},
      {MessageRole::user, "", {}},
  };
  // Tool lines are indented under the message they belong to, an empty message keeps its role
  // prefix, and no newline follows the last message.
  EXPECT_EQ(render_transcript(messages, true),
            "System: be careful\nAssistant: line one\nline two\n  [tool] tool_result\nUser: ");
  EXPECT_EQ(render_transcript(messages, false),
            "System: be careful\nAssistant: line one\nline two\nUser: ");
  EXPECT_EQ(render_transcript({}, true), "");
}

TEST(SectionsTest, WorkerNotesSection) {
  EXPECT_EQ(render_notes_section(std::vector<Note>{}), "");
  EXPECT_EQ(render_notes_section({n("watch the logs", NoteAddressee::supervisor)}),
            s(kForSupervisorHeading) + "\n- watch the logs\n");
  // The supervisor's note is first in the input but last in the output, because the worker's own
  // section leads. A note to both counts as the worker's and appears once.
  EXPECT_EQ(render_notes_section({n("use v2", NoteAddressee::supervisor),
                                  n("fix lint", NoteAddressee::worker, "lint is clean"),
                                  n("both see", NoteAddressee::both)}),
            s(kWorkerHeading) +
                "\n- fix lint\n  This note also added an acceptance criterion the finished work "
                "is judged against: lint is clean\n- both see\n\n" +
                s(kForSupervisorHeading) + "\n- use v2\n");
  EXPECT_EQ(render_notes_section(std::vector<DeliveredNote>{d("w", NoteAddressee::worker)}),
            s(kWorkerHeading) + "\n- w\n");
}

TEST(SectionsTest, SupervisorNotesSection) {
  // With no notes the supervisor's section is absent, whereas the worker's is an empty string.
  EXPECT_EQ(render_supervisor_notes_section(std::vector<DeliveredNote>{}), std::nullopt);
  EXPECT_EQ(render_supervisor_notes_section({d("for you", NoteAddressee::supervisor)}),
            s(kSHeading) + "\n- (addressed to supervisor) for you\n");
  // Plain worker notes come first, then worker notes with a criterion, then the supervisor's own,
  // with input order kept inside each group. Neither c0 nor the hidden criterion is printed, since
  // those belong to the criteria section.
  EXPECT_EQ(
      render_supervisor_notes_section(
          {d("both", NoteAddressee::both, "c0"), d("w2", NoteAddressee::worker, "hidden criterion"),
           d("w1", NoteAddressee::worker), d("w1 again", NoteAddressee::worker)}),
      s(kW1Heading) + "\n- w1\n- w1 again\n\n" + s(kW2Heading) + "\n- w2\n\n" + s(kSHeading) +
          "\n- (addressed to both) both\n");
  EXPECT_EQ(render_supervisor_notes_section(std::vector<Note>{n("x", NoteAddressee::worker)}),
            s(kW1Heading) + "\n- x\n");
}

TEST(SectionsTest, CriteriaSection) {
  // The addressee does not matter when criteria are collected: b comes from a supervisor note, and
  // n2 adds nothing because it has no criterion.
  const std::vector<DeliveredNote> notes = {d("n1", NoteAddressee::worker, "a"),
                                            d("n2", NoteAddressee::supervisor),
                                            d("n3", NoteAddressee::supervisor, "b")};
  EXPECT_EQ(collect_note_criteria(std::string("done"), notes),
            (NoteCriteria{{"a", "b"}, std::string("done")}));
  EXPECT_EQ(render_criteria_section(NoteCriteria{}), std::nullopt);
  // With no added criteria the configured text is returned as it is, without heading or number.
  EXPECT_EQ(render_criteria_section(NoteCriteria{{}, std::string("as configured")}),
            "as configured");
  // The configured criterion stays outside the numbering, which starts at 1 for the first added
  // item. No newline ends this section, unlike the note sections.
  EXPECT_EQ(render_criteria_section(collect_note_criteria(std::string("done"), notes)),
            "done\n\n" + s(kCriteriaHeading) + "\n1. a\n2. b");
  EXPECT_EQ(render_criteria_section(collect_note_criteria(std::nullopt, notes)),
            s(kCriteriaHeading) + "\n1. a\n2. b");
}

}  // namespace
}  // namespace vantorel
