#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tessaloom {

// Where a run's lines go after `events.jsonl`: standard output, or the text renderer. Failures
// come back as the system's error text.
class OutputWriter {
 public:
  virtual ~OutputWriter() = default;

  // Takes some or all of `bytes`; gives how many were taken.
  virtual std::expected<std::size_t, std::string> write(std::string_view bytes) = 0;
  virtual std::expected<void, std::string> flush() = 0;

  // Writes every byte, calling `write` until all are taken.
  std::expected<void, std::string> write_all(std::string_view bytes);
};

// Writes straight to a descriptor it does not own (standard output), with nothing buffered.
class FdOutputWriter final : public OutputWriter {
 public:
  explicit FdOutputWriter(int fd) : fd_(fd) {}

  std::expected<std::size_t, std::string> write(std::string_view bytes) override;
  std::expected<void, std::string> flush() override { return {}; }

 private:
  int fd_;
};

}  // namespace tessaloom
