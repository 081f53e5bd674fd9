#pragma once

// The children this process waits for itself, and the reaping of every other child it adopts.
// A pid namespace's first process (a container's main program) becomes the parent of every
// process in the namespace whose parent ends first, and so does a child subreaper of its
// descendants: what a tool double-forks and leaves is one. Nobody else ever reaps those, so each
// that ends stays in the process table as a zombie until this process does; a long run fills the
// table. This process's own children are never reaped here: their owners wait for them, and a
// child reaped behind its owner's back is one whose status is lost and whose id may name a
// stranger by the time the owner signals it.

#include <sys/types.h>

#include <cstddef>

namespace base {

// Told by every start of a child this process will wait for itself (ChildProcess does it): just
// before the fork, then with the child's id once the fork returned (-1 when it failed). While a
// start is between the two, nothing is reaped: its child may already have ended.
void child_start_beginning();
void child_start_done(pid_t pid);

// Told once this process has reaped a child it started (its owner waited for it).
void child_reaped(pid_t pid);

// Where a child of this process came from, as far as it can tell: a start of its own that told
// the child's id and has not reaped it yet (`started`), or none (`adopted`: an orphan it took on as
// a pid namespace's first process or a subreaper); `unknown` while a start is between its fork and
// telling the id, which may be this child's.
enum class ChildOrigin { started, adopted, unknown };
ChildOrigin child_origin(pid_t pid);

// Reaps, without waiting, every child of this process that has ended and that it did not start
// for an owner that waits for it: the orphans it adopted. Gives how many were reaped.
std::size_t reap_adopted_orphans();

// When this process is a pid namespace's first process or a child subreaper, starts (once) the
// thread that reaps what it adopts, a few times a second, for as long as the process runs; does
// nothing otherwise.
void reap_adopted_orphans_while_running();

}  // namespace base
