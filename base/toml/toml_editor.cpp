// Editing a TOML document in place: values set or removed by key path while every other byte,
// comments and layout included, stays as it was.
#include "base/toml/toml_editor.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/toml/toml_render.hpp"

namespace base {
namespace {

bool has_prefix(const TomlKeyPath& path, const TomlKeyPath& prefix) {
  // A path counts as its own prefix, and an empty prefix matches every path. The size test must
  // come first to keep std::equal within `path`.
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

TomlKeyPath slice(const TomlKeyPath& path, std::size_t from, std::size_t to) {
  // Takes the keys in [from, to), so equal bounds give an empty path; both must lie within the
  // path.
  return TomlKeyPath(path.begin() + static_cast<std::ptrdiff_t>(from),
                     path.begin() + static_cast<std::ptrdiff_t>(to));
}

// The text after which a new line may follow: a newline is added when the text lacks one.
std::string line_after(std::string_view text, std::size_t at, std::string line) {
  // Matters when the last line of the file has no line feed: adding after "a = 1" yields "\nb =
  // 2\n", which keeps the two statements apart.
  if (at > 0 && text[at - 1] != '\n') return "\n" + line;
  return line;
}

}  // namespace

std::expected<TomlEditor, TomlError> TomlEditor::parse(std::string text) {
  auto document = parse_toml(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return TomlEditor(std::move(text), std::move(*document));
}

std::expected<void, std::string> TomlEditor::apply(std::vector<Edit> edits) {
  // Every offset refers to the old text, so edits are applied from left to right in a single pass.
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::string next;
  std::size_t at = 0;
  for (const Edit& edit : edits) {
    // An edit nested in an earlier one adds no text of its own range: after [0,30), the edit
    // [10,20) starts at 30 and leaves `at` there. remove() relies on this, since a header's range
    // covers its keys, which have edits too.
    std::size_t begin = std::max(edit.begin, at);
    next.append(text_, at, begin - at);
    next += edit.replacement;
    at = std::max(at, edit.end);
  }
  next.append(text_, at, std::string::npos);
  // The result is parsed before any member changes, so an edit that breaks the syntax leaves the
  // editor as it was.
  auto document = parse_toml(next);
  if (!document) {
    return std::unexpected(fmt::format("the edited document would not read back: {}",
                                       render_toml_error(document.error(), next)));
  }
  // Spans and line offsets in document_ index text_, so the two are replaced together. Pointers
  // and references into the previous document must not be used after this.
  text_ = std::move(next);
  document_ = std::move(*document);
  return {};
}

std::expected<void, std::string> TomlEditor::set(const TomlKeyPath& path, const TomlValue& value) {
  if (path.empty()) return std::unexpected(std::string("cannot replace the whole document"));
  const TomlValue* existing = find(path);
  if (!existing) return insert(path, value);
  // Tells whether the value occupies one stretch of text. Standard tables, arrays of tables and
  // dotted tables inside an inline table may be spread over several statements or members, so they
  // cannot be overwritten through a single span.
  bool whole_value = existing->kind != TomlKind::table &&
                     existing->kind != TomlKind::array_of_tables &&
                     !(existing->kind == TomlKind::inline_table &&
                       existing->as_table()->origin == TomlTableOrigin::dotted);
  if (whole_value) {
    return apply({Edit{existing->span.begin, existing->span.end, render_toml_value(value)}});
  }
  // The old table goes first, as its keys would clash with the new value. insert() then looks the
  // path up afresh, because removal may also have taken away a parent that existed only through
  // the removed headers.
  auto removed = remove(path);
  if (!removed) return std::unexpected(removed.error());
  return insert(path, value);
}

std::expected<void, std::string> TomlEditor::insert(const TomlKeyPath& path,
                                                    const TomlValue& value) {
  // The deepest table that already exists on the way to the new key.
  const TomlValue* anchor = &root();
  std::size_t depth = 0;
  // Stops before the last key, which names the value itself. If depth ends at path.size() - 1, the
  // anchor is the direct parent; a smaller depth means that tables in between are missing.
  while (depth + 1 < path.size()) {
    const TomlValue* next = anchor->find(path[depth]);
    if (!next) break;
    if (!next->is_table()) {
      return std::unexpected(fmt::format(
          "cannot set `{}`: `{}` is {}, not a table", format_toml_key_path(path),
          format_toml_key_path(slice(path, 0, depth + 1)), toml_type_with_article(*next)));
    }
    anchor = next;
    ++depth;
  }
  std::string rendered = render_toml_value(value);

  if (anchor->kind == TomlKind::inline_table) {
    // Find the table written as { ... } that holds the anchor and add a dotted member to it.
    const TomlValue* written = &root();
    const TomlValue* node = &root();
    // The last match wins, giving the innermost table with braces of its own. An anchor built from
    // dotted keys has none, so its new member must go into the enclosing braces.
    for (std::size_t i = 0; i < depth; ++i) {
      node = node->find(path[i]);
      if (node->kind == TomlKind::inline_table &&
          node->as_table()->origin == TomlTableOrigin::inline_) {
        written = node;
      }
    }
    const TomlTable& table = *written->as_table();
    // The key is written relative to the braces: for `server = { ... }` and path server.tls.port
    // the member is `tls.port = ...`, which also creates a missing tls.
    std::string member = fmt::format(
        "{} = {}", format_toml_key_path(slice(path, written->path.size(), path.size())), rendered);
    // With no member to follow, a comma would be invalid, so the whole table text is replaced.
    if (table.members.empty()) {
      return apply({Edit{written->span.begin, written->span.end, "{ " + member + " }"}});
    }
    std::size_t at = table.members.back().span.end;
    return apply({Edit{at, at, ", " + member}});
  }

  TomlKeyPath parent = slice(path, 0, path.size() - 1);
  std::string line = fmt::format("{} = {}\n", render_toml_key(path.back()), rendered);
  // One header is enough for several missing levels: with only `a` present, a.b.c.d becomes
  // `[a.b.c]` with `d` below it.
  if (depth + 1 < path.size()) return append_section(parent, line);

  const TomlTableOrigin origin = anchor->as_table()->origin;
  const auto& statements = document_.statements;
  if (origin == TomlTableOrigin::root || origin == TomlTableOrigin::header) {
    // kRootSection also serves as the "not found" mark while a header is being looked up.
    std::size_t section = TomlStatement::kRootSection;
    if (origin == TomlTableOrigin::header) {
      for (std::size_t i = 0; i < statements.size(); ++i) {
        if (statements[i].kind == TomlStatement::Kind::table_header &&
            statements[i].path == parent) {
          section = i;
        }
      }
      if (section == TomlStatement::kRootSection) {
        return std::unexpected(
            fmt::format("cannot find the header of table `{}`", format_toml_key_path(parent)));
      }
    }
    std::size_t at = std::string::npos;
    for (const TomlStatement& s : statements) {
      // Keeps the end of the section's last key line, so the new key joins the others and comments
      // or blank lines after them stay below it.
      if (s.kind == TomlStatement::Kind::key_value && s.section == section) at = s.line_end;
    }
    if (at == std::string::npos) {
      if (section != TomlStatement::kRootSection) {
        at = statements[section].line_end;
      } else {
        // A root key placed after a header would belong to that header's table, so it goes in
        // front of the first one: "[a]\n" becomes "x = 1\n\n[a]\n".
        auto first_header = std::find_if(statements.begin(), statements.end(), [](const auto& s) {
          return s.kind != TomlStatement::Kind::key_value;
        });
        if (first_header != statements.end()) {
          std::size_t header_at = first_header->line_begin;
          return apply({Edit{header_at, header_at, line + "\n"}});
        }
        // There are no statements at all, only blank text or comments, so the key goes at the end.
        at = text_.size();
      }
    }
    return apply({Edit{at, at, line_after(text_, at, line)}});
  }

  if (origin == TomlTableOrigin::dotted) {
    // Add one more dotted key next to the last one that builds this table.
    const TomlStatement* last = nullptr;
    for (const TomlStatement& s : statements) {
      // The longer path is required so that only keys inside the table match, not a statement for
      // the table itself.
      if (s.kind == TomlStatement::Kind::key_value && s.path.size() > parent.size() &&
          has_prefix(s.path, parent)) {
        last = &s;
      }
    }
    if (last) {
      // Keys are written relative to their section. Under `[s]`, the line `a.b = 1` has base 1, so
      // adding s.a.c writes `a.c = ...` and not `s.a.c = ...`.
      std::size_t base =
          last->section == TomlStatement::kRootSection ? 0 : statements[last->section].path.size();
      std::string dotted =
          fmt::format("{} = {}\n", format_toml_key_path(slice(path, base, path.size())), rendered);
      return apply(
          {Edit{last->line_end, last->line_end, line_after(text_, last->line_end, dotted)}});
    }
  }
  // A table that only exists as the prefix of other headers gets a header of its own.
  return append_section(parent, line);
}

std::expected<void, std::string> TomlEditor::append_section(const TomlKeyPath& header,
                                                            std::string body) {
  std::string section;
  // Sets the section off with one blank line: a text ending in a line feed needs one more, any
  // other needs two, and an empty text none.
  if (!text_.empty()) section = text_.back() == '\n' ? "\n" : "\n\n";
  section += fmt::format("[{}]\n{}", format_toml_key_path(header), body);
  std::size_t at = text_.size();
  return apply({Edit{at, at, std::move(section)}});
}

std::expected<bool, std::string> TomlEditor::remove(const TomlKeyPath& path) {
  if (path.empty()) return std::unexpected(std::string("cannot remove the whole document"));
  if (!find(path)) return false;
  // A key inside an inline table is one member of that table's text.
  const TomlValue* node = &root();
  // The lookup above succeeded, so each step exists here. The last key is left out: an inline
  // table that is itself the target is removed with its whole statement.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    node = node->find(path[i]);
    if (node->kind == TomlKind::inline_table) return remove_inline_member(path);
  }

  const auto& statements = document_.statements;
  std::vector<Edit> edits;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const TomlStatement& s = statements[i];
    // Catches the key itself, dotted keys below it, and the headers of the table and its
    // sub-tables, wherever they stand in the document.
    if (!has_prefix(s.path, path)) continue;
    std::size_t end = s.line_end;
    if (s.kind != TomlStatement::Kind::key_value) {
      // Stretches the header's range to its last key, which also takes the comments and blank
      // lines in between; those after the last key remain.
      for (const TomlStatement& member : statements) {
        if (member.kind == TomlStatement::Kind::key_value && member.section == i) {
          end = std::max(end, member.line_end);
        }
      }
    }
    edits.push_back(Edit{s.line_begin, end, ""});
  }
  auto applied = apply(std::move(edits));
  if (!applied) return std::unexpected(applied.error());
  return true;
}

std::expected<bool, std::string> TomlEditor::remove_inline_member(const TomlKeyPath& path) {
  // Members go one at a time: a dotted table inside an inline table may span several members.
  bool removed = false;
  // Each pass looks everything up again because apply() replaces the document and its pointers. A
  // pass that goes on removes one member, so the loop ends once none matches.
  while (true) {
    const TomlValue* written = nullptr;
    const TomlValue* node = &root();
    for (std::size_t i = 0; i + 1 < path.size() && node; ++i) {
      node = node->find(path[i]);
      if (node && node->kind == TomlKind::inline_table &&
          node->as_table()->origin == TomlTableOrigin::inline_) {
        written = node;
      }
    }
    if (!written) return removed;
    const auto& members = written->as_table()->members;
    TomlKeyPath relative = slice(path, written->path.size(), path.size());
    auto match = std::find_if(members.begin(), members.end(), [&](const TomlInlineMember& m) {
      // Matches the member and dotted ones below it: removing `a` from `{ a.x = 1, b = 2, a.y = 3
      // }` takes two passes and leaves `{ b = 2 }`.
      return has_prefix(m.keys, relative);
    });
    if (match == members.end()) return removed;
    auto i = static_cast<std::size_t>(match - members.begin());
    // Used as it stands for a sole member; otherwise one comma has to go with the member.
    Edit edit{written->span.begin, written->span.end, "{}"};
    if (members.size() > 1 && i + 1 < members.size()) {
      // Cuts up to the start of the next member, taking the comma behind: `{ a = 1, b = 2 }`
      // without `a` is `{ b = 2 }`.
      edit = Edit{members[i].span.begin, members[i + 1].span.begin, ""};
    } else if (members.size() > 1) {
      // The last member has no comma behind it, so the one in front goes: without `b` the same
      // table is `{ a = 1 }`.
      edit = Edit{members[i - 1].span.end, members[i].span.end, ""};
    }
    auto applied = apply({std::move(edit)});
    if (!applied) return std::unexpected(applied.error());
    removed = true;
  }
}

std::expected<void, std::string> TomlEditor::ensure_table(const TomlKeyPath& path) {
  if (path.empty()) return {};
  const TomlValue* node = &root();
  for (std::size_t i = 0; i < path.size(); ++i) {
    const TomlValue* next = node->find(path[i]);
    if (!next) {
      // A [header] cannot extend an inline table, so the request is refused before any text is
      // changed.
      if (node->kind != TomlKind::table) {
        return std::unexpected(fmt::format("cannot add table `{}` inside inline table `{}`",
                                           format_toml_key_path(path),
                                           format_toml_key_path(slice(path, 0, i))));
      }
      // A single header also covers missing ancestors, which then exist implicitly.
      return append_section(path, "");
    }
    if (!next->is_table()) {
      return std::unexpected(
          fmt::format("cannot make table `{}`: `{}` is {}, not a table", format_toml_key_path(path),
                      format_toml_key_path(slice(path, 0, i + 1)), toml_type_with_article(*next)));
    }
    node = next;
  }
  // Every step was found to be a table, inline ones included, so the text is left untouched.
  return {};
}

}  // namespace base
