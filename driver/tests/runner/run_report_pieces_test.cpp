// A run report written in pieces: the same bytes as the whole text, cut only between two events.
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

TEST(RunReportPieces, ConcatenateToTheWholeTextAndEndBetweenTwoEvents) {
  // A small report is one piece; one of a few mebibytes comes in several, each ending right
  // after a whole event.
  for (const std::size_t events : {std::size_t{0}, std::size_t{3}, std::size_t{6000}}) {
    const RunReport report = report_with_events(events);
    std::vector<std::string> pieces;
    write_run_report_json(report, [&](std::string_view piece) { pieces.emplace_back(piece); });
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    EXPECT_EQ(joined, run_report_to_json(report)) << events;
    if (events < 6000) {
      EXPECT_EQ(pieces.size(), 1u) << events;
      continue;
    }
    EXPECT_GT(pieces.size(), 2u);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      EXPECT_TRUE(pieces[i].ends_with("}")) << i;
      EXPECT_TRUE(pieces[i + 1].starts_with(",{\"kind\":") || pieces[i + 1].starts_with("]")) << i;
    }
  }
}

}  // namespace
}  // namespace bridlewick
