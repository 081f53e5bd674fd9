/*
 * Checks how free text becomes the names the driver keeps its work under: session slugs, project
 * slugs taken from paths, validated session names and `KEY=VALUE` history labels. The slug and
 * session name tests share one rule: what `slugify` forms must pass `validate_session_name`, and
 * slugging it again must change nothing. Letters beyond ASCII add a suffix of 16 hex digits from a
 * digest, which one test makes fail through an environment variable. Tables of inputs and expected
 * results drive the longer tests.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <limits>
#include <string>

#include "base/json/json.hpp"
#include "driver/domain/names/history_labels.hpp"
#include "driver/domain/names/session_name.hpp"

namespace bridlewick {
namespace {

TEST(Slugify, FormsSlugsFromAnyName) {
  // A name with no ASCII letter or digit falls back to `session`, with a digest added if it held
  // other letters. The literal before `code` is split because `c` is a hex digit and would be read
  // as part of the `\xA9` escape.
  const struct {
    std::string name;
    std::string slug;
  } cases[] = {
      {"", "session"},
      {"----", "session"},
      {"!?.,;", "session"},
      {"Hello, World!", "hello-world"},
      {"   a   b   ", "a-b"},
      {"a__b", "a-b"},
      {"ABC123", "abc123"},
      {"\xC3\xA9n\xC3\xA9\xC3\xA9"
       "code",
       "n-code-acdf42b81d7bcc7b"},
      {"\xE3\x83\xAC\xE3\x83\x93\xE3\x83\xA5\xE3\x83\xBC", "session-99bc96b037349895"},
      {"session", "session"},
      {"My Task", "my-task"},
      {"my_task", "my-task"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slugify(c.name), c.slug) << c.name;
    // The digest suffix is itself lowercase ASCII, so `n-code-acdf42b81d7bcc7b` gains no second
    // digest when it is slugged again.
    EXPECT_EQ(slugify(c.slug), c.slug) << c.name;
    // The size must agree with the slug really formed: `n-code-` is 7 characters and the digest
    // 16, which makes 23.
    EXPECT_EQ(slug_size(c.name), c.slug.size()) << c.name;
  }
  const std::string long_name(10000, 'Q');
  EXPECT_EQ(slugify(long_name), std::string(10000, 'q'));
}

// Names folded together on purpose share a slug; names that differ in any letter or digit, of
// any script and wherever it stands, never do.
TEST(Slugify, TellsApartNamesThatDifferBeyondAscii) {
  // `üa` and `aü` both leave `a` as their ASCII part, so only the digest tells them apart, and it
  // has to depend on where the letter stands.
  const struct {
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {"My Task", "my-task", true},
      {"fix/\xC3\xBC"
       "1",
       "FIX \xC3\xBC"
       "1",
       true},
      {"\xE3\x83\xAC\xE3\x83\x93\xE3\x83\xA5\xE3\x83\xBC", "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88",
       false},
      {"fix/\xC3\xBC"
       "1",
       "fix/\xC3\xB6"
       "1",
       false},
      {"\xC3\xBC"
       "a",
       "a\xC3\xBC", false},
      {"\xC3\xBC", "\xC3\xBC\xC3\xBC", false},
      {"\xC3\xBC", "session", false},
      {"r\xC3\xA9sum\xC3\xA9", "r\xC3\xA9sum\xC3\xA8", false},
      {"\xD9\xA1", "\xD9\xA2", false},  // Arabic-Indic digits one and two
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slugify(c.a) == slugify(c.b), c.same) << c.a << " / " << c.b;
    for (const std::string& name : {c.a, c.b}) {
      EXPECT_TRUE(validate_session_name(slugify(name).value())) << name;
    }
  }
}

// A name beyond ASCII whose digest fails has no slug, and says why; a name of ASCII alone takes
// no digest, and validation takes none at all, so neither can fail.
TEST(Slugify, AFailedDigestIsAnErrorOnlyWhereTheSlugHoldsOne) {
  ::setenv("TESSALOOM_TEST_FAIL_DIGEST", "\xD1\x82", 1);  // the Cyrillic "т"
  // Every result is collected while the variable is set and checked after it is unset, so an
  // assertion that returns early cannot leave digests failing for later tests in this process.
  const auto beyond = slugify("\xD1\x82\xD0\xB5\xD1\x81\xD1\x82");
  const auto ascii = slugify("My Task");
  const auto valid = validate_session_name("my-task");
  const auto invalid = validate_session_name("\xD1\x82\xD0\xB5\xD1\x81\xD1\x82");
  const std::size_t size = slug_size("\xD1\x82\xD0\xB5\xD1\x81\xD1\x82");
  ::unsetenv("TESSALOOM_TEST_FAIL_DIGEST");
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "the SHA-256 digest failed: libcrypto is out of memory");
  EXPECT_EQ(ascii, "my-task");
  EXPECT_TRUE(valid);
  EXPECT_FALSE(invalid);
  // `session-` is 8 characters and the digest 16, so the size is 24 even though no digest could be
  // taken.
  EXPECT_EQ(size, std::string("session-").size() + 16);
}

// The leading slash leaves no dash behind, a run of slashes gives one dash, and the root, with
// nothing left, becomes `project`.
TEST(ProjectSlug, KeepsCaseDotsAndUnderscores) {
  EXPECT_EQ(project_slug("/"), "project");
  EXPECT_EQ(project_slug("/srv/work/my app"), "srv-work-my-app");
  EXPECT_EQ(project_slug("/a//b"), "a-b");
  EXPECT_EQ(project_slug("/Users/Ann"), "Users-Ann");
  EXPECT_EQ(project_slug("/home/ann/.cfg"), "home-ann-.cfg");
  EXPECT_EQ(project_slug("/.index.d"), ".index.d");
}

TEST(SessionName, ValidatesOwnSlugs) {
  for (const char* ok : {"a", "a-b-c", "x1-y2", "session", "release-notes"}) {
    ASSERT_TRUE(validate_session_name(ok)) << ok;
    EXPECT_EQ(validate_session_name(ok)->text(), ok);
  }
  for (const char* bad : {"", "-a", "a-", "a--b", "A", "a_b", "a b", "\xC3\xA9"}) {
    EXPECT_FALSE(validate_session_name(bad)) << bad;
  }
}

TEST(SessionName, DeserializesFromRecordFields) {
  // The result has two layers: the outer one says whether the field was well formed, the inner one
  // whether it held a name. Null is well formed and holds none.
  auto none = deserialize_session_name(base::Json(nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto named = deserialize_session_name(base::Json("release-notes"));
  ASSERT_TRUE(named && *named);
  EXPECT_EQ((*named)->text(), "release-notes");

  auto capitalised = deserialize_session_name(base::Json("Release Notes"));
  ASSERT_FALSE(capitalised);
  EXPECT_EQ(capitalised.error(), kSessionNameError);

  auto number = deserialize_session_name(base::Json(42));
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().find("expected a string"), std::string::npos) << number.error();
}

TEST(HistoryLabels, ParsesAndChecksLabels) {
  // The split is at the first `=`, so a value may contain more of them.
  auto split = parse_history_label("team=a=b");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "team");
  EXPECT_EQ(split->second, "a=b");

  const std::string key_rule =
      "expected 1-64 ASCII letters, digits, `.`, `_`, or `-`, beginning with a letter or digit";
  const std::string euro = "\xE2\x82\xAC";
  std::string value_256;
  // The euro sign takes three bytes, so this value is 768 bytes but 256 characters. It is accepted
  // below, which shows that the limit counts characters.
  for (int i = 0; i < 256; ++i) value_256 += euro;
  const struct {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"noequals", "invalid history label `noequals`: expected KEY=VALUE"},
      {"team=", "invalid history label `team`: value must not be empty"},
      {"=x", "invalid history label key ``: " + key_rule},
      {"_k=x", "invalid history label key `_k`: " + key_rule},
      {"k!=x", "invalid history label key `k!`: " + key_rule},
      {std::string(64, 'k') + "=x", ""},
      {std::string(65, 'k') + "=x",
       "invalid history label key `" + std::string(65, 'k') + "`: " + key_rule},
      {"k=" + value_256, ""},
      {"k=" + value_256 + "x", "invalid history label `k`: value exceeds 256 characters"},
      {"k=a\tb", "invalid history label `k`: value must not contain control characters"},
      {"k=a\xC2\x85", "invalid history label `k`: value must not contain control characters"},
      {"k=a\x7F", "invalid history label `k`: value must not contain control characters"},
      {"a.b_c-d=v", ""},
  };
  for (const auto& c : cases) {
    auto got = parse_history_label(c.text);
    if (c.error.empty()) {
      // The streamed `got.error()` is evaluated only when the expectation fails, which is when
      // there is an error to read.
      EXPECT_TRUE(got) << c.text << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace bridlewick
