// The failure summary a run prints on standard error, shaped by the kind of run: a plain or
// parallel run counts its failed results, a chain names the harness it stopped at.
#include "driver/domain/runner/run_failure_summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/proc/child_process.hpp"
#include "base/text/ascii.hpp"
#include "base/text/join.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/adapters/output/failure_classification.hpp"
#include "driver/domain/runner/chain_rules.hpp"

namespace bridlewick {
namespace {

constexpr std::size_t kSaidLimit = 400;

// What follows the why of a harness whose executable was not found.
constexpr std::string_view kSkippedMark = "; harness skipped. ";

// Words split at white space, joined by single blanks, control characters dropped, at most
// 400 characters followed by "…".
std::string one_line(std::string_view text) {
  std::string collapsed;
  bool pending_blank = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const base::Utf8Step step = base::decode_utf8_at(text, pos);
    pos += step.length;
    if (base::is_unicode_white_space(step.code_point)) {
      pending_blank = !collapsed.empty();
      continue;
    }
    if (base::is_control_code_point(step.code_point)) continue;
    if (pending_blank) collapsed.push_back(' ');
    pending_blank = false;
    base::append_utf8(collapsed, step.code_point);
  }
  if (base::utf8_char_count(collapsed) <= kSaidLimit) return collapsed;
  return std::string(base::utf8_first_chars(collapsed, kSaidLimit)) + "…";
}

// The text's lines, each trimmed, the blank ones dropped, joined by single blanks: a tool's
// sentence that ran over several lines stays within the one line of a summary that lists several
// candidates, whole however long.
std::string joined_lines(std::string_view text) {
  std::string out;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = base::trim_white_space(text.substr(start, end - start));
    if (!line.empty()) {
      if (!out.empty()) out.push_back(' ');
      out.append(line);
    }
    start = end + 1;
  }
  return out;
}

// The end of a text, "…" and its last 400 characters when it is longer.
std::string bounded_from_end(std::string_view text) {
  const std::size_t chars = base::utf8_char_count(text);
  if (chars <= kSaidLimit) return std::string(text);
  const std::size_t cut = base::utf8_first_chars(text, chars - kSaidLimit).size();
  return "…" + std::string(text.substr(cut));
}

// The tool's own sentence alone when `text` only frames it ("harness `ID` reported that its turn
// failed: <its words>"): where the harness and the cause are named already, the words say the
// rest.
std::string tool_words_of(const RunResult& result, std::string_view text) {
  if (auto sentence = tool_failure_sentence(result)) {
    if (text.ends_with(": " + *sentence)) return one_line(*sentence);
  }
  return std::string(text);
}

// `lone`: the chain had one candidate to try.
std::string chain_summary(const RunReport& report, const FallbackReport& fallback, bool lone) {
  const RunResult* last = report.results.empty() ? nullptr : &report.results.back();
  const std::string name = last ? last->harness_id : *fallback.ran;
  // A turn that answered has something to show, whatever else it did not do; one that was
  // stopped or ran out of time says so first.
  const bool answered = last && last->text && !base::is_blank(*last->text);
  std::string verdict;
  if (last && last->status == TurnStatus::Cancelled) {
    verdict = answered ? "was cancelled after it had begun its answer"
                       : "was cancelled before it finished";
  } else if (last && last->status == TurnStatus::Timeout) {
    verdict = answered ? "gave its answer and then ran past its deadline" : "ran past its deadline";
  } else if (last && last->signal) {
    // Its cause is known: whoever sent the signal ended it, whatever work it had done.
    verdict = fmt::format("was ended by signal {}, which bridlewick did not send",
                          base::signal_text(*last->signal));
  } else if (fallback.stopped_without_work && !answered) {
    verdict =
        "failed with nothing to show for it — no tool call, no billed usage, and no cause it "
        "could classify";
  } else if (last && last->work == WorkDone::Done) {
    verdict = "did the task's work and did not succeed, for a cause it could not classify";
  } else {
    verdict = "ran but did not succeed";
  }
  std::string facts;
  std::string said;
  if (last) {
    std::vector<std::string> parts{fmt::format("status {}", turn_status_word(last->status))};
    if (last->exit_code) parts.push_back(fmt::format("exit {}", *last->exit_code));
    if (last->signal) parts.push_back(fmt::format("signal {}", *last->signal));
    if (last->failure_kind) {
      parts.push_back(fmt::format("failure_kind {}", failure_kind_word(*last->failure_kind)));
    }
    facts = base::join(parts, ", ");
    std::string raw;
    if (last->error) {
      raw = *last->error;
    } else if (last->schema_error) {
      raw = "the answer did not conform to the schema: " + *last->schema_error;
    } else if (auto sentence = tool_failure_sentence(*last)) {
      raw = *sentence;
    } else if (auto tail = tail_excerpt(last->stderr_text, "(stderr) ")) {
      raw = *tail;
    } else if (auto tail_out = tail_excerpt(last->stdout_text, "(stdout) ")) {
      raw = *tail_out;
    } else {
      raw = "nothing — it wrote no error, no stderr and no stdout";
    }
    said = one_line(raw);
  }
  // A chain of one harness is no chain to speak of, and a stop ends the run, not the chain.
  if (lone || (last && last->status == TurnStatus::Cancelled)) {
    return fmt::format("bridlewick: harness `{}` {} ({}); it said: {}", name, verdict, facts, said);
  }
  return fmt::format(
      "bridlewick: fallback harness `{}` {} ({}) — so the chain stopped there and tried no "
      "candidate after it; it said: {}",
      name, verdict, facts, said);
}

}  // namespace

