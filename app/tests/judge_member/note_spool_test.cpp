// The notes spool's host: reading notes, the dispositions offers are answered with, and the tie
// between the member's note queue and the spool.
#include "app/judge_member/note_spool.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/testing/test_files.hpp"
#include "base/fs/file_lock.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "bus/spool/spool_files.hpp"
#include "bus/tests/bus_test_support.hpp"
#include "judge/note/note_lint.hpp"

namespace tessaloom {
namespace {

using bus_test::eventually;
using vantorel::Note;
using vantorel::NoteAddressee;

TEST(NoteWire, ReadsTheObjectAndArrayFormsAndNamesWhatIsWrong) {
  const std::string refused_warning =
      std::get<vantorel::NoteLint::Refused>(vantorel::lint_note("   ").value).warning;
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

class NotesSpoolTest : public ::testing::Test {
 protected:
  std::filesystem::path member_dir() const { return tmp_.path() / "members" / "judge"; }
  std::filesystem::path notes() const { return member_dir() / "notes"; }

  void offer(std::string_view id, std::string_view text) const {
    testing::write_file(notes() / (std::string(id) + ".offer.staging"), std::string(text));
    std::filesystem::rename(notes() / (std::string(id) + ".offer.staging"),
                            quillmere::spool_file(notes(), id, quillmere::kOfferSuffix));
  }
  static std::string offer_of(std::string_view message) {
    return R"({"schema_version":1,"schema":"agent.note@1","message":)" + std::string(message) + "}";
  }
  // The offer's answer once it is there ("no answer" when it never comes).
  base::Json answer(std::string_view id) const {
    const auto path = quillmere::spool_file(notes(), id, quillmere::kAnswerSuffix);
    if (!eventually([&] { return std::filesystem::exists(path); })) return "no answer";
    return base::Json::parse(testing::read_file(path))["answer"];
  }
  std::string taken(std::string_view id) const {
    return quillmere::spool_file(notes(), id, quillmere::kTakenSuffix).string();
  }
  bool lock_is_free() const {
    auto fd = base::open_lock_file(notes() / "receiver.lock", {.mode = 0600, .no_follow = true});
    return fd && base::FileLock::try_lock(std::move(*fd)).has_value();
  }

  testing::TempDir tmp_;
  vantorel::NoteInbox queue_;
};

TEST_F(NotesSpoolTest, QueuesGoodNotesAnswersEachOnceAndRefusesTheRest) {
  auto spool = bind_notes_spool(member_dir(), queue_);
  ASSERT_TRUE(spool) << quillmere::fmt_spool_error(spool.error());
  EXPECT_EQ(spool->dir(), notes());
  EXPECT_EQ(testing::read_file(notes() / "spool.json"),
            R"({"schema_version":1,"schema":"agent.note@1"})");

  offer("a", offer_of(R"(["worker","first"])"));
  offer("b", offer_of(R"({"addressee":"both","text":"2nd"})"));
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
  for (const auto& r : refusals) offer(r.id, r.text);
  for (const auto& r : refusals) {
    EXPECT_EQ(answer(r.id)["refused"]["reason"],
              taken(r.id) + " is not a document this build reads: " + r.reason)
        << r.id;
  }

  // Offers are taken in byte order of their ids, so "a" is queued first.
  std::optional<vantorel::TakenNote> first;
  ASSERT_TRUE(eventually([&] { return (first = queue_.take_note()).has_value(); }));
  EXPECT_EQ(first->note(), (Note{"first", std::nullopt, NoteAddressee::worker}));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(taken("b")); }));
  vantorel::acknowledge_note(*first, {vantorel::NoteDisposition::Interrupted{}});
  EXPECT_EQ(answer("a"),
            base::Json::parse(R"({"disposition":{"interrupted":{"party":"worker"}}})"));

  // The queue's close answers the note still queued; the delivered one keeps its answer.
  queue_.close_note_inbox("member settled");
  EXPECT_EQ(answer("b"), base::Json::parse(R"({"closed":{"reason":"member settled"}})"));
  EXPECT_EQ(answer("a"),
            base::Json::parse(R"({"disposition":{"interrupted":{"party":"worker"}}})"));
}

