/*
 * Checks the text form of a document kind, `<namespace>.<name>@<version>`, and the sentences that
 * spool errors are turned into. A kind is parsed, compared as a whole and written back; text that
 * breaks a rule gives a reason instead. Both the reasons and the error sentences are compared word
 * for word, so a change of wording shows up here.
 */
#include "bus/spool/document_kind.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/fs/os_error.hpp"
#include "bus/spool/spool_error.hpp"

namespace quillmere {
namespace {

TEST(DocumentKind, ReadsTextFormsAndRoundTrips) {
  auto note = parse_document_kind("agent.note@1");
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, (DocumentKind{"agent", "note", 1}));
  EXPECT_EQ(document_kind_text(*note), "agent.note@1");

  // The head splits at its first dot, so `a` is the namespace and `b.c` the name. A leading plus
  // is accepted but not kept, so the written form can differ from the text that was read.
  auto dotted = parse_document_kind("a.b.c@+7");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(*dotted, (DocumentKind{"a", "b.c", 7}));
  EXPECT_EQ(document_kind_text(*dotted), "a.b.c@7");

  auto widest = parse_document_kind("x-1._y.z_2@4294967295");
  ASSERT_TRUE(widest);
  // This is 2^32 - 1, the largest version; the next test expects 4294967296 to be refused.
  EXPECT_EQ(widest->version, 4294967295u);
}

TEST(DocumentKind, RefusesEachRuleWithItsReason) {
  // The reasons are clauses that start with `it`, `its` or `one of its`, because the error from
  // read_offer puts them after `<text> is not a schema id: `.
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"agent@1", "it names no namespace"},
      {"agent.note", "it names no version"},
      {".note@1", "its namespace is empty"},
      {"ag ent.note@1", "its namespace is not letters, digits, `-` and `_`"},
      {"agent.@1", "its name is empty"},
      {"agent.a..b@1", "one of its name's dot-joined parts is empty"},
      {"agent.note.@1", "one of its name's dot-joined parts is empty"},
      {"agent.no te@1", "its name is not letters, digits, `-` and `_`"},
      {"agent.note@0", "its version is not a positive integer"},
      {"agent.note@x", "its version is not a positive integer"},
      {"agent.note@4294967296", "its version is not a positive integer"},
      {"agent.note@", "its version is not a positive integer"},
      {"agent.note@+", "its version is not a positive integer"},
      {"agent.note@-1", "its version is not a positive integer"},
      // Split at the last at sign: the earlier one stays in the head.
      {"a@b.note@1", "its namespace is not letters, digits, `-` and `_`"},
      {"agent.n@te@1", "its name is not letters, digits, `-` and `_`"},
  };
  for (const auto& c : cases) {
    auto kind = parse_document_kind(c.text);
    ASSERT_FALSE(kind) << c.text;
    EXPECT_EQ(kind.error(), c.reason) << c.text;
  }
}

TEST(SpoolErrorText, RendersEveryVariant) {
  using namespace std::chrono_literals;
  const std::filesystem::path dir = "/s/notes";
  // A wait of 30s is written in seconds, while 1500ms, not a whole number of seconds, stays in
  // milliseconds. The byte 0xFF in a path is not UTF-8 and comes out as EF BF BD, the replacement
  // character, so the sentence is valid UTF-8 though the file name is not.
  const struct {
    SpoolError error;
    const char* text;
  } cases[] = {
      {{SpoolError::Invalid{"/s/x.json", "an offer", "why"}}, "/s/x.json is not an offer: why"},
      {{SpoolError::AlreadyBound{dir}},
       "/s/notes is already bound by another receiver; a spool has one receiver at a time"},
      {{SpoolError::UnreadableDocument{dir, "/s/notes/a.taken.json", "why"}},
       "/s/notes/a.taken.json is not a document this build reads: why"},
      {{SpoolError::Withdrawn{dir, 30s}},
       "nothing took the message offered to the spool at /s/notes within 30s; it was withdrawn"},
      {{SpoolError::Withdrawn{dir, 1500ms}},
       "nothing took the message offered to the spool at /s/notes within 1500ms; it was withdrawn"},
      {{SpoolError::Abandoned{dir, "m"}},
       "the receiver of the spool at /s/notes took the message (m) and is no longer bound, with "
       "no answer written"},
      {{SpoolError::Refused{dir, "no"}},
       "the receiver of the spool at /s/notes refused the message: no"},
      {spool_io_error("rename onto", "/s/\xff.json", base::FsError::from_errno(2)),
       "cannot rename onto /s/\xEF\xBF\xBD.json: No such file or directory (os error 2)"},
      {{SpoolError::Unserializable{"document", "bad"}}, "the document does not serialize: bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_spool_error(c.error), c.text);
}

}  // namespace
}  // namespace quillmere