std::string result_failure_text(const RunResult& result) {
  if (result.error && !base::is_blank(*result.error)) {
    return tool_words_of(result, base::trim_white_space(*result.error));
  }
  if (auto sentence = tool_failure_sentence(result)) return one_line(*sentence);
  for (const std::string& stream : {result.stderr_text, result.stdout_text}) {
    if (auto tail = tail_excerpt(stream, "")) return bounded_from_end(*tail);
  }
  return {};
}

std::string fall_through_text(const RunReport& report, const FallThrough& entry) {
  // An identity names its result exactly; a bare harness id may name a variant's.
  const RunResult* found = nullptr;
  for (const bool exact : {true, false}) {
    for (const RunResult& result : report.results) {
      if (found == nullptr &&
          (result.harness_id == entry.harness || (!exact && result.harness == entry.harness))) {
        found = &result;
      }
    }
  }
  if (entry.detail && !base::is_blank(*entry.detail)) {
    const std::string_view detail = base::trim_white_space(*entry.detail);
    return found != nullptr ? tool_words_of(*found, detail) : std::string(detail);
  }
  return found != nullptr ? result_failure_text(*found) : std::string();
}

std::optional<std::string> tool_failure_sentence(const RunResult& result) {
  auto sentence =
      failure_sentence_from_json(failure_dialect_of(result.harness), result.stdout_text);
  if (!sentence || sentence->empty()) return std::nullopt;
  return sentence;
}

std::string not_installed_error(std::string_view why, std::string_view install_hint) {
  return fmt::format("{}{}Install it: {}", why, kSkippedMark, install_hint);
}

std::string_view not_installed_reason(std::string_view error) {
  const std::size_t mark = error.rfind(kSkippedMark);
  return mark == std::string_view::npos ? error : error.substr(0, mark);
}

std::optional<std::string> tail_excerpt(std::string_view text, std::string_view label) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::trim_white_space(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  if (lines.empty()) return std::nullopt;
  const std::size_t label_chars = base::utf8_char_count(label);
  const std::size_t budget = kSaidLimit > label_chars ? kSaidLimit - label_chars : 0;
  std::size_t first = lines.size() - 1;
  std::size_t total = base::utf8_char_count(lines.back());
  while (first > 0) {
    const std::size_t cost = base::utf8_char_count(lines[first - 1]) + 1;
    if (total + cost + 1 > budget) break;
    total += cost;
    --first;
  }
  std::string out(label);
  if (first > 0) out += "…";
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.push_back(' ');
    out += lines[i];
  }
  return out;
}

std::string summarize_run_failure(const RunReport& report, bool require_available,
                                  std::size_t chain_candidates) {
  if (report.fallback) {
    if (!report.fallback->ran) {
      const std::vector<FallThrough>& fell = report.fallback->fell_through;
      const bool none_started = std::all_of(fell.begin(), fell.end(), [](const FallThrough& e) {
        return e.reason == FallThroughReason::NotInstalled ||
               e.reason == FallThroughReason::SpawnError;
      });
      std::vector<std::string> entries;
      for (const FallThrough& entry : fell) {
        std::string text =
            fmt::format("{} [{}]", entry.harness, fall_through_reason_word(entry.reason));
        if (entry.reason == FallThroughReason::NotInstalled && entry.detail) {
          // Which file was looked for and why it cannot run: a missing name, a missing named
          // file and one that may not be executed call for different fixes.
          text = fmt::format("{} [{}: {}]", entry.harness, fall_through_reason_word(entry.reason),
                             not_installed_reason(*entry.detail));
        } else if (!none_started) {
          const std::string said = joined_lines(fall_through_text(report, entry));
          if (!said.empty()) text += ": " + said;
        }
        entries.push_back(std::move(text));
      }
      if (none_started) {
        return fmt::format(
            "bridlewick: no selected harness could be run — all {} fallback candidate(s) failed "
            "to start ({}); nothing executed",
            fell.size(), base::join(entries, ", "));
      }
      // Candidates that ran and failed said why, each in its own words.
      return fmt::format(
          "bridlewick: no selected harness could take the turn — all {} fallback candidate(s) "
          "failed ({})",
          fell.size(), base::join(entries, "; "));
    }
    return chain_summary(report, *report.fallback, chain_candidates == 1);
  }
  const auto& results = report.results;
  const bool none_installed =
      !results.empty() && std::all_of(results.begin(), results.end(), [](const RunResult& r) {
        return r.status == TurnStatus::Skipped && !r.available;
      });
  if (require_available && none_installed) {
    std::vector<std::string> ids;
    std::vector<std::string> entries;
    for (const RunResult& r : results) {
      if (std::find(ids.begin(), ids.end(), r.harness_id) != ids.end()) continue;
      ids.push_back(r.harness_id);
      entries.push_back(r.error
                            ? fmt::format("{} ({})", r.harness_id, not_installed_reason(*r.error))
                            : r.harness_id);
    }
    return fmt::format(
        "bridlewick: no selected harness could be run — not installed: {}; nothing executed",
        base::join(entries, ", "));
  }
  const auto failed = std::count_if(results.begin(), results.end(), [&](const RunResult& r) {
    return result_fails_run(r, require_available);
  });
  return fmt::format(
      "bridlewick: {}/{} harness run(s) did not succeed (see results[].status and "
      "results[].error)",
      failed, results.size());
}

}  // namespace bridlewick
