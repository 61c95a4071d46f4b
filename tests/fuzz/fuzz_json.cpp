// Fuzz target: json.loads. Byte 0 picks the argument's type (odd: bytes, even: str, which must be
// UTF-8 as every str is), the rest is the document. A refusal is the json module's own
// exception, never an internal failure; a parsed value, once released with the run's string
// cache, leaves no heap entry behind.

#include <memory>

#include "fuzz_target.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/modules/json/json.hpp"
#include "qor/interpreter/modules/json/load.hpp"

QOR_FUZZ_TARGET(json) {
  using namespace qor::interp;
  if (size == 0) return 0;
  JsonSource source = data[0] & 1 ? JsonSource::Bytes : JsonSource::Str;
  std::string_view doc = qor::fuzz::as_text({data + 1, size - 1});
  if (source == JsonSource::Str && !qor::fuzz::valid_utf8(doc)) return 0;

  ResourceLimits limits;
  limits.max_memory = std::size_t{64} << 20;
  Heap heap(limits);
  Interns interns;
  std::size_t live_before = heap.issued() - heap.free_count();
  std::unique_ptr<JsonStringCache> cache;
  {
    GmpAccountScope gmp = heap.bind_gmp();
    auto value = json_parse_document(doc, source, cache, heap, interns);
    if (value) {
      heap.release(*value);
    } else {
      const RunError& e = value.error();
      if (e.kind() == RunError::Kind::Internal) qor::fuzz::fuzz_fail("internal", e.message());
      switch (e.exc_type()) {
        case ExcType::JsonDecodeError:
        case ExcType::ValueError:
        case ExcType::RecursionError:
        case ExcType::MemoryError:
          break;
        default:
          qor::fuzz::fuzz_fail("unexpected exception", e.message());
      }
    }
  }
  json_release_string_cache(heap, cache);
  heap.release_parked_exceptions();
  if (heap.issued() - heap.free_count() != live_before) {
    qor::fuzz::fuzz_fail("heap entries left behind by json.loads");
  }
  return 0;
}
