#include "qor/store/store_error.hpp"

#include <fmt/format.h>

#include "qor/error_table.hpp"
#include "qor/hostfs/hostfs.hpp"

namespace qor::store {
namespace {

// The store's I/O errors keep only the error's kind, which would not say which of its files has a
// planted second link: the check's text, naming the file, joins the context.
std::string io_context(std::string context, const hostfs::IoError& error) {
  if (hostfs::is_multiply_linked(error)) return fmt::format("{} ({})", context, error.message);
  return context;
}

}  // namespace

#define QOR_STORE_ERROR(...) QOR_ERROR_FACTORY(StoreError, __VA_ARGS__)
#include "qor/store/store_errors.def"

std::string StoreError::message() const {
  switch (const StoreError& e = *this; e.kind) {
#define QOR_STORE_ERROR(...) QOR_ERROR_MESSAGE(__VA_ARGS__)
#include "qor/store/store_errors.def"
  }
  return {};
}

}  // namespace qor::store
