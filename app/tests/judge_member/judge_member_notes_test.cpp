// Notes offered to a judge member of the running program, as a user offers them (written under
// another name, renamed into the member's `notes` spool): whom each note reaches and when, what
// its offer is answered, notes offered together, and offers made after the member ended, in one
// run and in two runs at once. Worker turns and supervisor decisions can be held open, so that a
// note lands while that party's turn runs.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/tests/judge_member/judge_member_fixture.hpp"
#include "base/testing/testdata.hpp"

namespace tessaloom::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// The agent CLI's stand-in behind a gate like the answering judge's: the n-th worker turn marks
// `at/worker.<n>` and, when `hold/worker.<n>` exists, waits for `go/worker.<n>` before the
// stand-in plays it. GATES and REAL are filled in.
constexpr const char* kHoldingWorker = R"sh(#!/bin/sh
gates='GATES'
mkdir -p "$gates/at"
n=$(( $(ls "$gates/at" | grep -c '^worker\.') + 1 ))
: > "$gates/at/worker.$n"
if [ -e "$gates/hold/worker.$n" ]; then
  i=0
  while [ ! -e "$gates/go/worker.$n" ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done
fi
exec 'REAL' "$@"
)sh";

std::string replaced(std::string text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A note offer as a user writes it.
std::string note_offer(const std::string& addressee, const std::string& text,
                       const std::optional<std::string>& criterion = std::nullopt) {
  base::Json message = {{"addressee", addressee}, {"text", text}};
  if (criterion) message["criterion"] = *criterion;
  return base::Json{{"schema_version", 1}, {"schema", "agent.note@1"}, {"message", message}}.dump();
}

const std::string kDatesNote = "Check that the plan gives its dates.";
const std::string kDeadline = "the plan names a deadline";

class JudgeMemberNotes : public JudgeMemberRun {
 protected:
  void SetUp() override {
    JudgeMemberRun::SetUp();
    // The stand-in itself, under its harness's name, behind the holding script.
    const auto real = root() / "real" / "claude";
    fs::create_directories(real.parent_path());
    fs::create_symlink(bridlewick::testing::mock_harness_executable(), real);
    const auto gate = bin_.bin_dir() / "claude";
    fs::remove(gate);
    write_file(
        gate, replaced(replaced(kHoldingWorker, "GATES", gates().string()), "REAL", real.string()));
    fs::permissions(gate, fs::perms::owner_all);
  }

  fs::path gates() const { return root() / "gates"; }
  // The member `pair` whose supervisor `reviewer` asks for one more worker turn, then completes.
  void reviewer_continues_once() {
    write_graph({"{command: " +
                 judge("reviewer",
                       {{"supervisor.1", kContinue}, {"supervisor", kComplete}, {"judge", kPass}}) +
                 "}"},
                "", 4);
  }
  // Runs the graph to its end, offering these notes (see offer_all) while the party's `turn`
  // is held open.
  void run_offering_during(const std::string& party, const std::string& turn,
                           const std::vector<std::pair<std::string, std::string>>& offers) {
    hold(party, turn);
    auto child = start_run();
    ASSERT_TRUE(reached(party, turn));
    offer_all(member_dir(), offers);
    release(party, turn);
    auto status = child.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
  }
  // Holds the n-th request of `op` ("worker" for the worker's turns) of judge `name` open.
  void hold(const std::string& name, const std::string& turn) const {
    write_file(root() / name / "hold" / turn, "");
  }
  bool reached(const std::string& name, const std::string& turn) const {
    return wait_until([&] { return fs::exists(root() / name / "at" / turn); });
  }
  void release(const std::string& name, const std::string& turn) const {
    write_file(root() / name / "go" / turn, "");
  }

  fs::path notes_of(const fs::path& member_dir) const { return member_dir / "notes"; }
  static void offer_to(const fs::path& spool, const std::string& id, const std::string& text) {
    write_file(spool.parent_path() / (id + ".staged"), text);
    fs::rename(spool.parent_path() / (id + ".staged"), spool / (id + ".offer.json"));
  }
  // Offers the documents in order, then a probe that cannot be read. The receiver takes offers in
  // the order of their ids within a pass and each into the conversation before the next, so once
  // the probe is refused every note before it waits in the conversation's inbox.
  void offer_all(const fs::path& member_dir,
                 const std::vector<std::pair<std::string, std::string>>& offers) const {
    for (const auto& [id, text] : offers) offer_to(notes_of(member_dir), id, text);
    offer_to(notes_of(member_dir), "zz-probe", "{not json");
    const auto probe = answer_in(notes_of(member_dir), "zz-probe");
    ASSERT_TRUE(probe.is_object() && probe["answer"].contains("refused")) << probe;
  }
  // The answer to an offer, waiting up to a minute for it (null when none came).
  static base::Json answer_in(const fs::path& spool, const std::string& id) {
    const auto path = spool / (id + ".answer.json");
    if (!wait_until([&] { return fs::exists(path); })) return nullptr;
    return base::Json::parse(read_file(path), nullptr, false);
  }
  base::Json answer(const std::string& id) const {
    const auto answered = answer_in(notes_of(member_dir()), id);
    return answered.is_object() ? answered["answer"] : answered;
  }

  // The text each worker turn was handed on its standard input.
  std::vector<std::string> worker_inputs() const {
    std::vector<std::string> out;
    for (const auto& record : bin_.records("claude")) out.push_back(record.value("stdin", ""));
    return out;
  }
  // What the supervisor was told of the notes in its n-th request (0-based).
  base::Json supervisor_notes(const std::string& judge, std::size_t n) const {
    const auto asked = requests_of(judge, "supervisor");
    if (asked.size() <= n) return "no such request";
    return asked[n].value("notes", base::Json::array());
  }
  // The criterion of the completion verdict (the first judge request after the conversation).
  std::string completion_criterion(const std::string& judge) const {
    const auto asked = requests_of(judge, "judge");
    return asked.empty() ? std::string() : asked.front().value("criterion", "");
  }
};

// A note for the supervisor alone reaches the supervisor's next request and costs no worker
// turn, wherever it lands: while the worker's turn runs, or while the supervisor itself decides
// (its next request is then after the worker's next turn). Its criterion joins the completion
// criterion of every later decision and of the verdict.
TEST_F(JudgeMemberNotes, ANoteForTheSupervisorReachesItsNextRequestWhereverItLands) {
  const struct {
    const char* lands;
    const char* party;         // "reviewer" for the supervisor, "gates" for the worker
    const char* turn;          // the request held open while the note lands
    std::size_t told_in;       // the supervisor request (0-based) that first holds the note
    const char* delivered_to;  // the party that read it first
  } cases[] = {
      {"during the worker's first turn", "gates", "worker.1", 0, "supervisor"},
      {"during the supervisor's first decision", "reviewer", "supervisor.1", 1, "worker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lands);
    fs::remove_all(runs());
    fs::create_directories(runs());
    fs::remove_all(gates());
    fs::remove_all(bin_.record_dir());
    fs::create_directories(bin_.record_dir());
    fs::remove_all(root() / "reviewer");
    reviewer_continues_once();
    run_offering_during(c.party, c.turn,
                        {{"dates", note_offer("supervisor", kDatesNote, kDeadline)}});
    if (HasFatalFailure()) return;

    EXPECT_EQ(answer("dates"), base::Json::parse(R"({"disposition":"queued"})"));
    // Two worker turns, as the supervisor asked: the note interrupted nobody.
    EXPECT_EQ(worker_inputs().size(), 2u);
    const auto asked = requests_of("reviewer", "supervisor");
    ASSERT_EQ(asked.size(), 2u);
    for (std::size_t i = 0; i < asked.size(); ++i) {
      SCOPED_TRACE(i);
      const bool told = i >= c.told_in;
      EXPECT_EQ(asked[i].value("notes", base::Json::array()).size(), told ? 1u : 0u) << asked[i];
      EXPECT_EQ(asked[i]["done_when"].get<std::string>().find(kDeadline) != std::string::npos,
                told);
    }
    const auto told = supervisor_notes("reviewer", c.told_in);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["note"],
              base::Json::parse(note_offer("supervisor", kDatesNote, kDeadline))["message"]);
    EXPECT_EQ(told[0]["delivered_to"], c.delivered_to);
    EXPECT_THAT(completion_criterion("reviewer"), HasSubstr("1. " + kDeadline));
    // The worker reads it only as what the supervisor was told, with the supervisor's instruction.
    const auto inputs = worker_inputs();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_THAT(inputs[1], HasSubstr(kDatesNote));
    EXPECT_THAT(inputs[1], HasSubstr("not an instruction to you"));
    EXPECT_THAT(inputs[1], HasSubstr("Now tidy the second file."));
    const auto outcome = member_events({"turn-interrupted"});
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].payload["delivered"], true);
  }
}

