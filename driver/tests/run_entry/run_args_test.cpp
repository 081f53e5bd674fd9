/*
 * Turns `bridlewick run` argument lists into requests in process, with no child started. Each list
 * goes through the real command model and its matcher, then through the reader that fills
 * `RunArgs`, and the tests compare the resulting fields or expect a refusal. A failure at either
 * stage comes back as text in the same `std::expected`.
 */
#include <gtest/gtest.h>

#include "base/cmdline/command_line.hpp"
#include "base/cmdline/command_spec.hpp"
#include "base/cmdline/matches.hpp"
#include "driver/io/cli/bridlewick_cli.hpp"

namespace bridlewick {
namespace {

// Callers must put the subcommand first, as in `{"run", "--timeout", "0"}`: the program name is
// added here, and the matched subcommand is dereferenced without a check.
std::expected<RunArgs, std::string> parse(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "bridlewick");
  const auto model = build_bridlewick_command();
  auto matches = base::cmdline::match_command_line(model, argv);
  if (!matches) return std::unexpected(matches.error().text.plain());
  return read_run_args(*matches->subcommand);
}

TEST(RunArgs, TheBridgeArgumentListFillsTheRequest) {
  auto args = parse({"run",
                     "--format",
                     "json",
                     "--compact",
                     "--events",
                     "--history",
                     "--system",
                     "",
                     "--config",
                     "a.toml",
                     "--config",
                     "b.toml",
                     "--mock-harness",
                     "claude-code",
                     "--cwd",
                     "/w",
                     "--prompt-file",
                     "-",
                     "--stream",
                     "--history-name",
                     "s1",
                     "--history-label",
                     "judge=x y=z",
                     "--history-label",
                     "role=judge",
                     "--session",
                     "s1",
                     "--control"});
  // Stops the test on a refusal, since the reference below is only valid when `args` holds a
  // value.
  ASSERT_TRUE(args) << args.error();
  const RunRequest& r = args->request;
  EXPECT_TRUE(args->compact);
  // One `--stream` flag sets two fields: this one beside the request, which picks the printed
  // form, and `r.stream` inside it.
  EXPECT_TRUE(args->stream_envelopes);
  EXPECT_TRUE(r.events);
  EXPECT_EQ(r.history, true);
  EXPECT_EQ(r.system, "");
  EXPECT_EQ(r.config_files, (std::vector<std::filesystem::path>{"a.toml", "b.toml"}));
  EXPECT_EQ(r.mock_harness, std::vector<std::string>{"claude-code"});
  EXPECT_EQ(r.cwd, std::filesystem::path("/w"));
  // The `-` stays a plain path at this stage.
  EXPECT_EQ(r.prompt_files, std::vector<std::filesystem::path>{"-"});
  EXPECT_EQ(r.stream, true);
  EXPECT_EQ(r.history_name, "s1");
  // Each label is one argument, so the space and second `=` in `judge=x y=z` neither split it nor
  // end it.
  EXPECT_EQ(r.history_labels, (std::vector<std::string>{"judge=x y=z", "role=judge"}));
  EXPECT_EQ(r.session, "s1");
  EXPECT_TRUE(r.control);

  // The smoke probe's list.
  auto smoke = parse({"run", "--cwd", "/tmp/d", "--format", "json", "--compact", "--prompt",
                      "Reply with the single word: ok"});
  ASSERT_TRUE(smoke) << smoke.error();
  EXPECT_EQ(smoke->request.prompts, std::vector<std::string>{"Reply with the single word: ok"});
  // Neither `--history` nor `--stream` is in this list, so both fields must test false.
  EXPECT_FALSE(smoke->request.history);
  EXPECT_FALSE(smoke->request.stream);
}

TEST(RunArgs, SettingsOptionsAndTheirRefusals) {
  auto args = parse(
      {"run",         "--harness", "codex",  "--harness",        "qwen:fast",  "--model",
       "m",           "--mode",    "bypass", "--run-mode",       "parallel",   "--max-parallel",
       "3",           "--timeout", "0",      "--batch-strategy", "min-tokens", "--output-format",
       "stream-json", "--schema",  "s.json", "--no-history",     "--dry-run",  "--bin",
       "codex=/x",    "--env",     "A=B"});
  ASSERT_TRUE(args) << args.error();
  const RunRequest& r = args->request;
  // Repeated `--harness` options add up in the order given, and `qwen:fast` is kept whole.
  EXPECT_EQ(r.harnesses, (std::vector<std::string>{"codex", "qwen:fast"}));
  EXPECT_EQ(r.mode, PermissionMode::Bypass);
  EXPECT_EQ(r.run_mode, RunMode::Parallel);
  EXPECT_EQ(r.max_parallel, 3u);
  // Zero is an accepted timeout, while the `-1` below is refused.
  EXPECT_EQ(r.timeout, 0u);
  EXPECT_EQ(r.batch_strategy, BatchStrategy::MinTokens);
  EXPECT_EQ(r.output_format, OutputFormat::StreamJson);
  EXPECT_EQ(r.schema_file, std::filesystem::path("s.json"));
  EXPECT_EQ(r.history, false);
  EXPECT_TRUE(r.dry_run);

  EXPECT_FALSE(parse({"run", "--timeout", "-1"}));
  EXPECT_FALSE(parse({"run", "--mode", "sometimes"}));
  EXPECT_FALSE(parse({"run", "--format", "yaml"}));
  // The two schema spellings exclude each other, as do the two history flags below.
  EXPECT_FALSE(parse({"run", "--schema", "a", "--schema-file", "b"}));
  EXPECT_FALSE(parse({"run", "--history", "--no-history"}));
}

}  // namespace
}  // namespace bridlewick