TEST_F(NotesSpoolTest, AnAnswerThatCannotBeWrittenKeepsTheOfferTakenAndSaysWhy) {
  auto spool = bind_notes_spool(member_dir(), queue_);
  ASSERT_TRUE(spool);
  offer("a", offer_of(R"(["worker","t"])"));
  std::optional<vantorel::TakenNote> note;
  ASSERT_TRUE(eventually([&] { return (note = queue_.take_note()).has_value(); }));
  const auto staging = notes() / "a.answer.json.staging";
  std::filesystem::create_directory(staging);

  ::testing::internal::CaptureStderr();
  vantorel::acknowledge_note(*note, {vantorel::NoteDisposition::Queued{}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quillmere: cannot write " + staging.string() + ": File exists (os error 17)\n");
  EXPECT_TRUE(std::filesystem::exists(taken("a")));
  EXPECT_FALSE(
      std::filesystem::exists(quillmere::spool_file(notes(), "a", quillmere::kAnswerSuffix)));
}

TEST_F(NotesSpoolTest, ClosingTheQueueClosesTheSpoolAndEndsTheReceiver) {
  auto spool = bind_notes_spool(member_dir(), queue_);
  ASSERT_TRUE(spool);
  EXPECT_FALSE(lock_is_free());
  queue_.close_note_inbox("the member ended");
  EXPECT_EQ(base::Json::parse(testing::read_file(notes() / "closed.json")),
            base::Json::parse(R"({"schema_version":1,"reason":"the member ended"})"));
  ASSERT_TRUE(eventually([&] { return lock_is_free(); }));
  offer("late", offer_of(R"(["worker","too late"])"));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(std::filesystem::exists(notes() / "late.offer.json"));
}

// The queue's close rings the receiver as well: with no `closed.json` to wake it (a directory in
// its staging file's place), a receiver asleep after a pass still ends at once and lets go of the
// lock, which waiting for it shows.
TEST_F(NotesSpoolTest, ClosingTheQueueEndsTheReceiverEvenWhenClosedJsonCannotBeWritten) {
  auto spool = bind_notes_spool(member_dir(), queue_);
  ASSERT_TRUE(spool);
  offer("unread", offer_of(R"({"text":"t"})"));
  EXPECT_EQ(answer("unread")["refused"]["reason"],
            taken("unread") +
                " is not a document this build reads: the message is not a agent.note@1: missing "
                "field `addressee`");
  const auto staging = notes() / "closed.json.staging";
  std::filesystem::create_directory(staging);

  ::testing::internal::CaptureStderr();
  queue_.close_note_inbox("the member ended");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quillmere: cannot write " + staging.string() + ": File exists (os error 17)\n");
  auto lock = base::FileLock::lock_path(notes() / "receiver.lock");
  ASSERT_TRUE(lock) << lock.error().text;
  EXPECT_FALSE(std::filesystem::exists(notes() / "closed.json"));
}

// The receiver lets go of the lock only once the spool is closed: an offerer that found the lock
// free and no `closed.json` would take it that there is no receiver. A listener that runs after
// the queue closed but before the spool is offers a note, which wakes the receiver: still bound,
// it answers the note closed and keeps the lock while `closed.json` is not there yet.
TEST_F(NotesSpoolTest, TheReceiverKeepsTheLockUntilClosedJsonIsWritten) {
  const auto answer_path = quillmere::spool_file(notes(), "meanwhile", quillmere::kAnswerSuffix);
  bool closed_json_there = true;
  bool answered = false;
  bool lock_held = false;
  // Added before the binding adds its own, so it runs first.
  queue_.on_close([&](const std::string&) {
    closed_json_there = std::filesystem::exists(notes() / "closed.json");
    offer("meanwhile", offer_of(R"(["worker","t"])"));
    answered = eventually([&] { return std::filesystem::exists(answer_path); });
    lock_held = !lock_is_free();
  });
  auto spool = bind_notes_spool(member_dir(), queue_);
  ASSERT_TRUE(spool);
  queue_.close_note_inbox("the member ended");
  EXPECT_FALSE(closed_json_there);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(lock_held);
  EXPECT_EQ(answer("meanwhile"), base::Json::parse(R"({"closed":{"reason":"the member ended"}})"));
  EXPECT_TRUE(std::filesystem::exists(notes() / "closed.json"));
  EXPECT_TRUE(eventually([&] { return lock_is_free(); }));
}

TEST_F(NotesSpoolTest, AQueueClosedBeforeBindingClosesTheSpoolAtOnce) {
  testing::write_file(notes() / "closed.json", R"({"schema_version":1,"reason":"stale"})");
  offer("waiting", offer_of(R"(["worker","t"])"));
  queue_.close_note_inbox("closed early");
  auto spool = bind_notes_spool(member_dir(), queue_);
  ASSERT_TRUE(spool);
  EXPECT_EQ(base::Json::parse(testing::read_file(notes() / "closed.json"))["reason"],
            "closed early");
  EXPECT_EQ(answer("waiting"), base::Json::parse(R"({"closed":{"reason":"closed early"}})"));
  EXPECT_TRUE(eventually([&] { return lock_is_free(); }));
}

TEST_F(NotesSpoolTest, ASecondBindingOfTheSameSpoolIsRefused) {
  auto spool = bind_notes_spool(member_dir(), queue_);
  ASSERT_TRUE(spool);
  vantorel::NoteInbox other;
  auto second = bind_notes_spool(member_dir(), other);
  ASSERT_FALSE(second);
  EXPECT_TRUE(std::holds_alternative<quillmere::SpoolError::AlreadyBound>(second.error().detail))
      << quillmere::fmt_spool_error(second.error());
}

}  // namespace
}  // namespace tessaloom