// Notes offered together while a worker turn runs reach the worker together, in one more turn of
// its own before the supervisor decides; a note among them for the supervisor alone goes with
// them as what the supervisor was told, and reaches the supervisor's next request.
TEST_F(JudgeMemberNotes, NotesOfferedTogetherReachTheWorkerInOneTurn) {
  reviewer_continues_once();
  const std::vector<std::string> for_worker = {"Keep the notes in one file.",
                                               "Use short sentences.", "Date every entry."};
  run_offering_during("gates", "worker.1",
                      {{"a", note_offer("worker", for_worker[0])},
                       {"b", note_offer("both", for_worker[1])},
                       {"c", note_offer("worker", for_worker[2])},
                       {"d", note_offer("supervisor", kDatesNote)}});
  if (HasFatalFailure()) return;

  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(answer(id),
              base::Json::parse(R"({"disposition":{"interrupted":{"party":"worker"}}})"))
        << id;
  }
  EXPECT_EQ(answer("d"), base::Json::parse(R"({"disposition":"queued"})"));
  // The task's turn, the notes' turn, the supervisor's turn.
  const auto inputs = worker_inputs();
  ASSERT_EQ(inputs.size(), 3u);
  for (const auto& text : for_worker) EXPECT_THAT(inputs[1], HasSubstr(text));
  EXPECT_THAT(inputs[1], HasSubstr(kDatesNote));
  for (const auto& text : for_worker) EXPECT_THAT(inputs[2], Not(HasSubstr(text)));
  const auto asked = requests_of("reviewer", "supervisor");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].value("notes", base::Json::array()).size(), 4u) << asked[0];
  EXPECT_EQ(count_member_events([](const RunEvent& e) {
              return e.kind == "turn-interrupted" && e.payload["delivered"] == true;
            }),
            4u);
  const auto report = base::Json::parse(read_file(member_dir() / "report.json"));
  EXPECT_EQ(report["completion_reason"], "both files are tidy");
}

