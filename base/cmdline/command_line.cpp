// Matching a command line against its command model, and the usage errors and help exits it
// ends in: the whole parser the program's verbs share.
#include "base/cmdline/command_line.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "base/cmdline/color_choice.hpp"
#include "base/cmdline/help_renderer.hpp"
#include "base/cmdline/suggest.hpp"
#include "base/error/try.hpp"
#include "base/fs/fd_io.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace base::cmdline {
namespace {

// A usage error before it is rendered against the command where it was found.
struct Failure {
  // The sentence shown to the user, with the offending words styled apart.
  StyledText message;
  // Separate hints shown along with the message; empty when there is nothing to suggest.
  std::vector<StyledText> tips;
};

// "-" then digits with an optional point and an optional exponent: a value that an option
// accepting negative numbers takes instead of reading it as a short option.
bool is_negative_number(std::string_view text) {
  // Only one dash is removed, so "-12" qualifies while "--12" does not.
  return text.starts_with('-') && base::is_unsigned_decimal(text.substr(1));
}

// Goes through utf8_lossy because a refused token may hold bytes that are not UTF-8.
std::string single_quoted(std::string_view text) {
  return "'" + base::utf8_lossy(text) + "'";
}

// Starts with a newline so callers can append it straight to their sentence: values json and text
// give an indented "[possible values: json, text]" on the next line.
std::string possible_values_line(const ArgSpec& arg) {
  std::string line = "\n  [possible values: ";
  for (std::size_t i = 0; i < arg.possible_values.size(); ++i) {
    if (i > 0) line += ", ";
    line += arg.possible_values[i].name;
  }
  return line + "]";
}

// Why a value is refused for an argument, if it is.
std::optional<Failure> refuse_value(const ArgSpec& arg, std::string_view value) {
  // Three tests run in turn (encoding, the fixed list of values, the argument's own check) and the
  // first refusal wins; nullopt means accepted. finish() puts default values through the same
  // tests.
  const std::string shown = single_quoted(display_arg(arg));
  Failure failure;
  // Comes first so that, for a Text argument, the list and the check below only see valid UTF-8.
  // Other encodings go on with their raw bytes.
  if (arg.encoding == ValueEncoding::Text && !base::is_valid_utf8(value)) {
    failure.message.add("invalid UTF-8 was detected in the value of ").add(shown, Style::Literal);
    return failure;
  }
  if (!arg.possible_values.empty()) {
    const bool known = std::any_of(arg.possible_values.begin(), arg.possible_values.end(),
                                   [&](const PossibleValue& v) { return v.name == value; });
    if (!known) {
      failure.message.add("invalid value ")
          .add(single_quoted(value), Style::Invalid)
          .add(" for ")
          .add(shown, Style::Literal)
          .add(possible_values_line(arg));
      std::vector<std::string> names;
      for (const auto& v : arg.possible_values) names.push_back(v.name);
      if (auto near = suggest_word(value, names)) {
        failure.tips.push_back(
            StyledText().add("a similar value exists: ").add("'" + *near + "'", Style::Valid));
      }
      return failure;
    }
  }
  if (arg.check != nullptr) {
    // The check returns the reason for refusing, or nothing when the value is fine; the reason
    // ends the message after a colon.
    if (auto reason = arg.check(value)) {
      failure.message.add("invalid value ")
          .add(single_quoted(value), Style::Invalid)
          .add(" for ")
          .add(shown, Style::Literal)
          .add(": " + *reason);
      return failure;
    }
  }
  return std::nullopt;
}

// Reads the arguments once, left to right, descending into subcommands as their names appear. Help
// and version requests travel the same error channel as usage errors, since each ends matching at
// once. An object serves for a single run(), which moves the result out; the command model and the
// arguments are only referenced and must outlive it.
class Matcher {
 public:
  Matcher(const CommandSpec& root, std::span<const std::string> argv)
      : root_(root),
        argv_(argv),
        bin_(program_name(argv.empty() ? std::string_view() : std::string_view(argv[0]),
                          root.name)) {}

