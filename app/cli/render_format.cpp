// The two renderings a verb's output can take (`json` and `text`) as the command line spells them.
#include "app/cli/render_format.hpp"
#include "base/json/json.hpp"

namespace tessaloom {

RenderFormatValue render_format_value(RenderFormat format) {
  switch (format) {
    case RenderFormat::Json:
      return {"json", "One NDJSON envelope per line; for `sweep`, one JSON object"};
    case RenderFormat::Text:
      return {"text",
              "A deterministic rendering of those same envelopes; for `sweep`, the report an "
              "operator reads"};
  }
  return {"", ""};
}

std::optional<RenderFormat> parse_render_format(std::string_view text) {
  for (RenderFormat format : kRenderFormats) {
    if (render_format_value(format).name == text) return format;
  }
  return std::nullopt;
}

std::vector<base::cmdline::PossibleValue> render_format_possible_values() {
  std::vector<base::cmdline::PossibleValue> values;
  for (RenderFormat format : kRenderFormats) {
    const RenderFormatValue value = render_format_value(format);
    values.push_back({std::string(value.name), std::string(value.help)});
  }
  return values;
}

const std::string& render_format_default_text(RenderFormat format) {
  static const std::string json(render_format_value(RenderFormat::Json).name);
  static const std::string text(render_format_value(RenderFormat::Text).name);
  return format == RenderFormat::Json ? json : text;
}

}  // namespace tessaloom
