#pragma once

#include <memory>
#include <string>

#include "app/event/output_writer.hpp"

namespace tessaloom::testing {

// An output writer that keeps what it is given; shared so the test can read it after the run.
class MemoryWriter final : public OutputWriter {
 public:
  explicit MemoryWriter(std::shared_ptr<std::string> sink) : sink_(std::move(sink)) {}
  std::expected<std::size_t, std::string> write(std::string_view bytes) override {
    sink_->append(bytes);
    return bytes.size();
  }
  std::expected<void, std::string> flush() override { return {}; }

 private:
  std::shared_ptr<std::string> sink_;
};

}  // namespace tessaloom::testing
