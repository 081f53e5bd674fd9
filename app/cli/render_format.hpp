#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cmdline/command_spec.hpp"

namespace tessaloom {

// How a subcommand renders what it writes; the order is that of the help listing.
enum class RenderFormat { Json, Text };

inline constexpr RenderFormat kRenderFormats[] = {RenderFormat::Json, RenderFormat::Text};

// A format's command-line name and help line: the one place the names are written.
struct RenderFormatValue {
  std::string_view name;
  std::string_view help;
};

RenderFormatValue render_format_value(RenderFormat format);

// The first format whose name equals the text exactly (case-sensitive).
std::optional<RenderFormat> parse_render_format(std::string_view text);

// The formats as the parser offers and matches them.
std::vector<base::cmdline::PossibleValue> render_format_possible_values();

// The default text of an option of this type, made once per process on first use.
const std::string& render_format_default_text(RenderFormat format);

}  // namespace tessaloom
