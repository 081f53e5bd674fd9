#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fs/atomic_write.hpp"
#include "base/fs/file_lock.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/testing/deep_tree.hpp"
#include "base/testing/refused_inotify.hpp"
#include "bus/spool/spool.hpp"
#include "bus/spool/spool_files.hpp"
#include "bus/tests/bus_test_support.hpp"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using bus_test::eventually;
using bus_test::slurp;
using bus_test::spit;

const DocumentKind kNote{"agent", "note", 1};

// A host whose message type is "an object with a string `text`". It keeps what it takes, or
// answers at once when told to.
class TestHost : public SpoolHost {
 public:
  std::expected<void, std::string> take(base::Json message, Responder& responder) override {
    if (!message.is_object() || !message.contains("text") || !message["text"].is_string()) {
      return std::unexpected("missing field `text`");
    }
    std::lock_guard lock(mutex_);
    ids_.push_back(*responder.id());
    if (answer_at_once_) {
      (void)responder.dispose(base::Json("queued"));
    } else {
      responders_.push_back(std::move(responder));
    }
    return {};
  }
  std::optional<std::string> close_reason() const override {
    std::lock_guard lock(mutex_);
    return close_;
  }
  void report(const SpoolError& error) override {
    std::lock_guard lock(mutex_);
    reports_.push_back(fmt_spool_error(error));
  }

