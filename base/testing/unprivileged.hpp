#pragma once

// Permissions as a user who is not root meets them, for tests: the suites run as root, whom a
// directory's mode denies nothing.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace base::testing {

// The user `run_unprivileged` runs as: this process's own when it is not root, else the
// unprivileged user and group 65534.
uid_t unprivileged_uid();
gid_t unprivileged_gid();

// Gives the path and everything below it (a link as a link) to that user; nothing when this
// process is not root. Fails the running test when a step fails.
void give_to_unprivileged(const std::filesystem::path& path);

// Runs `body` as that user and gives what it returned. When this process is not root, here;
// else in a child that first drops to the user (its groups, group and user) and hands the text
// back through a pipe. The child runs `body` alone and ends without unwinding, so `body` must not
// use the test's assertions, and reaches files through descriptors opened before the call (a
// test's temporary directory is root's alone). The error says why the child could not become the
// user, for the test to skip with; a child that failed otherwise fails the running test.
std::expected<std::string, std::string> run_unprivileged(const std::function<std::string()>& body);

}  // namespace base::testing
