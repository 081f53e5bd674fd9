/*
 * Checks that secrets leave text and JSON as `[redacted]` while the rest survives. Secret values
 * come from environment entries and are replaced wherever they occur; words with a known token
 * prefix are replaced even when no secret is listed. The same rules are then checked on a parsed
 * JSON value and on raw JSON text, with the parsed result as the measure for the raw one.
 */
#include "bus/redact/redact.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"

namespace quillmere {
namespace {

using base::Json;

SecretValues from_env(std::vector<const char*> entries) {
  // The array is passed without a length, so this null pointer, as at the end of `environ`, is the
  // only mark of where the entries stop.
  entries.push_back(nullptr);
  return collect_secrets_from(entries.data());
}

TEST(CollectSecrets, TakesSecretLookingNamesInOrderOnce) {
  const auto secrets = from_env({
      "my_token=1234567",       // 7 bytes: too short
      "GH_TOKEN=12345678",      // 8 bytes: kept
      "OTHER_SECRET=12345678",  // same value: kept once, at the first place
      "DB_PASSWORD=hunter2hunter2",
      "ssh_passwd=passwd-value",
      "AWS_CREDENTIALS=credential-value",
      "OPENAI_APIKEY=apikey-value",
      "X_API_KEY=api-key-value",
      "MY_PRIVATE_KEY=private-key-value",
      "SOME_KEY=plain-key-value",  // KEY alone is no marker
      "PATH=/usr/bin:/bin",
      "BAD_TOKEN=\xff\xfe-invalid-utf8",
      "NOEQUALS",
  });
  // Seven of the thirteen entries remain. Marker words match in either case, as `ssh_passwd`
  // shows, and an entry without `=` or with a value that is not UTF-8 is passed over.
  EXPECT_EQ(secrets.values(), (std::vector<std::string>{
                                  "12345678", "hunter2hunter2", "passwd-value", "credential-value",
                                  "apikey-value", "api-key-value", "private-key-value"}));
}

TEST(RedactText, ReplacesSecretsInOrderBeforeCuttingWords) {
  const SecretValues secrets({"secret with spaces", "abcdefgh", "abcdefghij-longer"});
  EXPECT_EQ(redact_text(secrets, "x secret with spaces y"), "x [redacted] y");
  // "abcdefgh" comes first, so the longer secret no longer occurs once it is replaced.
  EXPECT_EQ(redact_text(secrets, "abcdefghij-longer"), "[redacted]ij-longer");
  EXPECT_EQ(redact_text(secrets, "abcdefghabcdefgh"), "[redacted][redacted]");
  EXPECT_EQ(redact_text(secrets, ""), "");
  EXPECT_EQ(redact_text(secrets, "nothing here"), "nothing here");
}

TEST(RedactText, ReplacesTokenWordsAtWordEdges) {
  const SecretValues none;
  const std::string classic = "ghp_0123456789abcdef";
  struct Case {
    std::string in;
    std::string out;
  };
  // Each prefix needs at least eight more bytes: `ghp_` has 4, so 12 bytes pass and 11 do not,
  // while `github_pat_` has 11 and needs 19. Prefixes match in their exact case and only at the
  // start of a word's core. A trailing comma or `");` lies outside the core and survives, but a
  // full stop or colon lies inside it and goes with the token.
  const Case cases[] = {
      {classic, "[redacted]"},
      {"use " + classic + ", then", "use [redacted], then"},
      {"(" + classic + "\");", "(" + classic + "\");"},  // the bracket before it is in the core
      {"x " + classic + "\");", "x [redacted]\");"},
      {"\"" + classic + "\"", "\"" + classic + "\""},  // quoted: the opening quote is in the core
      {classic + ".", "[redacted]"},                   // a full stop is part of the core
      {classic + ":", "[redacted]"},
      {"ghp_1234567", "ghp_1234567"},  // 11 bytes
      {"ghp_12345678", "[redacted]"},  // 12 bytes
      {"gho_12345678 ghu_12345678 ghs_12345678 ghr_12345678",
       "[redacted] [redacted] [redacted] [redacted]"},
      {"ghx_12345678", "ghx_12345678"},
      {"github_pat_12345678", "[redacted]"},  // 19 bytes
      {"github_pat_1234567", "github_pat_1234567"},
      {"AKIA12345678", "[redacted]"},
      {"AKIA1234567", "AKIA1234567"},
      {"akia12345678", "akia12345678"},
      {"a  " + classic + "\n\n\t" + classic + "\xC2\xA0z",
       "a  [redacted]\n\n\t[redacted]\xC2\xA0z"},
      {",,,", ",,,"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(none, c.in), c.out) << c.in;
  // A single word may carry the whitespace that follows it, here even a three-byte ideographic
  // space, and that comes back unchanged.
  EXPECT_EQ(redact_token_word(classic + ", "), "[redacted], ");
  EXPECT_EQ(redact_token_word(classic + "\xE3\x80\x80"), "[redacted]\xE3\x80\x80");
  EXPECT_EQ(redact_token_word(" "), " ");
}

TEST(RedactValue, RedactsStringsAtAnyDepthButNotKeys) {
  const SecretValues secrets({"sk-live-secret-value"});
  const std::string token = "ghp_0123456789abcdef";
  const Json in = {{token, token},
                   {"nested", {{"list", {1, true, nullptr, "key sk-live-secret-value!"}}}},
                   {"n", 2.5}};
  const Json out = redact_value(secrets, in);
  // The key is spelled like a token and still stays. It is written first and also sorts before `n`
  // and `nested`, so `begin()` finds it in insertion order or sorted order.
  EXPECT_EQ(out.begin().key(), token);
  EXPECT_EQ(out[token], "[redacted]");
  EXPECT_EQ(out["nested"]["list"], Json({1, true, nullptr, "key [redacted]!"}));
  EXPECT_EQ(out["n"], 2.5);
  EXPECT_EQ(redact_value(secrets, Json("sk-live-secret-value")), Json("[redacted]"));
}

TEST(SecretValues, FindsEveryOccurrenceAmongManySecrets) {
  // The values share a long prefix and differ only in the number, from 0 to 49 * 7919 = 388031.
  // The closing `-end` keeps one value from being contained in another, so each must be found as
  // itself.
  std::vector<std::string> values;
  for (int i = 0; i < 50; ++i)
    values.push_back("secret-value-" + std::to_string(i * 7919) + "-end");
  const SecretValues secrets(values);
  for (const auto& value : values) {
    EXPECT_TRUE(secrets.occurs_in("prefix " + value + " suffix")) << value;
    EXPECT_EQ(redact_text(secrets, "[" + value + "]"), "[[redacted]]");
  }
  EXPECT_FALSE(secrets.occurs_in("secret-value- with no number"));
  EXPECT_FALSE(secrets.occurs_in("short"));
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

// The text pass redacts exactly what redacting the parsed value does, and keeps every other
// byte: keys named like a secret, escapes it has no reason to touch, numbers as written.
TEST(RedactJsonText, MatchesRedactingTheParsedValue) {
  // The second secret holds a real newline, while the raw text below spells it as a backslash and
  // `n`, so it is found only if strings are decoded before the search.
  const SecretValues secrets({"hunter2hunter2", "line\nbreak-secret"});
  const std::string_view texts[] = {
      R"({"hunter2hunter2":"pw hunter2hunter2","n":1.50,"list":["ghp_abcdefghijklmnop",true]})",
      R"({"a":"line\nbreak-secret and \"quoted\" \u00e9 \ud83d\ude00","b":{"c":"hunter2hunter2"}})",
      R"(["no secret here \\ \/ \t", null, -0, 12345678901234567890])",
      R"({"k" : "spaced hunter2hunter2" , "e":""})",
      R"("hunter2hunter2")",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    const std::string redacted = redact_json_text(secrets, text);
    auto parsed = base::parse_json(redacted);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, redact_value(secrets, *base::parse_json(text)));
  }
  // Untouched strings keep their bytes exactly.
  const std::string_view plain = R"({"x":"a\u0041\/b","n":1.50})";
  EXPECT_EQ(redact_json_text(secrets, plain), plain);
  EXPECT_EQ(redact_json_text(secrets, texts[0]),
            R"({"hunter2hunter2":"pw [redacted]","n":1.50,"list":["[redacted]",true]})");
}

}  // namespace
}  // namespace quillmere
