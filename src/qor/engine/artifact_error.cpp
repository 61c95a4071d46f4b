/*
 * Expands one list of error entries twice, first into the factories of ArtifactError and then into
 * the cases of the switch that builds its message, so both stay in step.
 */
#include <fmt/format.h>

#include "qor/engine/artifact.hpp"
#include "qor/error_table.hpp"

namespace qor::engine {
namespace {

const char* out_of_memory_reason(bool allocator_failed) {
  return allocator_failed
             ? "memory allocation failed because the memory allocator returned an error"
             : "memory allocation failed because the computed capacity exceeded the "
               "collection's maximum";
}

}  // namespace

#define QOR_ARTIFACT_ERROR(...) QOR_ERROR_FACTORY(ArtifactError, __VA_ARGS__)
#include "qor/engine/artifact_errors.def"

std::string ArtifactError::display() const {
  switch (const ArtifactError& e = *this; e.kind) {
#define QOR_ARTIFACT_ERROR(...) QOR_ERROR_MESSAGE(__VA_ARGS__)
#include "qor/engine/artifact_errors.def"
  }
  // Reached only if the kind matches none of the expanded cases.
  return {};
}

}  // namespace qor::engine
