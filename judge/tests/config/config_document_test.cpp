/*
 * Checks which YAML texts parse_judge_config treats as equal and which it refuses while parsing.
 * One test compares the Config values that different spellings produce; the other looks at the
 * error texts and the positions they name.
 */
#include <gtest/gtest.h>

#include "judge/config/judge_config.hpp"

namespace vantorel {
namespace {

Config parsed(std::string_view text) {
  auto config = parse_judge_config(text);
  EXPECT_TRUE(config) << text << "\n" << (config ? "" : fmt_engine_error(config.error()));
  return config ? *config : Config{};
}

std::string refusal(std::string_view text) {
  auto config = parse_judge_config(text);
  EXPECT_FALSE(config) << text;
  return config ? std::string() : fmt_engine_error(config.error());
}

TEST(JudgeConfigDocument, FormsThatReadAlike) {
  // The three leading bytes are a UTF-8 byte order mark, which must not become part of the first
  // key.
  EXPECT_EQ(parsed("\xEF\xBB\xBFtask: t\n"), parsed("task: t\n"));
  EXPECT_EQ(parsed("provider: {kind: {split: }}\n"), parsed("provider: {kind: split}\n"));
  // Equality alone would also hold if both spellings were read wrongly, so the value itself is
  // pinned.
  EXPECT_EQ(parsed("provider: {kind: split}\n").provider.kind, ProviderKind::split);
  EXPECT_EQ(parsed("{}").provider, ProviderConfig{});
  // Without a `user` key the field stays unset, whereas `{}` sets it to a default UserConfig.
  EXPECT_FALSE(parsed("task: t\n").user);
  EXPECT_EQ(parsed("user: {}\n").user, UserConfig{});
  EXPECT_EQ(parsed("evals: [{criterion: c, scale: [5, 1]}]\n").evals[0].scale,
            (std::pair{5.0, 1.0}));
  // Empty values still count as given, so all three fields are set.
  const Config both = parsed("provider: {command: [], judge: {}, judges: []}\n");
  EXPECT_EQ(both.provider.command, std::vector<std::string>{});
  EXPECT_TRUE(both.provider.judge && both.provider.judges);
}

TEST(JudgeConfigDocument, RefusedAtParseTime) {
  const std::string prefix = "config error: could not parse config: ";
  // Column 18 is the `S`, since `provider: {kind: ` takes the first 17 characters.
  EXPECT_EQ(refusal("provider: {kind: Split}\n"),
            prefix +
                "unknown variant `Split`, expected one of bridlewick, command, split, llmlint at "
                "line 1, column 18");
  EXPECT_EQ(refusal("provider:\n  judges:\n    - {labels: x}\n"),
            prefix +
                "unknown field `labels`, expected one of kind, bin, judge_config, instructions, "
                "events, allow_writable_judges, stream, control, mock_harness, command, config, "
                "diff_base, args, skill, judge, judges, label at line 3, column 8");
  // For these only the prefix and the presence of a position are checked, not the exact wording.
  for (std::string_view text :
       {"task: a\n---\ntask: b\n", "evals: [{criterion: c, scale: [1]}]\n",
        "evals: [{criterion: c, scale: [1, 2, 3]}]\n", "provider: {command: ls}\n",
        "user: {max_turns: -1}\n", "user: {max_turns: 1.5}\n", "evals: [{kind: numeric}]\n"}) {
    const std::string text_refused = refusal(text);
    EXPECT_TRUE(text_refused.starts_with(prefix)) << text_refused;
    EXPECT_NE(text_refused.find(" line "), std::string::npos) << text_refused;
  }
}

}  // namespace
}  // namespace vantorel
