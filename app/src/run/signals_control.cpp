/*
 * Turns a cancel or schedule request into a file in the run's signals directory, where
 * stop_requested and take_schedule_signal find it. Both functions check the member name, create
 * the directory and then write. cancel_run leaves finding the run to its caller, while
 * write_schedule_signal loads the record itself.
 */
#include "app/run/signals_control.hpp"

#include <fmt/format.h>

#include "app/graph/graph_validation.hpp"
#include "app/run/record_store.hpp"
#include "app/scratch/scratch_process.hpp"

namespace tessaloom {

AppResult<std::uint64_t> cancel_run(const std::filesystem::path& run_dir, const RunId& run_id,
                                    const std::optional<std::string>& member, bool kill) {
  // A member name becomes a path under the run directory; the fronts check it, and so does this.
  if (member) {
    if (auto name = check_member_name(*member); !name) return std::unexpected(name.error());
  }
  const auto signals = signals_dir(run_dir);
  // Missing parents are created as well, so a run_dir that names no run would come into being
  // here; cancel_command loads the record first.
  if (auto made = ensure_signals_dir(signals); !made) {
    return std::unexpected(AppError::config(
        fmt::format("cannot create {}: {}", base::path_text(signals), made.error().text)));
  }
  const auto stop = member ? member_stop_path(signals, *member) : signals / kRunStopFileName;
  if (auto written = write_signal_file(stop, "stop"); !written) {
    return std::unexpected(AppError::config(
        fmt::format("cannot signal run {}: {}", run_id_debug(run_id), written.error().text)));
  }
  // The stop file is already in place at this point, so whoever calls stop_requested after a
  // process has died sees the request.
  if (!kill) return std::uint64_t{0};
  const auto target = member ? run_dir / "members" / *member : run_dir;
  return signal_scratch_processes(target);
}

AppResult<void> write_schedule_signal(const std::filesystem::path& runs_dir, const RunId& run_id,
                                      std::string_view member, ScheduleSignal kind) {
  // Needed beside check_record_member, which accepts any name when the record lists none.
  if (auto name = check_member_name(member); !name) return std::unexpected(name.error());
  auto record = load_run_record(runs_dir, run_id.value);
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto known = check_record_member(*record, member); !known) return known;
  const auto signals = signals_dir(runs_dir / record->run_id.value);
  if (auto made = ensure_signals_dir(signals); !made) {
    return std::unexpected(AppError::config(
        fmt::format("cannot create {}: {}", base::path_text(signals), made.error().text)));
  }
  const auto path = schedule_signal_path(signals, member, kind);
  if (auto written = write_signal_file(path, schedule_signal_word(kind)); !written) {
    return std::unexpected(AppError::config(
        fmt::format("cannot write {}: {}", base::path_text(path), written.error().text)));
  }
  return {};
}

}  // namespace tessaloom