  std::expected<Matches, ParserExit> run() {
    // path_ and levels_ start with the root and grow together in enter(), so the same index means
    // the same command in both; finish() relies on that.
    result_.name = root_.name;
    path_.push_back(&root_);
    levels_.push_back(&result_);
    bool only_positional = false;
    while (pos_ < argv_.size()) {
      // pos_ moves on before the token is handled, so a handler that needs a value finds it at
      // argv_[pos_].
      const std::string& token = argv_[pos_++];
      std::expected<void, ParserExit> step;
      // Only the first "--" is dropped. Everything after it goes to word(), including a second
      // "--", which is then an ordinary value.
      if (!only_positional && token == "--") {
        only_positional = true;
        continue;
      }
      if (!only_positional && token.starts_with("--")) {
        step = long_option(token);
      } else if (!only_positional && token.size() > 1 && token[0] == '-') {
        // A lone "-" has size 1 and so falls through to word() as a plain value.
        step = short_options(token);
      } else {
        step = word(token, only_positional);
      }
      if (!step) return std::unexpected(std::move(step.error()));
    }
    // Runs only after the whole line has matched, so an unknown argument or a help request is
    // answered before missing arguments are reported.
    BASE_TRY_VOID(finish());
    return std::move(result_);
  }

 private:
  // The deepest command entered so far. Options are looked up in this one alone, so an option of
  // the parent is not recognised after the subcommand's name.
  const CommandSpec& current() const { return *path_.back(); }
  Matches& level() { return *levels_.back(); }

  // Usage errors go to descriptor 2. The path is a parameter because the help subcommand reports
  // against a command that was named but not entered.
  std::unexpected<ParserExit> fail(Failure failure, const CommandPath& path) const {
    return std::unexpected(
        ParserExit{kUsageStatus, 2, render_usage_error(path, bin_, failure.message, failure.tips)});
  }
  std::unexpected<ParserExit> fail(Failure failure) const {
    return fail(std::move(failure), path_);
  }

  // Descriptor and status vary with the cause: help that was asked for uses 1 and 0, while help
  // shown for a missing subcommand uses 2 and kUsageStatus.
  std::unexpected<ParserExit> help(const CommandPath& path, int fd, int status) const {
    return std::unexpected(ParserExit{status, fd, render_help(path, bin_)});
  }

  std::unexpected<ParserExit> version() const {
    return std::unexpected(version_exit(root_.name, current().version));
  }

  // The name is set before levels_ grows, because level() then means the new entry. Positional
  // counting restarts, as slots are numbered per command.
  void enter(const CommandSpec& sub) {
    level().subcommand = std::make_unique<Matches>();
    level().subcommand->name = sub.name;
    levels_.push_back(level().subcommand.get());
    path_.push_back(&sub);
    positional_index_ = 0;
    positionals_given_ = 0;
  }

  // Finding a slot also uses it up, unless it is repeatable. With RUN and MEMBER declared, the
  // first word gets RUN, the second MEMBER and a third nullptr. A repeatable slot keeps taking
  // words, so a positional declared after it is not reached.
  const ArgSpec* next_positional() {
    std::size_t index = 0;
    for (const auto& arg : current().args) {
      if (arg.kind != ArgKind::Positional) continue;
      if (index == positional_index_) {
        if (!arg.repeatable) ++positional_index_;
        return &arg;
      }
      ++index;
    }
    return nullptr;
  }

