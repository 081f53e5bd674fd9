/*
 * Sets each listed signal to SIG_IGN for the whole process, with no flags.
 */
#include "base/proc/write_signals.hpp"

namespace base {

void ignore_write_signals() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  for (const int sig : kWriteSignals) ::sigaction(sig, &action, nullptr);
}

}  // namespace base
