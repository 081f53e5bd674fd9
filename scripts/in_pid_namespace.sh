#!/usr/bin/env bash
# Runs a program where a container's programs run, for the tests of what a turn owns and how it
# stops: `pid1` runs it as the first process of a pid namespace of its own (a container's main
# program: every orphan of the namespace becomes its child), `session0` as a later process of one.
# Either way it leads a process group of its own in a session whose leader is outside the
# namespace, so that the session reads 0, as CI's processes and a container's started without a
# session of their own do. Where the machine allows no pid namespace (it takes root, or a container that denies it),
# one line says why and the exit status is 77, which ctest counts as a skip.
set -u
mode=${1:?usage: in_pid_namespace.sh pid1|session0 PROGRAM [ARGS...]}
shift
if ! command -v unshare >/dev/null 2>&1; then
  echo "skipped: no unshare on this machine, so no pid namespace to run in"
  exit 77
fi
if ! why=$(unshare --pid --fork --mount-proc true 2>&1); then
  echo "skipped: this machine gives no pid namespace here (unshare --pid: ${why:-refused})"
  exit 77
fi
# perl (essential on Debian) makes the group: the shell cannot without a terminal.
lead_group='setpgrp(0, 0) or die "setpgrp: $!"; exec { $ARGV[0] } @ARGV or die "exec: $!"'
case $mode in
  # Leading its own group, as a container's main program does (its group is never 0).
  pid1) exec unshare --pid --fork --mount-proc --kill-child -- perl -e "$lead_group" "$@" ;;
  session0)
    exec unshare --pid --fork --mount-proc --kill-child -- \
      sh -c 'perl -e "$0" "$@"; exit $?' "$lead_group" "$@" ;;
  *) echo "in_pid_namespace.sh: unknown mode $mode" >&2; exit 2 ;;
esac
