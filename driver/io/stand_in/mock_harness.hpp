#pragma once

#include <string_view>

namespace bridlewick {

// The stand-in harness answers in place of an agent CLI when its process runs with this
// variable set to "1" (the `bridlewick` executable checks it first), or always when it is the
// stand-in's own executable. Installed under a harness's executable name, it:
// - records each invocation as "<program>-<n>.json" in the directory named by
//   BRIDLEWICK_MOCK_RECORD_DIR: {"program", "started_ms" (wall clock), "argv", "cwd", "stdin",
//   "env" (the variables the script lists under "record_env", null when unset), "files"
//   (copies of the files listed under "record_files", relative to the working directory, null
//   when missing)};
// - replays the scripted turn of the JSON file named by BRIDLEWICK_MOCK_SCRIPT:
//   {"record_env": [...], "record_files": [...], "turns": [TURN, ...],
//    "programs": {"<program>": {"turns": [TURN, ...]}}}
//   where invocation n of a program plays turn n (the last one repeats), and a TURN is
//   {"read_stdin": true, "read_stdin_lines": n, "stdout": [LINE...], "stderr": [LINE...],
//   "stdout_file": path,
//    "exit": 0, "sleep_ms": 0, "ignore_sigterm": false, "grandchild_sleep_ms": 0,
//    "write_files": {"<path>": "<text>", ...}, "option_files": {"<option>": "<text>", ...},
//    "wait_for_file": path}
//   with LINE a text (written with a line feed), {"text": ..., "delay_ms": n, "newline": b}, or
//   {"hold": path}, where the turn says it got that far by making the file (its process id and
//   that of the helper "grandchild_sleep_ms" started, one a line) and holds there until it is
//   stopped (two minutes at most);
//   "write_files" writes each file, relative to the working directory, as the agent's edits;
//   "option_files" writes each text to the file the command line names as that option's value
//   ("--usage-output-file FILE" or "--usage-output-file=FILE"), as a tool writes its reports;
//   "wait_for_file" holds the turn, once recorded, until that file exists (two minutes at most);
//   "goose_guarded_call": {"stdout": [LINE...]} (or true) is a tool call goose guards: run with
//   GOOSE_MODE approve or smart_approve, as a headless `goose run` the stand-in prints those
//   lines (what came before the call), stops there with goose's refusal on standard error and
//   exits 1; under any other mode the turn plays on;
//   "read_stdin_lines" reads that many input lines and leaves the rest (a JSON-RPC client keeps
//   its end open), where "read_stdin" reads the input to its end. Installed as `curl`, the
//   stand-in records its argv and the configuration text on its standard input alike and prints
//   the scripted body and status line.
//   Without a turn to play it reads its input and exits 0: silently, or, when
//   BRIDLEWICK_MOCK_OUTPUT_FORMAT names the output format the run chose for it (a run's
//   --mock-harness sets it), with the fixed answer "ok" in that format (a result line with a
//   fresh session id for json and stream-json). When BRIDLEWICK_MOCK_CONTROL names the control
//   mechanism of a controlled turn (a run's --mock-harness with --control sets it), it answers
//   over that protocol instead, as the peer below of that mechanism, until its input ends.
//   A TURN with "peer" runs an interactive peer instead (driver/io/stand_in/mock_peers.hpp).
//   Started with a harness server's arguments it serves that harness's routes
//   (driver/io/stand_in/mock_servers.hpp).
inline constexpr std::string_view kMockHarnessEnv = "BRIDLEWICK_INTERNAL_MOCK_HARNESS";
inline constexpr std::string_view kMockScriptEnv = "BRIDLEWICK_MOCK_SCRIPT";
inline constexpr std::string_view kMockRecordEnv = "BRIDLEWICK_MOCK_RECORD_DIR";
inline constexpr std::string_view kMockFormatEnv = "BRIDLEWICK_MOCK_OUTPUT_FORMAT";
inline constexpr std::string_view kMockControlEnv = "BRIDLEWICK_MOCK_CONTROL";

// Holds the calling stand-in where it is until something stops it: two minutes at most, so that
// a test that never stops it still ends.
void hold_until_stopped();

// Whether this process was asked to answer as the stand-in harness.
bool mock_harness_requested();

// Runs the stand-in; the result is the process's exit status.
int run_mock_harness(int argc, char** argv);

}  // namespace bridlewick