// Notes that land while the supervisor decides the work is done: a criterion still joins the
// verdicts and its offer says the note was judged with that decision; a note without one reaches
// nobody, and its offer says so in a sentence.
TEST_F(JudgeMemberNotes, NotesThatLandAsTheSupervisorCompletesAreAnsweredForWhatBecameOfThem) {
  write_graph(
      {"{command: " + judge("reviewer", {{"supervisor", kComplete}, {"judge", kPass}}) + "}"});
  run_offering_during("reviewer", "supervisor.1",
                      {{"bar", note_offer("supervisor", kDatesNote, kDeadline)},
                       {"plain", note_offer("worker", "Keep the notes in one file.")}});
  if (HasFatalFailure()) return;

  EXPECT_EQ(answer("bar"),
            base::Json::parse(
                R"({"disposition":{"judged_with":{"completion_reason":"both files are tidy"}}})"));
  const std::string unread =
      "the note was not delivered: the conversation's supervisor already answered completion "
      "(both files are tidy), so nothing will read it. Relaunch the work, amend the task for a "
      "later dispatch, or record the note as a follow-up.";
  EXPECT_EQ(answer("plain"), (base::Json{{"closed", {{"reason", unread}}}}));
  EXPECT_THAT(completion_criterion("reviewer"), HasSubstr("1. " + kDeadline));
  EXPECT_EQ(worker_inputs().size(), 1u);
  EXPECT_EQ(requests_of("reviewer", "supervisor").size(), 1u);
}

