#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/cli/duration.hpp"
#include "app/cli/render_format.hpp"

namespace tessaloom {

// Texts are valid UTF-8 (the parser refuses anything else); paths hold the bytes as given.

struct RunArgs {
  std::string graph;
  std::optional<std::string> task;
  std::optional<std::filesystem::path> task_file;
  std::optional<std::filesystem::path> dir;
  std::vector<std::string> label;  // command-line order
  std::vector<std::string> set;    // command-line order
  std::optional<std::string> event_filter;
  RenderFormat output = RenderFormat::Json;
  bool detach = false;

  bool operator==(const RunArgs&) const = default;
};

struct ValidateArgs {
  std::string graph;

  bool operator==(const ValidateArgs&) const = default;
};

// The member of a run that `trigger` and `reset-timer` address.
struct MemberArgs {
  std::string run;
  std::string member;

  bool operator==(const MemberArgs&) const = default;
};

struct CancelArgs {
  std::string run;
  std::optional<std::string> member;  // absent: the whole run
  bool kill = false;

  bool operator==(const CancelArgs&) const = default;
};

struct InterruptArgs {
  std::string run;
  std::string member;
  std::optional<std::string> input;
  std::optional<std::filesystem::path> input_file;

  bool operator==(const InterruptArgs&) const = default;
};

struct HistoryShow {
  std::string id;

  bool operator==(const HistoryShow&) const = default;
};

using HistoryCommand = std::variant<HistoryShow>;

struct HistoryArgs {
  std::optional<std::string> run;  // absent: every run
  std::optional<HistoryCommand> command;

  bool operator==(const HistoryArgs&) const = default;
};

struct SmokeArgs {
  std::optional<std::filesystem::path> dir;  // absent: a throwaway directory

  bool operator==(const SmokeArgs&) const = default;
};

struct SweepArgs {
  bool dry_run = false;
  Duration min_age_hours{86'400, 0};
  RenderFormat format = RenderFormat::Text;

  bool operator==(const SweepArgs&) const = default;
};

struct PersonaNew {
  std::string name;

  bool operator==(const PersonaNew&) const = default;
};

struct PersonaValidate {
  std::filesystem::path path;

  bool operator==(const PersonaValidate&) const = default;
};

using PersonaCommand = std::variant<PersonaNew, PersonaValidate>;

struct PersonaArgs {
  PersonaCommand command;

  bool operator==(const PersonaArgs&) const = default;
};

// One alternative per subcommand, each carrying its argument record.
namespace cmd {

struct Run {
  RunArgs args;
  bool operator==(const Run&) const = default;
};
struct Validate {
  ValidateArgs args;
  bool operator==(const Validate&) const = default;
};
struct Trigger {
  MemberArgs args;
  bool operator==(const Trigger&) const = default;
};
struct ResetTimer {
  MemberArgs args;
  bool operator==(const ResetTimer&) const = default;
};
struct Cancel {
  CancelArgs args;
  bool operator==(const Cancel&) const = default;
};
struct Interrupt {
  InterruptArgs args;
  bool operator==(const Interrupt&) const = default;
};
struct History {
  HistoryArgs args;
  bool operator==(const History&) const = default;
};
struct Health {
  bool operator==(const Health&) const = default;
};
struct Smoke {
  SmokeArgs args;
  bool operator==(const Smoke&) const = default;
};
struct Sweep {
  SweepArgs args;
  bool operator==(const Sweep&) const = default;
};
struct Persona {
  PersonaArgs args;
  bool operator==(const Persona&) const = default;
};

}  // namespace cmd

// The one subcommand of an invocation; the order is that of the help listing and of dispatch.
using CliCommand =
    std::variant<cmd::Run, cmd::Validate, cmd::Trigger, cmd::ResetTimer, cmd::Cancel,
                 cmd::Interrupt, cmd::History, cmd::Health, cmd::Smoke, cmd::Sweep, cmd::Persona>;

}  // namespace tessaloom
