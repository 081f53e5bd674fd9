#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "driver/domain/config/config_enums.hpp"

namespace bridlewick {

// A turn's answer and the label of where it came from ("raw", "json:result",
// "json:opencode-parts", "json:codex-agent-message", "content-blocks:text",
// "stream-json:result", ...).
struct FinalText {
  std::string text;
  std::string source;

  bool operator==(const FinalText&) const = default;
};

// A text value and the key it came from ("string" for a value that is itself a string).
struct KeyedText {
  std::string text;
  std::string key;

  bool operator==(const KeyedText&) const = default;
};

// The final text of output that is no single JSON document, gathered one line value at a time,
// for a reader that walks such output once for several signals; `finish` gives what
// `extract_final_text` gives for the same output (json and stream-json formats).
class FinalTextOfLines {
 public:
  explicit FinalTextOfLines(OutputFormat format);
  ~FinalTextOfLines();
  void feed(const base::Json& value);
  std::optional<FinalText> finish();

  struct Candidates;

 private:
  OutputFormat format_;
  std::unique_ptr<Candidates> candidates_;
};

// The turn's final text chosen by the rules of its output format; none when nothing qualifies.
// A value that says it is an error (`is_error_line`) gives no text in any rule: its words are the
// failure's, reported as such, never the turn's answer. In stream-json each `result` line ends a
// turn, and the answer is the last turn's (what followed the last `result` line when a turn was
// cut short): a turn that ended in an error answered nothing, whatever turns before it said.
std::optional<FinalText> extract_final_text(std::string_view stdout_text, OutputFormat format);

// The final text of output that is one JSON document written on one line, read from its value:
// what `extract_final_text` gives for that output (json and stream-json formats; none for text).
std::optional<FinalText> final_text_of_document(const base::Json& whole, OutputFormat format);

// A non-blank string value, or the first non-blank string among the members "result", "text",
// "message", "output", "content", "response" of an object.
std::optional<KeyedText> text_of_value(const base::Json& value);

}  // namespace bridlewick