// Two runs at once, each with a member that completes and a paced one that holds between turns
// for an hour, so each run goes on after its first member ended; the worker's turns print what the
// agent CLI printed for a session's two turns. An offer to the ended member is answered closed in
// a sentence within the wait, and `closed.json` says the same with its cause; a note to the paced
// member of each run reaches that run's supervisor and no other.
TEST_F(JudgeMemberNotes, OffersAfterAMemberEndedAreAnsweredWhileEachOfTwoRunsGoesOn) {
  fs::path recorded;
  TESSALOOM_TESTDATA(recorded, base::testing::TestdataSuite::harness_output);
  const auto played = [&](const char* file) {
    base::Json lines = base::Json::array();
    for (const auto& line : parse_lines(read_file(recorded / "claude-code" / "local" / file))) {
      lines.push_back(line.dump());
    }
    return base::Json{{"read_stdin_lines", 1}, {"stdout", std::move(lines)}};
  };
  set_worker_turns(base::Json::array(
      {played("stream-json-session-turn1.jsonl"), played("stream-json-session-turn2.jsonl")}));
  struct Run {
    std::string name;
    base::ChildProcess child;
    fs::path dir;
  };
  std::vector<Run> started;
  for (const std::string name : {"a", "b"}) {
    const std::string graph =
        "version: 10\nname: jm-" + name +
        "\nmembers:\n"
        "  pair:\n    kind: vantorel\n    base_config: base.yaml\n"
        "    agent: {bridlewick_config: worker.toml}\n    judge: [{command: " +
        judge(name + "-pair", {{"supervisor", kComplete}, {"judge", kPass}}) +
        "}]\n    mode: auto\n    max_turns: 3\n    task: Tidy the notes.\n"
        "  paced:\n    kind: vantorel\n    base_config: base.yaml\n"
        "    agent: {bridlewick_config: worker.toml}\n    judge: [{command: " +
        judge(name + "-paced", {{"supervisor", kContinue}, {"judge", kPass}}) +
        "}]\n    mode: auto\n    max_turns: 10\n    task: Tidy the notes.\n"
        "    schedule: {every: 3600, start_after: 0, resettable: true}\n    background: false\n";
    write_file(root() / ("graph-" + name + ".yaml"), graph);
    base::ChildSpec spec = tessaloom_spec({"run", "graph-" + name + ".yaml", "--task", "the task"},
                                          runs(), root(), env());
    spec.stdout_mode = base::ChildStdio::null;
    spec.stderr_mode = base::ChildStdio::inherit;
    auto child = base::ChildProcess::spawn(spec);
    ASSERT_TRUE(child) << child.error().text;
    started.push_back(Run{name, std::move(*child), {}});
  }
  // Each run's directory is the one whose record names its graph.
  ASSERT_TRUE(wait_until([&] {
    for (auto& run : started) {
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(runs(), ignored)) {
        if (read_file(entry.path() / "record.json").find("graph-" + run.name) !=
            std::string::npos) {
          run.dir = entry.path();
        }
      }
    }
    return !started[0].dir.empty() && !started[1].dir.empty();
  }));

  const std::string completed =
      "the note was not delivered: the conversation's supervisor already answered completion "
      "(both files are tidy), so nothing will read it. Relaunch the work, amend the task for a "
      "later dispatch, or record the note as a follow-up.";
  for (const auto& run : started) {
    SCOPED_TRACE(run.name);
    const auto pair = run.dir / "members" / "pair";
    // Its end published (report.json is written before the event that tells it).
    ASSERT_TRUE(wait_until([&] {
      for (const auto& line : parse_lines(read_file(run.dir / "events.jsonl"))) {
        if (line.value("kind", "") == "member-settled" && line.contains("labels") &&
            line["labels"].value("member", "") == "pair") {
          return true;
        }
      }
      return false;
    }));
    offer_to(notes_of(pair), "late", note_offer("worker", "Too late for " + run.name + "."));
    const auto late = answer_in(notes_of(pair), "late");
    ASSERT_TRUE(late.is_object()) << "an offer after the member ended had no answer";
    EXPECT_EQ(late["answer"], (base::Json{{"closed", {{"reason", completed}}}}));
    EXPECT_EQ(base::Json::parse(read_file(notes_of(pair) / "closed.json")),
              (base::Json{
                  {"schema_version", 1},
                  {"reason", completed},
                  {"detail",
                   {{"conversation_completed", {{"completion_reason", "both files are tidy"}}}}}}));
    // Nothing of the member is published after it settled.
    std::size_t after_settled = 0;
    bool seen = false;
    for (const auto& line : parse_lines(read_file(run.dir / "events.jsonl"))) {
      if (!line.contains("labels") || line["labels"].value("member", "") != "pair") continue;
      if (seen) ++after_settled;
      if (line.value("kind", "") == "member-settled") seen = true;
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(after_settled, 0u);
  }

  // Each run's paced member, holding after its first decision, takes a note of its own run.
  for (const auto& run : started) {
    SCOPED_TRACE(run.name);
    const auto paced = run.dir / "members" / "paced";
    ASSERT_TRUE(reached(run.name + "-paced", "supervisor.1"));
    ASSERT_TRUE(wait_until([&] { return fs::exists(notes_of(paced)); }));
    offer_to(notes_of(paced), "n", note_offer("supervisor", "For run " + run.name + " only."));
  }
  for (const auto& run : started) {
    SCOPED_TRACE(run.name);
    const auto answered = answer_in(notes_of(run.dir / "members" / "paced"), "n");
    ASSERT_TRUE(answered.is_object());
    EXPECT_EQ(answered["answer"], base::Json::parse(R"({"disposition":"queued"})"));
    ASSERT_TRUE(reached(run.name + "-paced", "supervisor.2"));
    const auto told = supervisor_notes(run.name + "-paced", 1);
    ASSERT_EQ(told.size(), 1u) << told;
    EXPECT_EQ(told[0]["note"]["text"], "For run " + run.name + " only.");
  }

  for (auto& run : started) {
    verb({"cancel", run.dir.filename().string()});
    auto status = run.child.wait_for(std::chrono::seconds(30));
    EXPECT_TRUE(status.has_value() && status->has_value()) << "run " << run.name << " did not end";
  }
}

}  // namespace
}  // namespace tessaloom::testing
