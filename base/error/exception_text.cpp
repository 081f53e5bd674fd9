// Reading a caught failure's message.
#include "base/error/exception_text.hpp"

#include <system_error>

namespace base {

std::string exception_text(const std::exception_ptr& failure, std::string_view otherwise,
                           bool system_cause) {
  if (!failure) return std::string(otherwise);
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    if (system_cause) return error.code().message();
    return error.what();
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    // Anything else says nothing a reader could use; the caller's own word stands for it.
  }
  return std::string(otherwise);
}

}  // namespace base
