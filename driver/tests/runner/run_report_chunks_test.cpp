// A run report written in chunks: the same bytes as the whole text, cut only between two events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/domain/runner/run_report_json.hpp"
#include "driver/testing/turn_samples.hpp"

namespace bridlewick {
namespace {

RunReport report_with_events(std::size_t events) {
  RunReport report;
  report.prompt = "fix it";
  RunResult result = testing::finished_result();
  result.events.emplace();
  for (std::size_t i = 0; i < events; ++i) {
    ActionEvent event = testing::timed_tool_call(i, "t" + std::to_string(i));
    // Quotes in every event's output: a cut inside a string would show.
    event.output = "\"" + std::string(600, 'x') + "\"";
    result.events->push_back(std::move(event));
  }
  result.stdout_text = std::string(3000, 'o');
  report.results.push_back(result);
  report.results.push_back(testing::finished_result("codex"));
  return report;
}

TEST(RunReportChunks, ConcatenateToTheWholeTextAndEndBetweenTwoEvents) {
  // A small report is one chunk; one of a few mebibytes comes in several, each ending right
  // after a whole event.
  for (const std::size_t events : {std::size_t{0}, std::size_t{3}, std::size_t{6000}}) {
    const RunReport report = report_with_events(events);
    std::vector<std::string> chunks;
    write_run_report_json(report, [&](std::string_view chunk) { chunks.emplace_back(chunk); });
    std::string joined;
    for (const std::string& chunk : chunks) joined += chunk;
    EXPECT_EQ(joined, run_report_to_json(report)) << events;
    if (events < 6000) {
      EXPECT_EQ(chunks.size(), 1u) << events;
      continue;
    }
    EXPECT_GT(chunks.size(), 2u);
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
      EXPECT_TRUE(chunks[i].ends_with("}")) << i;
      EXPECT_TRUE(chunks[i + 1].starts_with(",{\"kind\":") || chunks[i + 1].starts_with("]")) << i;
    }
  }
}

}  // namespace
}  // namespace bridlewick