  // A near match is offered if there is one. Otherwise, when the command takes positionals, the
  // tip shows how to pass the token as a value: '--foo' becomes '-- --foo'.
  std::unexpected<ParserExit> unknown_argument(std::string_view token,
                                               std::optional<std::string> suggestion) const {
    Failure failure;
    failure.message.add("unexpected argument ")
        .add(single_quoted(token), Style::Invalid)
        .add(" found");
    if (suggestion) {
      failure.tips.push_back(StyledText()
                                 .add("a similar argument exists: ")
                                 .add("'" + *suggestion + "'", Style::Valid));
    } else if (std::any_of(current().args.begin(), current().args.end(),
                           [](const ArgSpec& a) { return a.kind == ArgKind::Positional; })) {
      const std::string shown = base::utf8_lossy(token);
      failure.tips.push_back(StyledText()
                                 .add("to pass ")
                                 .add("'" + shown + "'", Style::Invalid)
                                 .add(" as a value, use ")
                                 .add("'-- " + shown + "'", Style::Valid));
    }
    return fail(std::move(failure));
  }

  // Compares names without dashes and puts "--" back on the result. "version" is a candidate only
  // where the command has a version, matching what long_option accepts.
  std::optional<std::string> suggest_long(std::string_view name) const {
    std::vector<std::string> names;
    for (const auto& arg : current().args) {
      if (arg.kind != ArgKind::Positional) names.push_back(arg.long_name);
    }
    names.push_back("help");
    if (!current().version.empty()) names.push_back("version");
    auto near = suggest_word(name, names);
    if (!near) return std::nullopt;
    return "--" + *near;
  }

  // Splits at the first "=": "--set=a=b" gives the name "set" and the value "a=b". "--set=" gives
  // an empty value, which differs from no value: with nullopt, take_option reads the next token
  // instead.
  std::expected<void, ParserExit> long_option(const std::string& token) {
    const std::string_view body = std::string_view(token).substr(2);
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    std::optional<std::string> inline_value;
    if (eq != std::string_view::npos) inline_value = std::string(body.substr(eq + 1));

    // Tested before the declared options, so help, and version where the command has one, take
    // precedence over a declared option of the same name.
    const bool is_help = name == "help";
    const bool is_version = name == "version" && !current().version.empty();
    if (is_help || is_version) {
      if (inline_value) return unexpected_value(*inline_value, "--" + std::string(name));
      if (is_help) return help(path_, 1, 0);
      return version();
    }
    // Names must match exactly; an abbreviated option is treated as unknown.
    for (const auto& arg : current().args) {
      if (arg.kind != ArgKind::Positional && arg.long_name == name) {
        return take_option(arg, inline_value);
      }
    }
    const std::string shown_name(name);
    return unknown_argument(token,
                            base::is_valid_utf8(name) ? suggest_long(shown_name) : std::nullopt);
  }

  // Walks a cluster letter by letter: flags are recorded until a letter takes a value, and that
  // one claims the rest. If d is a flag and o takes a value, "-dofile" and "-do=file" both record
  // d and give o "file".
  std::expected<void, ParserExit> short_options(const std::string& token) {
    for (std::size_t k = 1; k < token.size(); ++k) {
      const char c = token[k];
      if (c == 'h') return help(path_, 1, 0);
      if (c == 'V' && !current().version.empty()) return version();
      const ArgSpec* found = nullptr;
      for (const auto& arg : current().args) {
        if (arg.kind != ArgKind::Positional && arg.short_name == c) found = &arg;
      }
      if (found == nullptr) {
        // An unexpected "-12" is reported whole as a number instead of as the unknown option "-1".
        const bool whole = k == 1 && is_negative_number(token);
        return unknown_argument(whole ? std::string_view(token) : std::string{'-', c},
                                std::nullopt);
      }
      if (found->kind == ArgKind::Flag) {
        BASE_TRY_VOID(record_flag(*found));
        continue;
      }
      std::string_view rest = std::string_view(token).substr(k + 1);
      std::optional<std::string> inline_value;
      if (rest.starts_with('=')) {
        inline_value = std::string(rest.substr(1));
      } else if (!rest.empty()) {
        inline_value = std::string(rest);
      }
      // With nothing left in the token, inline_value stays empty and take_option turns to the next
      // argument.
      return take_option(*found, inline_value);
    }
    return {};
  }

