/*
 * Drops a parked OS result, giving back the file reference it may own.
 */
#include "qor/interpreter/vm/pending_os_result.hpp"

#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {

void PendingOsResult::clear(Heap& heap) {
  PendingOsResult p = take();
  if (p.holds_file()) heap.release(Value::ref(p.file_id));
}

}  // namespace qor::interp
