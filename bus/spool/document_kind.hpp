#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillmere {

// The kind of a document a spool takes: "<namespace>.<name>@<version>", for example
// agent.note@1. The namespace is ASCII letters, digits, `-` and `_`; the name is one or more
// such parts joined by single full stops; the version is positive.
struct DocumentKind {
  std::string namespace_;
  std::string name;
  std::uint32_t version = 1;

  bool operator==(const DocumentKind&) const = default;
};

// The text form "{namespace}.{name}@{version}".
std::string document_kind_text(const DocumentKind& kind);

// Reads the text form; a text that is not one gives the reason, for example "it names no
// version" or "its name is empty".
std::expected<DocumentKind, std::string> parse_document_kind(std::string_view text);

}  // namespace quillmere
