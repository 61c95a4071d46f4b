#include <fmt/format.h>

#include "qor/engine/artifact.hpp"

namespace qor::engine {

ArtifactError ArtifactError::limit_exceeded(std::string field, std::uint64_t actual,
                                            std::uint64_t maximum) {
  ArtifactError e;
  e.kind = Kind::LimitExceeded;
  e.field = std::move(field);
  e.value = actual;
  e.maximum = maximum;
  return e;
}

ArtifactError ArtifactError::out_of_memory(std::uint64_t bytes, std::string field,
                                           bool allocator_failed) {
  ArtifactError e;
  e.kind = Kind::OutOfMemory;
  e.value = bytes;
  e.field = std::move(field);
  e.reason = allocator_failed
                 ? "memory allocation failed because the memory allocator returned an error"
                 : "memory allocation failed because the computed capacity exceeded the "
                   "collection's maximum";
  return e;
}

ArtifactError ArtifactError::corrupt(std::uint64_t offset, std::string reason) {
  ArtifactError e;
  e.kind = Kind::Corrupt;
  e.value = offset;
  e.reason = std::move(reason);
  return e;
}

ArtifactError ArtifactError::result_value(std::string operation, std::string message) {
  ArtifactError e;
  e.kind = Kind::ResultValue;
  e.operation = std::move(operation);
  e.reason = std::move(message);
  return e;
}

ArtifactError ArtifactError::unsupported(std::string reason) {
  ArtifactError e;
  e.kind = Kind::Unsupported;
  e.reason = std::move(reason);
  return e;
}

ArtifactError ArtifactError::binding_mismatch() {
  ArtifactError e;
  e.kind = Kind::BindingMismatch;
  return e;
}

std::string ArtifactError::display() const {
  switch (kind) {
    case Kind::LimitExceeded:
      return fmt::format("pending artifact {} is {}; maximum is {}", field, value, maximum);
    case Kind::OutOfMemory:
      return fmt::format("cannot allocate {} bytes for pending artifact {}: {}", value, field,
                         reason);
    case Kind::Corrupt:
      return fmt::format("pending artifact is corrupt at byte {}: {}", value, reason);
    case Kind::ResultValue:
      return fmt::format("cannot {} pending result value: {}", operation, reason);
    case Kind::Unsupported:
      return fmt::format("pending artifact contains an unsupported value: {}", reason);
    case Kind::BindingMismatch:
      return "pending artifact diff or dependencies do not match its transaction binding";
  }
  return {};
}

}  // namespace qor::engine