  std::unexpected<ParserExit> unexpected_value(std::string_view value,
                                               const std::string& arg_name) const {
    Failure failure;
    failure.message.add("unexpected value ")
        .add(single_quoted(value), Style::Invalid)
        .add(" for ")
        .add("'" + arg_name + "'", Style::Literal)
        .add(" found; no more were expected");
    return fail(std::move(failure));
  }

  // Looks at occurrences, not at stored values, and uses find() so that asking creates no entry.
  std::expected<void, ParserExit> check_repetition(const ArgSpec& arg) {
    const ArgValues* given = level().find(arg.id);
    if (given != nullptr && given->occurrences > 0 && !arg.repeatable) {
      Failure failure;
      failure.message.add("the argument ")
          .add(single_quoted(display_arg(arg)), Style::Literal)
          .add(" cannot be used multiple times");
      return fail(std::move(failure));
    }
    return {};
  }

  std::expected<void, ParserExit> record_flag(const ArgSpec& arg) {
    BASE_TRY_VOID(check_repetition(arg));
    ++level().entry(arg.id).occurrences;
    return {};
  }

  // Shared by long and short options. The value comes from the token itself or from the next
  // argument, which is then consumed.
  std::expected<void, ParserExit> take_option(const ArgSpec& arg,
                                              const std::optional<std::string>& inline_value) {
    if (arg.kind == ArgKind::Flag) {
      if (inline_value) return unexpected_value(*inline_value, "--" + arg.long_name);
      return record_flag(arg);
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else {
      const bool has_next = pos_ < argv_.size();
      // A following token is a value if it is empty, a lone "-", or does not begin with "-". "-5"
      // counts only where the option allows negative numbers; "--" does not count.
      const bool next_is_value =
          has_next && !(argv_[pos_].size() > 1 && argv_[pos_][0] == '-' &&
                        !(arg.allow_negative_numbers && is_negative_number(argv_[pos_])));
      if (!next_is_value) {
        Failure failure;
        failure.message.add("a value is required for ")
            .add(single_quoted(display_arg(arg)), Style::Literal)
            .add(" but none was supplied");
        if (!arg.possible_values.empty()) failure.message.add(possible_values_line(arg));
        // A value that itself begins with "-" reads as an option; joined by "=" it is taken whole.
        if (has_next && !arg.long_name.empty()) {
          const std::string shown = base::utf8_lossy(argv_[pos_]);
          failure.tips.push_back(StyledText()
                                     .add("to pass ")
                                     .add("'" + shown + "'", Style::Invalid)
                                     .add(" as its value, use ")
                                     .add("'--" + arg.long_name + "=" + shown + "'", Style::Valid));
        }
        return fail(std::move(failure));
      }
      value = argv_[pos_++];
    }
    // Comes after the value is found, so a repeated option lacking its value is reported as
    // lacking it, and before accept(), so a repeat is reported whatever its value.
    BASE_TRY_VOID(check_repetition(arg));
    return accept(arg, std::move(value));
  }

  // Used for options and positionals alike. The value is tested before an entry is made, so a
  // refused one leaves no trace; repeated values keep their command-line order.
  std::expected<void, ParserExit> accept(const ArgSpec& arg, std::string value) {
    if (auto refused = refuse_value(arg, value)) return fail(std::move(*refused));
    ArgValues& entry = level().entry(arg.id);
    entry.values.push_back(std::move(value));
    ++entry.occurrences;
    return {};
  }

  // A bare word is tried as a subcommand first, then as the next positional, and is an error if
  // neither fits.
  std::expected<void, ParserExit> word(const std::string& token, bool only_positional) {
    const CommandSpec& spec = current();
    // After "--" no word names a subcommand. Where arguments and subcommands conflict, one
    // positional already given rules subcommands out too; options do not raise that count.
    const bool subcommand_allowed =
        !only_positional && !spec.subcommands.empty() &&
        !(spec.args_conflict_with_subcommands && positionals_given_ > 0);
    if (subcommand_allowed) {
      if (token == "help") return help_subcommand();
      if (const CommandSpec* sub = spec.find_subcommand(token)) {
        enter(*sub);
        return {};
      }
    }
    if (const ArgSpec* slot = next_positional()) {
      ++positionals_given_;
      return accept(*slot, token);
    }
    const bool has_positionals =
        std::any_of(spec.args.begin(), spec.args.end(),
                    [](const ArgSpec& a) { return a.kind == ArgKind::Positional; });
    // Only a command without positionals calls the word an unrecognized subcommand; elsewhere it
    // is one argument too many.
    if (subcommand_allowed && !has_positionals) return unrecognized_subcommand(token, path_);
    Failure failure;
    failure.message.add("unexpected argument ")
        .add(single_quoted(token), Style::Invalid)
        .add(" found");
    return fail(std::move(failure));
  }

  // The path is passed in because `help a b` may fail below the command being matched; names are
  // suggested from the last command on it.
  std::unexpected<ParserExit> unrecognized_subcommand(std::string_view token,
                                                      const CommandPath& path) const {
    const CommandSpec& spec = *path.back();
    Failure failure;
    failure.message.add("unrecognized subcommand ").add(single_quoted(token), Style::Invalid);
    std::vector<std::string> names;
    for (const auto& sub : spec.subcommands) names.push_back(sub.name);
    if (spec.has_help_subcommand()) names.push_back("help");
    if (auto near = suggest_word(token, names)) {
      failure.tips.push_back(
          StyledText().add("a similar subcommand exists: ").add("'" + *near + "'", Style::Valid));
    }
    return fail(std::move(failure), path);
  }

  // `help [COMMAND]...`: the help of the named command, on standard output.
  std::expected<void, ParserExit> help_subcommand() {
    // Kept in a member because the paths hold plain pointers to it. Each way out of this method is
    // an exit, so the remaining tokens are consumed here and run() stops afterwards.
    help_spec_ = std::make_unique<CommandSpec>(help_subcommand_spec());
    CommandPath own = path_;
    own.push_back(help_spec_.get());
    CommandPath target = path_;
    while (pos_ < argv_.size()) {
      const std::string& token = argv_[pos_++];
      // `help --help` describes the help command itself, hence the separate path.
      if (token == "-h" || token == "--help") return help(own, 1, 0);
      if (token.size() > 1 && token[0] == '-') {
        Failure failure;
        failure.message.add("unexpected argument ")
            .add(single_quoted(token), Style::Invalid)
            .add(" found");
        return fail(std::move(failure), own);
      }
      const CommandSpec& spec = *target.back();
      // Lets `help help` work: help is not looked up among the declared subcommands but added to
      // the path by hand.
      if (token == "help" && spec.has_help_subcommand()) {
        target.push_back(help_spec_.get());
        continue;
      }
      const CommandSpec* sub = spec.find_subcommand(token);
      if (sub == nullptr) return unrecognized_subcommand(token, target);
      target.push_back(sub);
    }
    return help(target, 1, 0);
  }

  std::expected<void, ParserExit> finish() {
    // Checked before required arguments, so a bare command that needs a subcommand shows its full
    // help, not a list of what is missing.
    if (current().subcommand_required && level().subcommand == nullptr) {
      return help(path_, 2, kUsageStatus);
    }
    Failure missing;
    // Goes from the root down to the deepest command, gathering missing arguments from all levels
    // into one message. A required argument of a parent is therefore demanded even when a
    // subcommand was given.
    for (std::size_t i = 0; i < path_.size(); ++i) {
      for (const auto& arg : path_[i]->args) {
        const ArgValues* given = levels_[i]->find(arg.id);
        const bool present = given != nullptr && given->occurrences > 0;
        if (present) continue;
        if (arg.required) {
          if (missing.message.plain().empty()) {
            missing.message.add("the following required arguments were not provided:");
          }
          missing.message.add("\n  ").add(display_arg(arg), Style::Valid);
        } else if (arg.default_value) {
          if (auto refused = refuse_value(arg, *arg.default_value)) return fail(*refused);
          // Stores the default but leaves occurrences alone, so a reader can still tell a default
          // from a value the user typed.
          levels_[i]->entry(arg.id).values = {*arg.default_value};
        }
      }
    }
    if (!missing.message.plain().empty()) return fail(std::move(missing));
    return {};
  }

  const CommandSpec& root_;
  std::span<const std::string> argv_;
  std::string bin_;
  CommandPath path_;
  // Points to the matches of each command on path_, index for index.
  std::vector<Matches*> levels_;
  Matches result_;
  // Owns the help command's description while paths point to it.
  std::unique_ptr<CommandSpec> help_spec_;
  // Index of the next unread argument; starts at 1 to pass over the program's own name.
  std::size_t pos_ = 1;
  // Number of the slot the next bare word fills in the current command.
  std::size_t positional_index_ = 0;
  // Bare words taken as positionals by the current command, counting repeats of one slot.
  std::size_t positionals_given_ = 0;
};

}  // namespace

// Keeps what follows the last slash: "/usr/bin/tool" gives "tool". An empty argument, one ending
// in a slash, or a last part that is not UTF-8 gives the fallback.
std::string program_name(std::string_view argv0, std::string_view fallback) {
  const std::size_t slash = argv0.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  if (last.empty() || !base::is_valid_utf8(last)) return std::string(fallback);
  return std::string(last);
}

std::expected<Matches, ParserExit> match_command_line(const CommandSpec& root,
                                                      std::span<const std::string> argv) {
  return Matcher(root, argv).run();
}

// Builds an error in the parser's own form from a ready message. The names are followed from the
// root; an unknown one ends the walk, and the error is shown against the last command found.
ParserExit usage_error(const CommandSpec& root, const std::vector<std::string>& command_names,
                       std::string_view bin_name, std::string_view message) {
  CommandPath path{&root};
  for (const auto& name : command_names) {
    const CommandSpec* sub = path.back()->find_subcommand(name);
    if (sub == nullptr) break;
    path.push_back(sub);
  }
  StyledText text;
  text.add(message);
  return ParserExit{kUsageStatus, 2, render_usage_error(path, bin_name, text, {})};
}

ParserExit version_exit(std::string_view root_name, std::string_view version) {
  StyledText text;
  text.add(std::string(root_name) + " " + std::string(version) + "\n");
  return ParserExit{0, 1, std::move(text)};
}

// Recognises a version request without a command model, only when it is the sole argument: `tool
// -V` is answered, while `tool run --version` has three words and gives nullopt.
std::optional<ParserExit> version_alone(std::span<const char* const> argv,
                                        std::string_view root_name, std::string_view version) {
  // The null test has to precede the string_view below, which cannot be built from a null pointer.
  if (argv.size() != 2 || version.empty() || argv[1] == nullptr) return std::nullopt;
  const std::string_view word = argv[1];
  if (word != "--version" && word != "-V") return std::nullopt;
  return version_exit(root_name, version);
}

// Colour is decided for the descriptor written to, so redirecting one stream does not change the
// other. The status is returned, and ending the process is left to the caller.
int emit_parser_exit(const ParserExit& exit) {
  const std::string text = exit.text.render(should_color(exit.fd));
  // Nothing more can be reported of a failed write; the status still tells the outcome.
  (void)write_all(exit.fd, text);
  return exit.status;
}

}  // namespace base::cmdline
