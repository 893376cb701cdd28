/*
 * Appends the error number only for the system and generic categories; a number from another
 * category is not an operating-system code.
 */
#include "utils/io_error.h"

namespace pelio {

std::string io_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
  }
  return error.message();
}

std::string io_error_text(int os_error) { return io_error_text(std::error_code(os_error, std::system_category())); }

}  // namespace pelio
