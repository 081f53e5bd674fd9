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

// What a verb renders in one of the formats: a run's event stream, or a verb's own report. Each
// describes the formats in its own terms, so that one verb's help never speaks of another's
// output.
enum class RenderedOutput { Events, Report };

// A format's command-line name: the one place the names are written.
std::string_view render_format_name(RenderFormat format);

// A format's help line for what is rendered.
std::string_view render_format_help(RenderFormat format, RenderedOutput output);

// The first format whose name equals the text exactly (case-sensitive).
std::optional<RenderFormat> parse_render_format(std::string_view text);

// The formats as the parser offers and matches them, described for what is rendered.
std::vector<base::cmdline::PossibleValue> render_format_possible_values(RenderedOutput output);

// The default text of an option of this type, made once per process on first use.
const std::string& render_format_default_text(RenderFormat format);

}  // namespace tessaloom
