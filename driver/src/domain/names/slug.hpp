#pragma once

#include <string>
#include <string_view>

namespace bridlewick {

// A file-name-safe slug of any name: ASCII letters and digits kept and lower-cased, every run
// of other characters between two kept ones one "-", nothing at either end; "session" when
// nothing is kept. No length limit, so distinct long names never collide by truncation.
std::string slugify(std::string_view name);

// The directory name of a project (its canonical path as text) in the history and session
// stores: ASCII letters (case kept), digits, "_" and "." kept, runs of anything else one "-";
// "project" when nothing is kept.
std::string project_slug(std::string_view path_text);

}  // namespace bridlewick
