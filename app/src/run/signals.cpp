/*
 * Signals to a run are files in its signals directory, and presence alone is the signal: nothing
 * here reads their contents. Stop and quiescent files stay once seen, while take_schedule_signal
 * removes the file it reports. Writers call ensure_signals_dir first, because write_signal_file
 * does not create the directory.
 */
#include "app/run/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/fs/fd_io.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessaloom {

// Serves as the file's suffix and, in write_schedule_signal, as its content, so a changed word
// moves the path for writer and reader alike.
std::string_view schedule_signal_word(ScheduleSignal kind) {
  return kind == ScheduleSignal::Trigger ? "trigger" : "reset";
}

std::filesystem::path signals_dir(const std::filesystem::path& run_dir) {
  return run_dir / kSignalsDirName;
}

std::filesystem::path member_stop_path(const std::filesystem::path& signals,
                                       std::string_view member) {
  return signals / (std::string(member) + ".stop");
}

std::filesystem::path schedule_signal_path(const std::filesystem::path& signals,
                                           std::string_view member, ScheduleSignal kind) {
  return signals / (std::string(member) + "." + std::string(schedule_signal_word(kind)));
}

// symlink_status does not follow links, so a dangling link counts as present. An error while
// looking counts as absent.
bool signal_present(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  return !ec && std::filesystem::exists(status);
}

// The run-wide stop file holds for every member, whichever one is asked about.
bool stop_requested(const std::filesystem::path& signals, std::string_view member) {
  return signal_present(signals / kRunStopFileName) ||
         signal_present(member_stop_path(signals, member));
}

bool quiescent_present(const std::filesystem::path& signals) {
  return signal_present(signals / kQuiescentFileName);
}

// Signals of one kind do not queue: two triggers written between looks share one path and are
// taken once.
bool take_schedule_signal(const std::filesystem::path& signals, std::string_view member,
                          ScheduleSignal kind) {
  const auto path = schedule_signal_path(signals, member, kind);
  if (!signal_present(path)) return false;
  // Removed before it is acted on, so one file has one effect; when the removal fails the file
  // is seen again at the next look.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return true;
}

base::FsResult<void> write_signal_file(const std::filesystem::path& path,
                                       std::string_view content) {
  // c_str() would end at an embedded NUL, and open would then act on a different, shorter path.
  if (auto clean = base::check_path_has_no_nul(path); !clean) return clean;
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(base::FsError::from_errno(errno));
  if (auto written = base::write_all(fd.get(), content); !written) return written;
  if (const int err = fd.close(); err != 0) {
    return std::unexpected(base::FsError::from_errno(err));
  }
  return {};
}

base::FsResult<void> ensure_signals_dir(const std::filesystem::path& signals) {
  if (auto clean = base::check_path_has_no_nul(signals); !clean) return clean;
  std::error_code ec;
  // An existing directory is no error, so this can be called before each write.
  std::filesystem::create_directories(signals, ec);
  if (ec) return std::unexpected(base::FsError::from_errno(ec.value()));
  return {};
}

}  // namespace tessaloom
