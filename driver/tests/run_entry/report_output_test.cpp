// The report `bridlewick run` prints, written in pieces as it is made, against the text it was
// when the whole report was built first: turns of every real harness output sample, as
// claude-code and as codex turns, printed in each of the run's report forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"
#include "base/testing/testdata.hpp"
#include "driver/domain/runner/run_report_json.hpp"
#include "driver/io/cli/bridlewick_cli.hpp"
#include "driver/io/runner/run_harnesses.hpp"
#include "driver/testing/mock_harness_bin.hpp"

namespace bridlewick {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> sample_files(const fs::path& samples) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(samples)) {
    if (entry.is_regular_file() && entry.path().filename() != "README.md") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// One run of `harness` with a turn per sample (one model each), the stand-in replaying them.
RunReport run_of_samples(const std::string& harness, const std::string& program,
                         OutputFormat format, const std::vector<fs::path>& files) {
  testing::MockHarnessBin bin;
  const fs::path stand_in = bin.install(program);
  base::Json turns = base::Json::array();
  for (const fs::path& file : files) turns.push_back({{"stdout_file", file.string()}});
  bin.set_script({{"programs", {{program, {{"turns", turns}}}}}});
  RunRequest request;
  request.no_config = true;
  request.history = false;
  request.prompts = {"p"};
  request.harnesses = {harness};
  request.run_mode = RunMode::Parallel;
  request.max_parallel = 4;
  request.output_format = format;
  request.bin_overrides = {harness + "=" + stand_in.string()};
  for (const auto& [name, value] : bin.child_env()) request.env.push_back(name + "=" + value);
  for (std::size_t i = 0; i < files.size(); ++i) request.models.push_back("m" + std::to_string(i));
  auto outcome = run_harnesses(request, {});
  EXPECT_TRUE(outcome) << (outcome ? "" : fmt_driver_error(outcome.error()));
  return outcome ? std::move(outcome->report) : RunReport{};
}

// What the executable printed before: the whole compact text, then its form.
std::string whole_form(const RunReport& report, const RunArgs& args) {
  const std::string whole = run_report_to_json(report);
  if (args.stream_envelopes) return R"({"type":"result","report":)" + whole + "}\n";
  if (args.compact) return whole + "\n";
  auto value = base::parse_json(whole);
  return (value ? base::to_pretty_json(*value) : whole) + "\n";
}

// One harness a test, so that each replays its samples within a loaded machine's timeout.
struct SampleRun {
  std::string harness;
  std::string program;
  OutputFormat format;
};

void PrintTo(const SampleRun& run, std::ostream* out) {
  *out << run.harness;
}

class ReportOutput : public ::testing::TestWithParam<SampleRun> {};

TEST_P(ReportOutput, StreamedReportIsTheWholeTextOfRealOutput) {
  fs::path samples;
  TESSALOOM_TESTDATA(samples, ::base::testing::TestdataSuite::harness_output);
  const std::vector<fs::path> files = sample_files(samples);
  ASSERT_GE(files.size(), 40u);
  const SampleRun& run = GetParam();
  const RunReport report = run_of_samples(run.harness, run.program, run.format, files);
  ASSERT_EQ(report.results.size(), files.size());
  std::size_t events = 0;
  for (const RunResult& result : report.results) {
    if (result.events) events += result.events->size();
  }
  EXPECT_GE(events, 10u);

  const std::string whole = run_report_to_json(report);
  // Pieces of every size down to one byte: each cut falls between two events or before the
  // kept output, and the pieces join to the whole text.
  for (const std::size_t piece_bytes : {std::size_t{1}, std::size_t{300}, std::size_t{1} << 20}) {
    std::string joined;
    std::size_t pieces = 0;
    write_run_report_json(
        report,
        [&](std::string_view piece) {
          joined += piece;
          ++pieces;
        },
        piece_bytes);
    EXPECT_EQ(joined, whole) << piece_bytes;
    if (piece_bytes == 1) {
      EXPECT_GT(pieces, events);
    }
  }

  for (const bool stream : {false, true}) {
    for (const bool compact : {false, true}) {
      RunArgs args;
      args.stream_envelopes = stream;
      args.compact = compact;
      std::ostringstream printed;
      write_run_report(report, args, printed);
      EXPECT_EQ(printed.str(), whole_form(report, args)) << stream << compact;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Harnesses, ReportOutput,
                         ::testing::Values(SampleRun{"claude-code", "claude", OutputFormat::StreamJson},
                                           SampleRun{"codex", "codex", OutputFormat::Json}),
                         [](const ::testing::TestParamInfo<SampleRun>& info) {
                           return info.param.program;
                         });

}  // namespace
}  // namespace bridlewick
