// Help and usage texts rendered from the command model, so that what help says and what the
// parser accepts cannot drift apart.
#include "base/cmdline/help_renderer.hpp"

#include <algorithm>
#include <cstddef>

#include "base/text/utf8.hpp"

namespace base::cmdline {
namespace {

constexpr std::string_view kHelpHelp = "Print help";
constexpr std::string_view kVersionHelp = "Print version";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// One row of a help section: the label and the lines of its explanation.
struct Row {
  StyledText label;
  // Columns the label takes on screen, kept apart because the label's bytes may outnumber its
  // characters and hold no padding information.
  std::size_t label_width = 0;
  // The first line stands beside the label, later ones below it at the same indent.
  std::vector<std::string> lines;
};

// Angle brackets mark a required value and square ones an optional value: a required, repeatable
// FILE gives "<FILE>...", an optional single one "[FILE]".
std::string positional_label(const ArgSpec& arg) {
  std::string label = arg.required ? "<" + arg.value_name + ">" : "[" + arg.value_name + "]";
  if (arg.repeatable) label += "...";
  return label;
}

StyledText command_words(const CommandPath& path, std::string_view bin_name) {
  StyledText out;
  std::string words(bin_name);
  // Starts at 1 because bin_name stands in for the root's own name: bin name "tool" with a path of
  // root, "remote" and "add" gives "tool remote add".
  for (std::size_t i = 1; i < path.size(); ++i) words += " " + path[i]->name;
  out.add(words, Style::Literal);
  return out;
}

// The usage of the command's own arguments, without the subcommand part.
StyledText usage_of_args(const CommandSpec& spec) {
  StyledText out;
  // Required options are spelled out one by one below, so [OPTIONS] stands for the optional ones
  // alone. The generated --help is not in args and does not count here.
  const bool optional_options = std::any_of(spec.args.begin(), spec.args.end(), [](const auto& a) {
    return a.kind != ArgKind::Positional && !a.required;
  });
  if (optional_options) out.add(" [OPTIONS]");
  for (const auto& arg : spec.args) {
    if (arg.kind == ArgKind::Positional || !arg.required) continue;
    out.add(" ").add("--" + arg.long_name, Style::Literal);
    if (arg.takes_value()) out.add(" <" + arg.value_name + ">", Style::Placeholder);
  }
  // A second pass puts positionals after the required options, however the model mixes the two,
  // while keeping their own order.
  for (const auto& arg : spec.args) {
    if (arg.kind == ArgKind::Positional) out.add(" " + positional_label(arg), Style::Placeholder);
  }
  return out;
}

// Gives one line as a rule, with the subcommand word at its end. When arguments exclude
// subcommands the two forms cannot be combined, so a second line shows the command words followed
// by the subcommand word alone.
std::vector<StyledText> usage_lines(const CommandPath& path, std::string_view bin_name) {
  const CommandSpec& spec = *path.back();
  const StyledText words = command_words(path, bin_name);
  const std::string command_word = spec.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  std::vector<StyledText> lines;
  StyledText first = words;
  first.append(usage_of_args(spec));
  if (!spec.subcommands.empty() && !spec.args_conflict_with_subcommands) {
    first.add(command_word, Style::Placeholder);
  }
  lines.push_back(first);
  if (!spec.subcommands.empty() && spec.args_conflict_with_subcommands) {
    StyledText second = words;
    second.add(command_word, Style::Placeholder);
    lines.push_back(second);
  }
  return lines;
}

std::vector<std::string> explanation(const ArgSpec& arg) {
  std::string first = arg.help;
  const bool values_have_help = std::any_of(arg.possible_values.begin(), arg.possible_values.end(),
                                            [](const auto& v) { return !v.help.empty(); });
  if (arg.default_value) first += " [default: " + *arg.default_value + "]";
  // Names are joined into the first line only when no value has its own help; otherwise the list
  // below shows them, and they would appear twice.
  if (!arg.possible_values.empty() && !values_have_help) {
    first += " [possible values: ";
    for (std::size_t i = 0; i < arg.possible_values.size(); ++i) {
      if (i > 0) first += ", ";
      first += arg.possible_values[i].name;
    }
    first += "]";
  }
  std::vector<std::string> lines{first};
  if (values_have_help) {
    lines.push_back("Possible values:");
    for (const auto& value : arg.possible_values) {
      // Reached when at least one value has help; those without it are listed by name alone, with
      // no trailing colon.
      lines.push_back("- " + value.name + (value.help.empty() ? "" : ": " + value.help));
    }
  }
  return lines;
}

Row option_row(char short_name, const std::string& long_name, const std::string& value_name,
               std::vector<std::string> lines) {
  Row row;
  if (short_name != 0) {
    row.label.add("  ").add(std::string("-") + short_name, Style::Literal).add(", ");
  } else {
    // Six spaces take the place of "  -h, ", so long names line up whether or not a short form
    // exists.
    row.label.add("      ");
  }
  row.label.add("--" + long_name, Style::Literal);
  // Six columns for the short form or its padding and two for the dashes; the value adds a space
  // and two brackets. For "--color <WHEN>" that is 6 + 2 + 5 + 3 + 4 = 20.
  std::size_t width = 6 + 2 + long_name.size();
  if (!value_name.empty()) {
    row.label.add(" <" + value_name + ">", Style::Placeholder);
    width += 3 + base::utf8_char_count(value_name);
  }
  row.label_width = width;
  row.lines = std::move(lines);
  return row;
}

Row plain_row(const std::string& label, Style style, std::vector<std::string> lines) {
  Row row;
  row.label.add("  ").add(label, style);
  row.label_width = 2 + base::utf8_char_count(label);
  row.lines = std::move(lines);
  return row;
}

// Aligns the explanations of one section two columns past its widest label. With label widths 12
// and 20, the first row is padded by 10 and the second by 2, so both texts start at column 22.
// Each section is measured by itself, so columns may differ between sections.
void add_section(StyledText& out, std::string_view heading, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.label_width);
  const std::string indent(width + 2, ' ');
  out.add("\n").add(heading, Style::Header).add("\n");
  for (const auto& row : rows) {
    out.append(row.label);
    // The line break is written with each explanation line, so a row must hold at least one line,
    // even an empty one, or the next label would run on behind it.
    for (std::size_t i = 0; i < row.lines.size(); ++i) {
      if (i == 0) {
        out.add(std::string(width + 2 - row.label_width, ' '));
      } else {
        out.add(indent);
      }
      out.add(row.lines[i]).add("\n");
    }
  }
}

}  // namespace

