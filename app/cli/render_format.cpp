// The two renderings a verb's output can take (`json` and `text`) as the command line spells them.
#include "app/cli/render_format.hpp"
#include "base/json/json.hpp"

namespace tessaloom {

// Everything but Json reads as "text", so a new enumerator would share that name until it gets a
// branch here. Parsing, the offered values and the default text all take their spelling from this
// function.
std::string_view render_format_name(RenderFormat format) {
  return format == RenderFormat::Json ? "json" : "text";
}

std::string_view render_format_help(RenderFormat format, RenderedOutput output) {
  if (output == RenderedOutput::Events) {
    return format == RenderFormat::Json ? "One NDJSON envelope per line"
                                        : "A deterministic rendering of those same envelopes";
  }
  return format == RenderFormat::Json ? "One JSON object holding the report"
                                      : "The report as lines for an operator to read";
}

// Compares with the same names the parser offers, so what is accepted cannot drift from what is
// listed. "JSON" or an empty text matches neither name and gives nothing.
std::optional<RenderFormat> parse_render_format(std::string_view text) {
  for (RenderFormat format : kRenderFormats) {
    if (render_format_name(format) == text) return format;
  }
  return std::nullopt;
}

std::vector<base::cmdline::PossibleValue> render_format_possible_values(RenderedOutput output) {
  std::vector<base::cmdline::PossibleValue> values;
  for (RenderFormat format : kRenderFormats) {
    values.push_back(
        {std::string(render_format_name(format)), std::string(render_format_help(format, output))});
  }
  return values;
}

const std::string& render_format_default_text(RenderFormat format) {
  // Both strings are built on the first call, whichever format is asked for. Being static, they
  // outlive the call, which the returned reference depends on.
  static const std::string json(render_format_name(RenderFormat::Json));
  static const std::string text(render_format_name(RenderFormat::Text));
  return format == RenderFormat::Json ? json : text;
}

}  // namespace tessaloom