  // As a host should: the reason is there before the receiver is rung to look at it.
  void close(std::string reason) {
    close_quietly(std::move(reason));
    ring_receiver();
  }
  void close_quietly(std::string reason) {
    std::lock_guard lock(mutex_);
    close_ = std::move(reason);
  }
  void answer_at_once() { answer_at_once_ = true; }
  std::vector<std::string> ids() const {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  std::vector<std::string> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<Responder> take_responders() {
    std::lock_guard lock(mutex_);
    return std::move(responders_);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> close_;
  std::vector<std::string> ids_;
  std::vector<Responder> responders_;
  std::vector<std::string> reports_;
  std::atomic<bool> answer_at_once_{false};
};

class Receiver : public bus_test::ScratchTest {
 protected:
  std::filesystem::path spool_dir() const { return dir_ / "member" / "notes"; }

  SpoolResult<Spool> bind(SpoolOptions options = {.poll_interval = 2ms}) {
    return bind_spool(spool_dir(), kNote, host_, options);
  }

  // Offers the way an offerer should: written whole under another name, then renamed.
  void offer(std::string_view id, std::string_view text) const {
    ASSERT_TRUE(base::write_file_atomic(spool_file(spool_dir(), id, kOfferSuffix), text,
                                        {.temp_suffix = ".tmp"}));
  }
  static std::string note(std::string_view text) {
    return R"({"schema_version":1,"schema":"agent.note@1","message":{"text":")" +
           std::string(text) + "\"}}";
  }

  std::filesystem::path answer_path(std::string_view id) const {
    return spool_file(spool_dir(), id, kAnswerSuffix);
  }
  // The answer's `answer` member, once the file is there.
  base::Json answer(std::string_view id) const {
    const auto path = answer_path(id);
    if (!eventually([&] { return std::filesystem::exists(path); })) return "no answer";
    auto document = base::parse_json(slurp(path));
    if (!document) return "unreadable answer";
    EXPECT_EQ((*document)["schema_version"], 1);
    return (*document)["answer"];
  }
  std::string refusal(std::string_view id) const {
    const auto a = answer(id);
    return a.contains("refused") ? a["refused"]["reason"].get<std::string>() : a.dump();
  }
  std::string unreadable(std::string_view id, std::string_view reason) const {
    return spool_file(spool_dir(), id, kTakenSuffix).string() +
           " is not a document this build reads: " + std::string(reason);
  }

  std::shared_ptr<TestHost> host_ = std::make_shared<TestHost>();
};

TEST_F(Receiver, BindingAnnouncesTheKindHoldsTheLockAndKeepsOthersOut) {
  std::filesystem::create_directories(spool_dir());
  spit(spool_dir() / "closed.json", R"({"schema_version":1,"reason":"old"})");
  spit(spool_dir() / "spool.json", "stale");

  auto spool = bind();
  ASSERT_TRUE(spool) << fmt_spool_error(spool.error());
  EXPECT_EQ(slurp(spool_dir() / "spool.json"), R"({"schema_version":1,"schema":"agent.note@1"})");
  EXPECT_FALSE(std::filesystem::exists(spool_dir() / "closed.json"));
  EXPECT_FALSE(std::filesystem::exists(spool_dir() / "spool.json.staging"));

  struct stat st {};
  ASSERT_EQ(::stat(spool_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((spool_dir() / "receiver.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  auto second = bind();
  ASSERT_FALSE(second);
  EXPECT_EQ(fmt_spool_error(second.error()),
            spool_dir().string() +
                " is already bound by another receiver; a spool has one receiver at a time");

  // Stopping releases the lock without closing the spool.
  spool->stop();
  EXPECT_FALSE(std::filesystem::exists(spool_dir() / "closed.json"));
  EXPECT_TRUE(bind());
}

TEST_F(Receiver, AReceiverInAnotherProcessKeepsThisOneOut) {
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto spool = bind();
    const char ready = spool ? 'y' : 'n';
    (void)::write(to_parent[1], &ready, 1);
    char done = 0;
    (void)::read(to_child[0], &done, 1);
    spool->stop();
    ::_exit(0);
  }
  char ready = 0;
  ASSERT_EQ(::read(to_parent[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'y');
  auto refused = bind();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<SpoolError::AlreadyBound>(refused.error().detail));
  (void)::write(to_child[1], "x", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(bind());  // the lock went with the process
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

TEST_F(Receiver, BindingFailuresNameTheOperationAndThePath) {
  spit(dir_ / "member", "a file where a directory should be");
  auto refused = bind();
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt_spool_error(refused.error()),
            "cannot create " + spool_dir().string() + ": Not a directory (os error 20)");

  std::filesystem::remove(dir_ / "member");
  std::filesystem::create_directories(spool_dir());
  std::filesystem::create_symlink(dir_ / "elsewhere", spool_dir() / "receiver.lock");
  refused = bind();
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt_spool_error(refused.error()),
            "cannot open " + (spool_dir() / "receiver.lock").string() +
                ": Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
}

TEST_F(Receiver, HandsAcceptedMessagesToTheHostInIdOrderAndAnswersThroughTheResponder) {
  std::filesystem::create_directories(spool_dir());
  offer("b", note("second"));
  offer("a", note("first"));
  offer("", note("empty id"));
  auto spool = bind();
  ASSERT_TRUE(spool);
  ASSERT_TRUE(eventually([&] { return host_->ids().size() == 3; }));
  EXPECT_EQ(host_->ids(), (std::vector<std::string>{"", "a", "b"}));
  EXPECT_TRUE(std::filesystem::exists(spool_file(spool_dir(), "a", kTakenSuffix)));

  // The host answers later, from its own thread.
  std::thread answering([responders = host_->take_responders()]() mutable {
    EXPECT_TRUE(responders[0].close("the conversation ended"));
    EXPECT_TRUE(responders[1].dispose({{"interrupted", {{"party", "worker"}}}}));
    auto refused = responders[2].dispose(base::Json("\xff"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt_spool_error(refused.error()),
              "the document does not serialize: a string is not valid UTF-8");
    EXPECT_TRUE(responders[2].close("spent"));  // a spent responder answers nothing more
  });
  answering.join();
  EXPECT_EQ(answer(""), base::Json::parse(R"({"closed":{"reason":"the conversation ended"}})"));
  EXPECT_EQ(answer("a"),
            base::Json::parse(R"({"disposition":{"interrupted":{"party":"worker"}}})"));
  EXPECT_EQ(refusal("b"), "its disposition does not serialize: a string is not valid UTF-8");
  for (const char* id : {"", "a", "b"}) {
    EXPECT_FALSE(std::filesystem::exists(spool_file(spool_dir(), id, kTakenSuffix)));
  }
}

TEST_F(Receiver, RefusesEveryUnreadableDocumentWithItsReason) {
  auto spool = bind();
  ASSERT_TRUE(spool);
  const struct {
    const char* id;
    std::string text;
    std::string reason;  // wrapped as unreadable
  } cases[] = {
      {"v2", R"({"schema_version":2,"schema":"agent.note@1","message":{"text":"t"}})",
       "it declares schema_version 2, and this build reads 1"},
      {"v-float", R"({"schema_version":1.0,"schema":"agent.note@1","message":{"text":"t"}})",
       "it declares schema_version none, and this build reads 1"},
      {"unknown", R"({"schema_version":1,"schema":"agent.note@1","message":{"text":"t"},"to":1})",
       "unknown field `to`, expected one of `schema_version`, `schema`, `message`"},
      {"repeated",
       R"({"schema_version":1,"message":{"text":"t"},"schema":"agent.note@1","message":{}})",
       "duplicate field `message`"},
      {"no-ns", R"({"schema_version":1,"schema":"note@1","message":{"text":"t"}})",
       "note@1 is not a schema id: it names no namespace; a schema id is "
       "<namespace>.<name>@<version>, e.g. billing.invoice@1"},
      {"kind", R"({"schema_version":1,"schema":"agent.note@2","message":{"text":"t"}})",
       "the message is agent.note@2, and this receiver takes agent.note@1"},
      {"message", R"({"schema_version":1,"schema":"agent.note@1","message":[]})",
       "the message is not a agent.note@1: missing field `text`"},
      {"torn", R"({"schema_version":1,"schema":"agent.no)",
       "EOF while parsing a string at line 1 column 39"},
  };
  for (const auto& c : cases) offer(c.id, c.text);
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.id), unreadable(c.id, c.reason)) << c.id;
    EXPECT_FALSE(std::filesystem::exists(spool_file(spool_dir(), c.id, kTakenSuffix))) << c.id;
  }
  EXPECT_TRUE(host_->ids().empty());
  EXPECT_TRUE(host_->reports().empty());
}

TEST_F(Receiver, RefusesFifosLinksForeignAndOversizedFilesWithoutReadingThem) {
  std::filesystem::create_directories(spool_dir());
  ASSERT_EQ(::mkfifo((spool_dir() / "fifo.offer.json").c_str(), 0600), 0);
  spit(dir_ / "target.json", note("via a link"));
  std::filesystem::create_symlink(dir_ / "target.json", spool_dir() / "link.offer.json");
  offer("big", note(std::string(200, 'x')));
  offer("small", note("fits"));
  std::filesystem::create_directory(spool_dir() / "dir.offer.json");
  // Only a superuser can give a file away; others cannot place a foreign file here at all.
  const bool can_give_away = ::geteuid() == 0;
  if (can_give_away) {
    offer("foreign", note("not mine"));
    ASSERT_EQ(::chown(spool_file(spool_dir(), "foreign", kOfferSuffix).c_str(), 65534, 65534), 0);
  }

  auto spool = bind({.poll_interval = 2ms, .max_offer_bytes = 128});
  ASSERT_TRUE(spool);
  const auto taken = [&](const char* id) {
    return spool_file(spool_dir(), id, kTakenSuffix).string();
  };
  EXPECT_EQ(refusal("fifo"), "cannot read " + taken("fifo") + ": not a regular file");
  EXPECT_EQ(refusal("link"),
            "cannot read " + taken("link") + ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(refusal("big"), "cannot read " + taken("big") + ": file is larger than 128 bytes");
  EXPECT_EQ(refusal("dir"), "cannot read " + taken("dir") + ": not a regular file");
  if (can_give_away) {
    EXPECT_EQ(refusal("foreign"),
              "cannot read " + taken("foreign") + ": the file is not owned by this user");
  }
  EXPECT_TRUE(eventually([&] { return host_->ids() == std::vector<std::string>{"small"}; }));
  EXPECT_EQ(slurp(dir_ / "target.json"), note("via a link"));  // the link's target is untouched

  // Refused, nothing is left of them but their answers, and nothing went wrong on the way.
  for (const char* id : {"fifo", "link", "big", "dir"}) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(taken(id)))) << id;
  }
  EXPECT_TRUE(host_->reports().empty());
}

// A directory offered thousands of levels deep is refused as any directory is and goes whole,
// under a descriptor limit far below one per level.
TEST_F(Receiver, ADirectoryOfferedThousandsOfLevelsDeepIsRefusedAndRemovedWhole) {
  const auto offered = spool_file(spool_dir(), "deep", kOfferSuffix);
  std::filesystem::create_directories(offered);
  base::testing::make_deep_tree(offered, 5000);
  const base::testing::DescriptorLimit limit(256);
  auto spool = bind();
  ASSERT_TRUE(spool);
  const auto taken = spool_file(spool_dir(), "deep", kTakenSuffix);
  EXPECT_EQ(refusal("deep"), "cannot read " + taken.string() + ": not a regular file");
  // Five thousand levels take seconds to remove in a sanitizer build on a busy machine; the bound
  // only ends a wait for a removal that never comes.
  EXPECT_TRUE(
      eventually([&] { return !std::filesystem::exists(std::filesystem::symlink_status(taken)); },
                 std::chrono::minutes(2)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(offered)));
  spool->stop();
  EXPECT_TRUE(host_->reports().empty()) << host_->reports().front();
}

// At the file system's name limit (255 bytes on most): an id leaves room for `.answer.json` up to
// 243 bytes, for its staging name `.answer.json.staging` only up to 235. Every offer whose answer
// can be named is taken and answered; the one whose answer cannot is never taken, so its offerer's
// wait ends it, and closing the spool leaves it alone too.
TEST_F(Receiver, OffersWithIdsAtTheNameLimitAreAnsweredOrLeftAsOffered) {
  std::filesystem::create_directories(spool_dir());
  const auto name_max = static_cast<std::size_t>(::pathconf(spool_dir().c_str(), _PC_NAME_MAX));
  const std::size_t with_staging = kAnswerSuffix.size() + std::string_view(".staging").size();
  const struct {
    std::size_t length;
    bool answered;
  } cases[] = {
      {name_max - with_staging, true},          // the staging name just fits
      {name_max - with_staging + 1, true},      // staged under a short name
      {name_max - kAnswerSuffix.size(), true},  // the answer's name just fits
      {name_max - kOfferSuffix.size(), false},  // the longest offer: its answer cannot be named
  };
  // Offered before the receiver binds, so its first pass lists them all and "y", last in byte
  // order, is handled after every long id.
  for (const auto& c : cases) {
    spit(spool_file(spool_dir(), std::string(c.length, 'x'), kOfferSuffix), note("long"));
  }
  spit(spool_file(spool_dir(), "y", kOfferSuffix), note("last"));
  host_->answer_at_once();
  auto spool = bind();
  ASSERT_TRUE(spool);
  const base::Json queued = base::Json::parse(R"({"disposition":"queued"})");
  ASSERT_EQ(answer("y"), queued);
  EXPECT_TRUE(close_spool(spool_dir(), "closing").empty());
  spool->stop();

  std::set<std::string> expected = {"spool.json", "receiver.lock", "closed.json", "y.answer.json"};
  for (const auto& c : cases) {
    const std::string id(c.length, 'x');
    if (c.answered) {
      EXPECT_EQ(answer(id), queued) << c.length;
      expected.insert(id + std::string(kAnswerSuffix));
    } else {
      expected.insert(id + std::string(kOfferSuffix));
    }
  }
  std::set<std::string> present;
  for (const auto& entry : std::filesystem::directory_iterator(spool_dir())) {
    present.insert(entry.path().filename().string());
  }
  EXPECT_EQ(present, expected);
  EXPECT_EQ(host_->ids().size(), 4u);  // the three long ids answered, and "y"
  EXPECT_TRUE(host_->reports().empty());
}

TEST_F(Receiver, EachOfferIsTakenOnceWhileAnotherThreadClosesTheSpool) {
  host_->answer_at_once();
  auto spool = bind({.poll_interval = 1ms});
  ASSERT_TRUE(spool);
  constexpr int kOffers = 60;
  std::thread offerer([&] {
    for (int i = 0; i < kOffers; ++i) {
      offer(fmt::format("{:03}", i), note("n"));
      if (i == kOffers / 2) {
        host_->close("closing now");
        EXPECT_TRUE(close_spool(spool_dir(), "closing now").empty());
      }
    }
  });
  offerer.join();
  // Offers after the close stay pending once the receiver has ended; closing again answers them.
  spool->stop();
  EXPECT_TRUE(close_spool(spool_dir(), "closing now").empty());

  const auto taken_by_host = host_->ids();
  const std::set<std::string> unique(taken_by_host.begin(), taken_by_host.end());
  EXPECT_EQ(unique.size(), taken_by_host.size());
  int queued = 0, closed = 0;
  for (int i = 0; i < kOffers; ++i) {
    const auto id = fmt::format("{:03}", i);
    const auto a = answer(id);
    if (a == base::Json::parse(R"({"disposition":"queued"})")) {
      ++queued;
      EXPECT_TRUE(unique.contains(id)) << id;
    } else {
      EXPECT_EQ(a, base::Json::parse(R"({"closed":{"reason":"closing now"}})")) << id;
      EXPECT_FALSE(unique.contains(id)) << id;
      ++closed;
    }
  }
  EXPECT_EQ(queued + closed, kOffers);
  EXPECT_EQ(static_cast<std::size_t>(queued), unique.size());
  EXPECT_EQ(slurp(spool_dir() / "closed.json"), R"({"schema_version":1,"reason":"closing now"})");
}

// The close rings the receiver wherever it is, before its first look at the host, in a pass or
// asleep after one, with only the watch or only an hour-long interval to wake it otherwise: it ends
// and lets go of the lock then, so that waiting for the lock returns, and it claims nothing more.
TEST_F(Receiver, AClosingHostEndsTheReceiverWhichReleasesTheLockAndClaimsNoMore) {
  const base::InotifyOpener no_inotify = base::testing::refused_inotify();
  const struct {
    const char* name;
    base::InotifyOpener open_inotify;
    int offers_before;  // answered before the close: the receiver is past its first pass
  } cases[] = {
      {"watched, closed at once", nullptr, 0},
      {"watched, closed after a pass", nullptr, 1},
      {"unwatched, closed at once", no_inotify, 0},
      {"unwatched, closed after a pass", no_inotify, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(spool_dir());
    host_ = std::make_shared<TestHost>();
    host_->answer_at_once();
    std::filesystem::create_directories(spool_dir());
    if (c.offers_before > 0) offer("first", note("before the close"));
    auto spool = bind({.poll_interval = 1h, .open_inotify = c.open_inotify});
    ASSERT_TRUE(spool);
    if (c.offers_before > 0) {
      EXPECT_EQ(answer("first"), base::Json::parse(R"({"disposition":"queued"})"));
    }
    host_->close("bye");
    auto lock = base::FileLock::lock_path(spool_dir() / kReceiverLockFile);
    ASSERT_TRUE(lock) << lock.error().text;
    lock->release();
    // The receiver ended before it let go of the lock: nothing claims this offer.
    offer("late", note("too late"));
    spool->stop();
    EXPECT_TRUE(std::filesystem::exists(spool_file(spool_dir(), "late", kOfferSuffix)));
    EXPECT_EQ(host_->ids().size(), static_cast<std::size_t>(c.offers_before));
  }
}

TEST_F(Receiver, ASleepingReceiverWakesForOffersAndEndsOnCloseOrStop) {
  // With hour-long intervals only the directory's watch can bring the second offer in time and
  // only `closed.json`, the host's ring or the stop can end the receiver: nothing lists on a
  // timer. Without inotify the receiver lists on its interval instead. The bounds are generous:
  // the answers come at once unless the machine is loaded.
  const base::InotifyOpener no_inotify = base::testing::refused_inotify();
  enum class End { kClosedFile, kHostRings, kStop };
  const struct {
    const char* name;
    base::InotifyOpener open_inotify;
    std::chrono::milliseconds poll_interval;
    End end;
  } cases[] = {
      {"watched, closed.json", nullptr, 1h, End::kClosedFile},
      {"watched, stopped", nullptr, 1h, End::kStop},
      {"watched, closed without a file", nullptr, 1h, End::kHostRings},
      {"no inotify, closed.json", no_inotify, 2ms, End::kClosedFile},
      {"no inotify, stopped", no_inotify, 1h, End::kStop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(spool_dir());
    host_ = std::make_shared<TestHost>();
    host_->answer_at_once();
    auto spool = bind({.poll_interval = c.poll_interval, .open_inotify = c.open_inotify});
    ASSERT_TRUE(spool);
    const base::Json queued = base::Json::parse(R"({"disposition":"queued"})");
    // Unwatched with an hour-long interval, nothing but the first pass would ever list.
    if (c.open_inotify == nullptr || c.poll_interval < 1h) {
      offer("a", note("first"));
      EXPECT_EQ(answer("a"), queued);
      // The first pass is over by now: only a wake-up brings this one in.
      offer("b", note("second"));
      EXPECT_EQ(answer("b"), queued);
    }

    const auto ended_at = std::chrono::steady_clock::now();
    if (c.end == End::kStop) {
      spool->stop();
      EXPECT_LT(std::chrono::steady_clock::now() - ended_at, base::testing::kHangBound);
    } else {
      if (c.end == End::kClosedFile) {
        // A close reason without the ring: only `closed.json` wakes the receiver.
        host_->close_quietly("bye");
        EXPECT_TRUE(close_spool(spool_dir(), "bye").empty());
      } else {
        host_->close("bye");
      }
    }
    // The ended receiver lets go of the lock.
    auto lock = base::FileLock::lock_path(spool_dir() / kReceiverLockFile);
    EXPECT_TRUE(lock) << lock.error().text;
  }
}

TEST_F(Receiver, AnswersAppearOnlyWhole) {
  host_->answer_at_once();
  auto spool = bind({.poll_interval = 1ms});
  ASSERT_TRUE(spool);
  constexpr int kOffers = 40;
  std::atomic<bool> done{false};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (const auto& entry : std::filesystem::directory_iterator(spool_dir())) {
        const auto name = entry.path().filename().string();
        if (!name.ends_with(".answer.json") && name != "spool.json") continue;
        const std::string text = slurp(entry.path());
        if (!text.empty() && !base::parse_json(text)) ++partial;
      }
    }
  });
  for (int i = 0; i < kOffers; ++i) offer(fmt::format("w{}", i), note(std::string(3000, 'y')));
  for (int i = 0; i < kOffers; ++i) {
    EXPECT_EQ(answer(fmt::format("w{}", i)), base::Json::parse(R"({"disposition":"queued"})"));
  }
  done = true;
  reader.join();
  EXPECT_EQ(partial.load(), 0);
}

}  // namespace
}  // namespace quillmere
