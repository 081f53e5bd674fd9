#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/event/envelope.hpp"
#include "app/event/output_writer.hpp"

namespace tessaloom {

// The output writer of `--output text`: cuts what it is given into lines and prints each envelope
// line as one deterministic text line, any other line unchanged, control characters made visible.
// Used under the run sink's mutex only, so it has no lock of its own.
class TextRenderer final : public OutputWriter {
 public:
  explicit TextRenderer(std::unique_ptr<OutputWriter> out) : out_(std::move(out)) {}

  // Takes the whole chunk (bytes that are not UTF-8 become U+FFFD) and prints every line it
  // completes; gives the first failure of the output, leaving the lines after it pending.
  std::expected<std::size_t, std::string> write(std::string_view bytes) override;
  // Prints what is pending as one last line, then flushes the output.
  std::expected<void, std::string> flush() override;

  const std::string& pending() const { return pending_; }

 private:
  std::string pending_;
  std::unique_ptr<OutputWriter> out_;
};

// Reads one line as an envelope, or nothing when it is not one (the kind is not checked here).
std::optional<Envelope> read_envelope_line(std::string_view line);

// Writes the text of one line (without its newline) and a newline to `out`: the rendering of an
// envelope of a known kind, else the line unchanged; either with every control character but line
// feed and tab written as \u{hex}.
std::expected<void, std::string> render_envelope_line(OutputWriter& out, std::string_view line);

// "{ts} {who} {kind} {detail}", or without the detail when it is empty.
std::string render_event_text(const Envelope& envelope);

// A payload value as text: a string as it stands, missing or null as "", else compact JSON.
std::string payload_text(const Envelope& envelope, std::string_view key);

// "turn {} ({})", "turn {}" or "".
std::string turn_text(const Envelope& envelope);

// The non-empty ones of `a` and `b`, joined by one blank.
std::string join_present(std::string_view a, std::string_view b);

// `text` without one final "\n", and without a "\r" right before that "\n".
std::string_view trim_line_end(std::string_view text);

}  // namespace tessaloom
