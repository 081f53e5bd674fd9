#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// The secret values whose occurrences are redacted from what a run publishes: distinct texts of
// at least 8 bytes, in the order they were found. Built once, then only read (from any thread).
class SecretValues {
 public:
  static constexpr std::size_t kMinBytes = 8;

  SecretValues() = default;
  // Keeps each value of at least 8 bytes that is not already held, in the given order.
  explicit SecretValues(const std::vector<std::string>& values);

  const std::vector<std::string>& values() const { return values_; }
  bool empty() const { return values_.empty(); }

  // Whether any secret occurs in `text`: one pass over the text that looks each position's first
  // two bytes up in a bit table of the secrets' first two bytes, and only on a hit compares the
  // 8-byte window with the secrets' sorted heads; texts without secrets cost little however many
  // secrets there are.
  bool occurs_in(std::string_view text) const;

 private:
  struct Head {
    std::uint64_t bytes;
    std::size_t index;
  };

  std::vector<std::string> values_;
  std::vector<Head> heads_;          // sorted by `bytes`
  std::vector<std::uint64_t> seen_;  // a bit per pair of first two bytes
};

// The secret values of the environment `env` (a null-terminated array of "NAME=value" entries):
// the value of every variable whose name, upper-cased, holds TOKEN, SECRET, PASSWORD, PASSWD,
// CREDENTIAL, APIKEY, API_KEY or PRIVATE_KEY. Entries whose name or value is not UTF-8 are passed
// over.
SecretValues collect_secrets_from(const char* const* env);

// The secret values of the process environment at this moment.
SecretValues collect_env_secrets();

}  // namespace quillmere
