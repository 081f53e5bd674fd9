#pragma once

#include <memory>
#include <string>

#include "app/event/output_writer.hpp"

namespace tessaloom::testing_support {

// Collects what is written into a string the test keeps a handle on.
class StringWriter final : public OutputWriter {
 public:
  explicit StringWriter(std::shared_ptr<std::string> sink) : sink_(std::move(sink)) {}
  std::expected<std::size_t, std::string> write(std::string_view bytes) override {
    if (fail_next_) {
      fail_next_ = false;
      return std::unexpected(std::string("Broken pipe (os error 32)"));
    }
    sink_->append(bytes);
    return bytes.size();
  }
  std::expected<void, std::string> flush() override {
    ++flushes;
    return {};
  }
  void fail_once() { fail_next_ = true; }
  int flushes = 0;

 private:
  std::shared_ptr<std::string> sink_;
  bool fail_next_ = false;
};

// Refuses every write and flush, as standard output does once its reader has gone.
class BrokenWriter final : public OutputWriter {
 public:
  std::expected<std::size_t, std::string> write(std::string_view) override {
    return std::unexpected(std::string("Broken pipe (os error 32)"));
  }
  std::expected<void, std::string> flush() override {
    return std::unexpected(std::string("Broken pipe (os error 32)"));
  }
};

}  // namespace tessaloom::testing_support
