// The cancellation flag, its SIGINT/SIGTERM handler and the table of live harness children a
// second signal kills. Everything the handler touches is a lock-free atomic.
#include "driver/io/turn/cancel_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace bridlewick {
namespace {

std::atomic<bool> g_cancel_requested{false};
std::atomic<unsigned> g_signals_seen{0};
std::atomic<int> g_first_signal{0};
// 0 marks a free slot, so it can never be a registered target.
std::array<std::atomic<pid_t>, 512> g_live_children{};

// A signal can interrupt a thread halfway through an operation on these same atomics; one built on
// a lock could then deadlock in the handler.
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free);

void on_cancel_signal(int signal) {
  const int saved = errno;
  int none = 0;
  // Succeeds only while the value is still 0: SIGINT followed by SIGTERM keeps 2, and the process
  // exits with 130.
  g_first_signal.compare_exchange_strong(none, signal);
  g_cancel_requested.exchange(true);
  if (g_signals_seen.fetch_add(1) != 0) {
    // The second signal: nothing is cleaned up, but no harness group is left running.
    for (auto& slot : g_live_children) {
      pid_t target = slot.load();
      if (target != 0) ::kill(target, SIGKILL);
    }
    ::_exit(128 + g_first_signal.load());
  }
  errno = saved;
}

}  // namespace

bool cancel_requested() {
  return g_cancel_requested.load();
}

int cancel_signal() {
  return g_first_signal.load();
}

std::expected<void, base::FsError> install_cancel_handlers() {
  struct sigaction action {};
  action.sa_handler = on_cancel_signal;
  action.sa_flags = SA_RESTART;
  // With an empty mask, SIGTERM can interrupt the handler while it runs for SIGINT; `fetch_add`
  // still lets just one of the two see 0.
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM}) {
    if (::sigaction(signal, &action, nullptr) != 0) {
      return std::unexpected(base::FsError::from_errno(errno));
    }
  }
  return {};
}

void install_cancel_handlers_if_asked(bool asked, bool dry_run, const WarningSink& warn) {
  if (!asked || dry_run) return;
  if (auto installed = install_cancel_handlers(); !installed) {
    warn("bridlewick: warning: could not install the cancellation signal handler (" +
         installed.error().text +
         "); an interrupt will kill bridlewick and may leave a harness running");
  }
}

void register_live_child(pid_t target) {
  for (auto& slot : g_live_children) {
    // Set anew for each slot, because a failed exchange overwrites it with the slot's value.
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, target)) return;
  }
}

// Frees one matching slot, so a target registered twice needs two calls; an unknown target changes
// nothing. An entry kept after its process is reaped could name an unrelated process once the id
// is reused.
void unregister_live_child(pid_t target) {
  for (auto& slot : g_live_children) {
    pid_t expected = target;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

// `cancel_signal()` stays 0 after this, and the next real signal still counts as the first.
void raise_cancel_for_testing() {
  g_cancel_requested.store(true);
}

void reset_cancel_for_testing() {
  g_cancel_requested.store(false);
  g_signals_seen.store(0);
  g_first_signal.store(0);
}

}  // namespace bridlewick
