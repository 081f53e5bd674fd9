// The notes spool's host: reading notes, the dispositions offers are answered with, the tie
// between the conversation's inbox and the spool, and the spools of ended members.
#include "app/judge_member/note_spool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "app/judge_member/note_courier.hpp"
#include "app/tests/harness/harness_test_support.hpp"

#include "app/testing/test_files.hpp"
#include "base/fs/file_lock.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "bus/spool/spool_files.hpp"
#include "bus/tests/bus_test_support.hpp"
#include "judge/note/note_lint.hpp"
#include "judge/note/undelivered.hpp"

namespace tessaloom {
namespace {

using bus_test::eventually;
using vantorel::Note;
using vantorel::NoteAddressee;

// Each row is parsed as JSON first, so read_note_wire is tested on shape and content, not on
// syntax. Refusals are compared word for word, because that text ends up in the answer an offerer
// reads, as the "no-addressee" offer further down shows.
TEST(NoteWire, ReadsTheObjectAndArrayFormsAndNamesWhatIsWrong) {
  // Taken from the lint itself, so the expected criterion refusal follows its wording. If a blank
  // criterion stopped being refused, std::get would throw here before any row ran.
  const std::string refused_warning =
      std::get<vantorel::NoteLint::Refused>(vantorel::lint_note("   ").value).warning;
  // The array form is positional: addressee, text, then an optional criterion. Text and criterion
  // come out trimmed, so "  look again  " becomes "look again", and an unknown key such as "extra"
  // is ignored. An addressee may also be a map with one variant name as key and null as value. An
  // empty object is reported for its addressee, not its text.
  const struct {
    const char* message;
    std::expected<Note, std::string> expected;
  } cases[] = {
      {R"({"addressee":"worker","text":"  look again  ","extra":1})",
       Note{"look again", std::nullopt, NoteAddressee::worker}},
      {R"({"text":"t","criterion":" the tests pass ","addressee":"supervisor"})",
       Note{"t", "the tests pass", NoteAddressee::supervisor}},
      {R"({"addressee":{"both":null},"text":"t","criterion":null})",
       Note{"t", std::nullopt, NoteAddressee::both}},
      {R"(["worker","t"])", Note{"t", std::nullopt, NoteAddressee::worker}},
      {R"(["both","t","the tests pass"])", Note{"t", "the tests pass", NoteAddressee::both}},
      {R"({"text":"t"})", std::unexpected("missing field `addressee`")},
      {R"({})", std::unexpected("missing field `addressee`")},
      {R"({"addressee":"worker"})", std::unexpected("missing field `text`")},
      {R"({"addressee":"all","text":"t"})",
       std::unexpected("unknown variant `all`, expected one of `worker`, `supervisor`, `both`")},
      {R"({"addressee":{"judge":null},"text":"t"})",
       std::unexpected("unknown variant `judge`, expected one of `worker`, `supervisor`, `both`")},
      {R"({"addressee":{"worker":null,"both":null},"text":"t"})",
       std::unexpected("invalid length 2, expected map with a single key")},
      {R"({"addressee":{"worker":1},"text":"t"})",
       std::unexpected("invalid type: integer `1`, expected null")},
      {R"({"addressee":3,"text":"t"})",
       std::unexpected("invalid type: integer `3`, expected string or map")},
      {R"({"addressee":"worker","text":5})",
       std::unexpected("invalid type: integer `5`, expected a string")},
      {R"({"addressee":"worker","text":"t","criterion":true})",
       std::unexpected("invalid type: boolean `true`, expected a string")},
      {R"({"addressee":"worker","text":"t","criterion":"   "})",
       std::unexpected("the criterion \"   \" was refused: " + refused_warning)},
      {R"({"addressee":"worker","text":" \n\t "})",
       std::unexpected(std::string(vantorel::kBlankNoteText))},
      {R"(["worker"])",
       std::unexpected("invalid length 1, expected struct NoteWire with 3 elements")},
      {R"(["worker","t",null,1])",
       std::unexpected("invalid length 4, expected fewer elements in array")},
      {R"("worker")", std::unexpected("invalid type: string \"worker\", expected struct NoteWire")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_note_wire(base::Json::parse(c.message)), c.expected) << c.message;
  }
}

// A disposition without data becomes a bare string; one with data becomes an object whose single
// key names it. The comparison is on the dumped text, so spacing and key spelling count too.
TEST(NoteWire, DispositionsTakeTheirAnswerForm) {
  using vantorel::NoteDisposition;
  const struct {
    NoteDisposition disposition;
    const char* json;
  } cases[] = {
      {{NoteDisposition::Queued{}}, R"("queued")"},
      {{NoteDisposition::Interrupted{vantorel::NoteParty::worker}},
       R"({"interrupted":{"party":"worker"}})"},
      {{NoteDisposition::Interrupted{vantorel::NoteParty::supervisor}},
       R"({"interrupted":{"party":"supervisor"}})"},
      {{NoteDisposition::JudgedWith{"all done"}},
       R"({"judged_with":{"completion_reason":"all done"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(note_disposition_json(c.disposition).dump(), c.json);
}

// Plays the offerer through files in the notes directory and the conversation through the
// courier's inbox, with a real spool between them. The tests bind the spool themselves, since some
// need files in place before binding or a spool dropped halfway.
class NotesSpoolTest : public ::testing::Test {
 protected:
  std::filesystem::path member_dir() const { return tmp_.path() / "members" / "judge"; }
  std::filesystem::path notes() const { return member_dir() / "notes"; }

  // Writes under a staging name and then renames within the same directory, so a receiver that is
  // already bound can never pick up a half-written offer.
  void offer(std::string_view id, std::string_view text) const {
    testing::write_file(notes() / (std::string(id) + ".offer.staging"), std::string(text));
    std::filesystem::rename(notes() / (std::string(id) + ".offer.staging"),
                            quillmere::spool_file(notes(), id, quillmere::kOfferSuffix));
  }
  // The message is spliced in unquoted, so it must itself be JSON text: an array or object, not
  // plain words.
  static std::string offer_of(std::string_view message) {
    return R"({"schema_version":1,"schema":"agent.note@1","message":)" + std::string(message) + "}";
  }
  // The offer's answer once it is there ("no answer" when it never comes).
  base::Json answer(std::string_view id) const {
    // The answer is written by the receiver in its own time, so the file is polled for. It is read
    // as soon as it exists, which relies on it appearing under this name only when complete.
    const auto path = quillmere::spool_file(notes(), id, quillmere::kAnswerSuffix);
    if (!eventually([&] { return std::filesystem::exists(path); })) return "no answer";
    return base::Json::parse(testing::read_file(path))["answer"];
  }
  std::string taken(std::string_view id) const {
    return quillmere::spool_file(notes(), id, quillmere::kTakenSuffix).string();
  }
  // Tries to take the lock on a descriptor of its own. A lock won here is a temporary that ends
  // with the return statement, so asking does not block a later binding.
  bool lock_is_free() const {
    auto fd = base::open_lock_file(notes() / "receiver.lock", {.mode = 0600, .no_follow = true});
    return fd && base::FileLock::try_lock(std::move(*fd)).has_value();
  }
  // Handles obtained by separate calls reach the same inbox: a note may be taken through one and
  // the inbox closed through another.
  vantorel::NoteInbox inbox() const { return courier_->conversation_inbox(); }
  // The closed answer of a conversation that ended with `outcome`.
  static base::Json closed_answer(const std::string& outcome) {
    // Builds the expected sentence through display_undelivered, so the tests check that the same
    // cause is worded the same way everywhere without spelling the wording out.
    return base::Json{{"closed",
                       {{"reason", vantorel::display_undelivered(
                                       {vantorel::Undelivered::MemberSettled{outcome}})}}}};
  }

  testing::TempDir tmp_;
  testing::CapturedEvents events_;
  // Shared because the bound spool and the test both use the courier. There is no bell here, so
  // handing a note over must work without one. It is declared after events_, whose emitter it
  // uses, and so is destroyed before it.
  std::shared_ptr<NoteCourier> courier_ = std::make_shared<NoteCourier>(events_.emitter, nullptr);
};

TEST_F(NotesSpoolTest, HandsGoodNotesOverAnswersEachOnceAndRefusesTheRest) {
  auto spool = bind_notes_spool(member_dir(), courier_);
  ASSERT_TRUE(spool) << quillmere::fmt_spool_error(spool.error());
  EXPECT_EQ(spool->dir(), notes());
  EXPECT_EQ(testing::read_file(notes() / "spool.json"),
            R"({"schema_version":1,"schema":"agent.note@1"})");

  offer("a", offer_of(R"(["worker","first"])"));
  offer("b", offer_of(R"({"addressee":"both","text":"2nd"})"));
  // The rows fail at successive stages: the schema field is absent, null, or names another kind,
  // and then the message itself is blank or lacks its addressee. The reason here is only the tail;
  // the test puts the path of the taken file in front.
  const struct {
    const char* id;
    std::string text;
    std::string reason;
  } refusals[] = {
      {"no-schema", R"({"schema_version":1,"message":["worker","t"]})", "missing field `schema`"},
      {"null-schema", R"({"schema_version":1,"schema":null,"message":["worker","t"]})",
       "invalid type: null, expected a string"},
      {"kind", R"({"schema_version":1,"schema":"agent.note@2","message":["worker","t"]})",
       "the message is agent.note@2, and this receiver takes agent.note@1"},
      {"blank", offer_of(R"({"addressee":"worker","text":"  "})"),
       "the message is not a agent.note@1: a note carries text a party can read; this one was "
       "blank"},
      {"no-addressee", offer_of(R"({"text":"t"})"),
       "the message is not a agent.note@1: missing field `addressee`"},
  };
  // Everything is offered before any answer is awaited. Waiting for the refusals is also what
  // makes the two takes below sound: "a" and "b" sort before "blank", the first refused id, so
  // both have been handed over by then and take_note needs no polling.
  for (const auto& r : refusals) offer(r.id, r.text);
  for (const auto& r : refusals) {
    EXPECT_EQ(answer(r.id)["refused"]["reason"],
              taken(r.id) + " is not a document this build reads: " + r.reason)
        << r.id;
  }

  // Offers are taken in byte order of their ids, and each is in the conversation's inbox by the
  // time a later one is answered: both notes wait there now.
  auto first = inbox().take_note();
  auto second = inbox().take_note();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->note(), (Note{"first", std::nullopt, NoteAddressee::worker}));
  EXPECT_EQ(second->note(), (Note{"2nd", std::nullopt, NoteAddressee::both}));
  // Seven offers were made, but the five refused ones never reached the courier's count.
  EXPECT_EQ(courier_->notes_taken()->load(), 2u);
  // The party is left at its default, which the answer below shows to be the worker.
  vantorel::acknowledge_note(*first, {vantorel::NoteDisposition::Interrupted{}});
  EXPECT_EQ(answer("a"),
            base::Json::parse(R"({"disposition":{"interrupted":{"party":"worker"}}})"));

  // The conversation's end answers the note it held in a sentence; the delivered one keeps its
  // answer.
  inbox().close_note_inbox(
      vantorel::encode_undelivered({vantorel::Undelivered::MemberSettled{"member settled"}}));
  // The test still holds this note in `second` without having acknowledged it, so it is the close
  // that settles it.
  EXPECT_EQ(answer("b"), closed_answer("member settled"));
  EXPECT_EQ(answer("a"),
            base::Json::parse(R"({"disposition":{"interrupted":{"party":"worker"}}})"));
}

TEST_F(NotesSpoolTest, AnAnswerThatCannotBeWrittenKeepsTheOfferTakenAndSaysWhy) {
  auto spool = bind_notes_spool(member_dir(), courier_);
  ASSERT_TRUE(spool);
  offer("a", offer_of(R"(["worker","t"])"));
  std::optional<vantorel::TakenNote> note;
  // take_note comes back empty until the receiver has handed the offer over, so it is retried, and
  // the assignment inside the condition keeps the note that ends the wait.
  ASSERT_TRUE(eventually([&] { return (note = inbox().take_note()).has_value(); }));
  const auto staging = notes() / "a.answer.json.staging";
  // A directory under the staging name makes creating that file fail with "File exists", which
  // does not depend on the permissions of the user running the tests.
  std::filesystem::create_directory(staging);

  ::testing::internal::CaptureStderr();
  // Stderr is read straight after this call with no wait, so the answer has to be attempted on the
  // calling thread before acknowledge_note returns.
  vantorel::acknowledge_note(*note, {vantorel::NoteDisposition::Queued{}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quillmere: cannot write " + staging.string() + ": File exists (os error 17)\n");
  EXPECT_TRUE(std::filesystem::exists(taken("a")));
  EXPECT_FALSE(
      std::filesystem::exists(quillmere::spool_file(notes(), "a", quillmere::kAnswerSuffix)));
}

// Once the conversation has ended, `closed.json` says why in a sentence, with its cause beside it,
// and every offer is answered closed in the same sentence, the waiting ones and those made later,
// for as long as the spool is kept bound; a spool dropped lets go of its lock and answers nothing
// more.
TEST_F(NotesSpoolTest, AnEndedConversationClosesTheSpoolAndEveryLaterOfferIsAnswered) {
  const struct {
    const char* name;
    bool closed_before_binding;
  } cases[] = {{"closed while bound", false}, {"closed before binding", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one directory, and the first leaves the unanswered "after" offer behind,
    // which the next binding would otherwise find. The previous spool is already dropped by this
    // point.
    std::filesystem::remove_all(member_dir());
    // A closed inbox stays closed, so the second case needs a courier of its own.
    courier_ = std::make_shared<NoteCourier>(events_.emitter, nullptr);
    const vantorel::Undelivered completed{
        vantorel::Undelivered::ConversationCompleted{"the tests pass"}};
    if (c.closed_before_binding) {
      // A leftover from an earlier binding. The exact comparison below fails unless binding
      // replaces it with the present cause.
      testing::write_file(notes() / "closed.json", R"({"schema_version":1,"reason":"stale"})");
      offer("waiting", offer_of(R"(["worker","t"])"));
      inbox().close_note_inbox(vantorel::encode_undelivered(completed));
    }
    auto bound = bind_notes_spool(member_dir(), courier_);
    ASSERT_TRUE(bound);
    // Held in an optional so that the spool can be dropped in the middle of the test.
    std::optional<NotesSpool> spool(std::move(*bound));
    if (!c.closed_before_binding) {
      offer("waiting", offer_of(R"(["worker","t"])"));
      // Waits until the note is in the inbox, so that closing settles a note already held. Without
      // the wait, the offer might be taken only after the close, which is the path "late" covers.
      ASSERT_TRUE(eventually([&] { return courier_->notes_taken()->load() == 1u; }));
      inbox().close_note_inbox(vantorel::encode_undelivered(completed));
    }
    const std::string sentence = vantorel::display_undelivered(completed);
    // Read without polling: closed.json has to be in place once the close returns, or once binding
    // returns if the conversation had ended earlier.
    EXPECT_EQ(
        base::Json::parse(testing::read_file(notes() / "closed.json")),
        (base::Json{
            {"schema_version", 1},
            {"reason", sentence},
            {"detail", {{"conversation_completed", {{"completion_reason", "the tests pass"}}}}}}));
    EXPECT_EQ(answer("waiting"), (base::Json{{"closed", {{"reason", sentence}}}}));
    offer("late", offer_of(R"(["supervisor","too late"])"));
    EXPECT_EQ(answer("late"), (base::Json{{"closed", {{"reason", sentence}}}}));
    // Offers are read before the inbox is asked, so a malformed one is still refused for what is
    // wrong with it, not answered closed.
    offer("unreadable", "{not json");
    EXPECT_TRUE(answer("unreadable").contains("refused"));
    EXPECT_FALSE(lock_is_free());

    spool.reset();
    EXPECT_TRUE(lock_is_free());
    offer("after", offer_of(R"(["worker","t"])"));
    // That nothing happens cannot be polled for, so the receiver is given a short while to act.
    // The offer keeping its own name shows it was not even taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_TRUE(std::filesystem::exists(notes() / "after.offer.json"));
  }
}

// A `closed.json` that cannot be written leaves each offer's answer to say why all the same.
TEST_F(NotesSpoolTest, OffersAreAnsweredClosedEvenWhenClosedJsonCannotBeWritten) {
  auto spool = bind_notes_spool(member_dir(), courier_);
  ASSERT_TRUE(spool);
  const auto staging = notes() / "closed.json.staging";
  std::filesystem::create_directory(staging);
  ::testing::internal::CaptureStderr();
  // The text goes in as it is, without encode_undelivered, and the answer below words it as a
  // MemberSettled outcome.
  inbox().close_note_inbox(std::string(vantorel::kInboxDroppedText));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quillmere: cannot write " + staging.string() + ": File exists (os error 17)\n");
  EXPECT_FALSE(std::filesystem::exists(notes() / "closed.json"));
  offer("late", offer_of(R"(["worker","t"])"));
  EXPECT_EQ(answer("late"), closed_answer(std::string(vantorel::kInboxDroppedText)));
}

// The spools of ended members: each answers offers until its member binds it again or the run
// ends, and then lets go of its lock.
TEST_F(NotesSpoolTest, EndedSpoolsAnswerUntilTakenBackOrStopped) {
  const auto other_dir = tmp_.path() / "members" / "other";
  auto other_courier = std::make_shared<NoteCourier>(events_.emitter, nullptr);
  EndedNotesSpools ended;
  for (const auto& [dir, courier] :
       {std::pair{member_dir(), courier_}, std::pair{other_dir, other_courier}}) {
    auto spool = bind_notes_spool(dir, courier);
    ASSERT_TRUE(spool);
    // Retiring closes the courier's inbox before the spool is handed on, so a spool kept by
    // `ended` has an outcome to answer late offers with.
    courier->retire({vantorel::Undelivered::MemberSettled{"it ended"}});
    ended.keep(std::move(*spool));
  }
  offer("late", offer_of(R"(["worker","t"])"));
  EXPECT_EQ(answer("late"), closed_answer("it ended"));

  // Spools are looked up by their notes directory, not the member directory. Taking one back must
  // come before binding it again, since the kept spool still holds the lock.
  ended.take_back(notes());
  EXPECT_TRUE(lock_is_free());
  // The retired courier can only answer with the old end, so the member returns with a new one.
  // Binding it to an open conversation also removes the closed.json left by the last.
  auto again =
      bind_notes_spool(member_dir(), std::make_shared<NoteCourier>(events_.emitter, nullptr));
  EXPECT_TRUE(again) << quillmere::fmt_spool_error(again.error());
  EXPECT_FALSE(std::filesystem::exists(notes() / "closed.json"));

  ended.stop_all();
  // The lock_is_free helper looks at the first member alone, so the other spool's lock is tried
  // directly.
  auto fd = base::open_lock_file(other_dir / "notes" / "receiver.lock",
                                 {.mode = 0600, .no_follow = true});
  EXPECT_TRUE(fd && base::FileLock::try_lock(std::move(*fd)).has_value());
}

// Even within one process, and with a different courier, the first binding excludes a second for
// as long as `spool` lives. The error is checked by its kind, so a failure for some other cause
// would not pass.
TEST_F(NotesSpoolTest, ASecondBindingOfTheSameSpoolIsRefused) {
  auto spool = bind_notes_spool(member_dir(), courier_);
  ASSERT_TRUE(spool);
  auto second =
      bind_notes_spool(member_dir(), std::make_shared<NoteCourier>(events_.emitter, nullptr));
  ASSERT_FALSE(second);
  EXPECT_TRUE(std::holds_alternative<quillmere::SpoolError::AlreadyBound>(second.error().detail))
      << quillmere::fmt_spool_error(second.error());
}

}  // namespace
}  // namespace tessaloom