// Builds a new object on each call; a CommandPath holds bare pointers, so the caller must keep the
// result alive while such a path refers to it.
CommandSpec help_subcommand_spec() {
  return command("help", std::string(kHelpAbout))
      .arg(positional("command", "COMMAND", "Print help for the subcommand(s)").is_repeatable());
}

// Unlike positional_label, this ignores required and repeatable: messages name the argument
// itself, not how often it may be given.
std::string display_arg(const ArgSpec& arg) {
  if (arg.kind == ArgKind::Positional) return "<" + arg.value_name + ">";
  std::string name = "--" + arg.long_name;
  if (arg.takes_value()) name += " <" + arg.value_name + ">";
  return name;
}

StyledText render_usage(const CommandPath& path, std::string_view bin_name) {
  StyledText out;
  out.add("Usage:", Style::Header).add(" ");
  const auto lines = usage_lines(path, bin_name);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Seven spaces match the width of "Usage: ", which puts the second form right under the first.
    if (i > 0) out.add("\n       ");
    out.append(lines[i]);
  }
  out.add("\n");
  return out;
}

StyledText render_help(const CommandPath& path, std::string_view bin_name) {
  const CommandSpec& spec = *path.back();
  StyledText out;
  if (!spec.about.empty()) out.add(spec.about).add("\n\n");
  out.append(render_usage(path, bin_name));

  std::vector<Row> commands;
  for (const auto& sub : spec.subcommands) {
    commands.push_back(plain_row(sub.name, Style::Literal, {sub.about}));
  }
  // The generated help command is not in subcommands, so its row is added by hand, after the
  // declared ones.
  if (spec.has_help_subcommand()) {
    commands.push_back(plain_row("help", Style::Literal, {std::string(kHelpAbout)}));
  }
  add_section(out, "Commands:", commands);

  std::vector<Row> positionals;
  std::vector<Row> options;
  for (const auto& arg : spec.args) {
    if (arg.kind == ArgKind::Positional) {
      positionals.push_back(plain_row(positional_label(arg), Style::Placeholder, explanation(arg)));
    } else {
      options.push_back(option_row(arg.short_name, arg.long_name,
                                   arg.takes_value() ? arg.value_name : "", explanation(arg)));
    }
  }
  // Added for every command after its own options, so the Options section is never empty, while
  // the other two sections vanish when they have no rows.
  options.push_back(option_row('h', "help", "", {std::string(kHelpHelp)}));
  if (!spec.version.empty()) {
    options.push_back(option_row('V', "version", "", {std::string(kVersionHelp)}));
  }
  add_section(out, "Arguments:", positionals);
  add_section(out, "Options:", options);
  return out;
}

StyledText render_usage_error(const CommandPath& path, std::string_view bin_name,
                              const StyledText& message, const std::vector<StyledText>& tips) {
  StyledText out;
  out.add("error:", Style::Error).add(" ").append(message);
  out.add("\n");
  if (!tips.empty()) {
    out.add("\n");
    for (const auto& tip : tips) {
      out.add("  ").add("tip:", Style::Valid).add(" ").append(tip).add("\n");
    }
  }
  // The leading newline leaves a blank line before the usage, whether the message or the last tip
  // came before it.
  out.add("\n").append(render_usage(path, bin_name));
  out.add("\nFor more information, try '").add("--help", Style::Literal).add("'.\n");
  return out;
}

}  // namespace base::cmdline
