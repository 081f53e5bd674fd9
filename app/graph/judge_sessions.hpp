#pragma once

// The names a judge member's driver turns run under: the sessions its worker and harness judges
// continue from turn to turn and the history files every driver turn of it writes. A graph whose
// judge members would share a session, or whose names make a history file name too long, is
// refused before anything runs.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/graph/graph_config.hpp"
#include "app/program/app_error.hpp"
#include "app/run/run_env.hpp"

namespace tessaloom {

// One name a judge member's driver turns use: the worker's, or one of a harness judge's. A
// `session` name is continued from turn to turn (`bridlewick run --session`); every name is the
// turn's history name too.
struct JudgeDriverName {
  std::string name;
  bool session = false;
  std::string owner;  // "the worker" or "judge entry N"
};

// The label a harness judge entry goes by: its own `label`, else "bridlewick" for the first
// harness judge of the member and "bridlewick-<n>" for the n-th.
std::string harness_judge_label(std::span<const JudgeSide> judges, std::size_t index);

// The names of a member whose conversation runs under `session`: "<session>-skill" for the worker
// (a session); for each harness judge "<session>-user" (a session: its decisions), "-judge" and
// "-assess", each followed by "-<label>" when the member has several judges.
std::vector<JudgeDriverName> judge_driver_names(const VantorelMember& member,
                                                std::string_view session);

// The most bytes one file name may hold: a name the run makes longer fails the run when it first
// writes it, after the members before it have taken their turns.
inline constexpr std::size_t kFileNameMax = 255;

// What the driver adds to a history name's slug to name its file: "-", the UTC stamp (16 bytes),
// "-", the process id (at most 7 digits), for a later turn of the name in the same second of one
// process "-" and its count (counted up to 3 digits), and ".jsonl".
inline constexpr std::size_t kHistoryFileTail = 1 + 16 + 1 + 7 + 1 + 3 + 6;

// Refuses a graph in which two judge members, or two harness judges of one member, would
// continue one driver session. The driver keeps a session under its name in lower case with each
// run of other characters made one "-", so members `Tidy` and `tidy`, or labels `a_b` and `a-b`,
// name one session. `VANTOREL_SESSION` in the members' environment names the session of every
// judge member: it is refused for a graph of two or more, and its history names must fit a file
// name. A `VANTOREL_*` value the members would refuse is left to them.
AppResult<void> check_judge_sessions(const GraphConfig& graph, const EnvView& env);

}  // namespace tessaloom
