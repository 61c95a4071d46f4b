#pragma once
// The few operations on a dict record that the object model itself needs: finding a key by its
// text (attribute and name lookups in namespaces) and appending a new entry. The full dict
// protocol (keys of any type, program-defined equality, removal) is the containers' and builds
// on the same layout.

#include <expected>
#include <optional>
#include <string_view>

#include "qor/interpreter/heap/heap_data.hpp"

namespace qor::interp {

class Heap;
class Interns;

// The text of a str value (interned or heap Str); nothing for any other value.
std::optional<std::string_view> str_text(const Value& v, const Heap& heap, const Interns& interns);

// The position of the entry whose key is a str equal to `text`; `hash` is the str hash of
// `text`.
std::optional<std::size_t> dict_find_str(const DictRecord& d, std::string_view text,
                                         StoredHash hash, const Heap& heap, const Interns& interns);

// Appends an entry whose key the dict does not hold yet (the counts of key and value pass to
// the dict) and indexes it.
void dict_append(DictRecord& d, Value key, Value value, StoredHash hash);

// Stores name -> value in the namespace that `ns_of` selects in the entry `owner` (a class, an
// instance or a host object): a value it replaces is released, a new name is appended under its
// interned id when it has one and the entry is charged again. The value is taken on every path.
std::expected<void, RunError> namespace_store(Heap& heap, const Interns& interns, HeapId owner,
                                              DictRecord& (*ns_of)(Heap&, HeapId),
                                              std::string_view name, Value value);

// The number of live entries.
inline std::size_t dict_len(const DictRecord& d) { return d.live; }

}  // namespace qor::interp
