#pragma once
// The operator bodies of the non-numeric kinds: concatenation and repetition of str, bytes,
// list, tuple, named tuple and deque; the set algebra of set, frozenset and the dict views;
// dict union and the multiset arithmetic of Counter; the date and time arithmetic; and the
// in-place forms that mutate a mutable left operand (list, deque, set, dict, Counter).
//
// A body answers `std::nullopt` (through `BodyResult`) when it does not accept the operand pair.
// The bodies of sequences and dates run no program code; the set, dict and Counter bodies may
// (`__hash__`, `__eq__`, iteration), so they re-read every container at each step and keep no
// pointer into a payload across a hook call.

#include <expected>
#include <functional>
#include <vector>

#include "qor/interpreter/operators/numeric.hpp"
#include "qor/interpreter/types/context.hpp"

namespace qor::interp {

// What the container operators need of the running program, beyond the container hooks.
struct OperatorContext {
  ContainerContext cx;
  // list(x): every item of an iterable as new references; TypeError "'T' object is not
  // iterable" for anything else.
  std::function<std::expected<std::vector<Value>, RunError>(const Value&)> collect;
  // a < b (code 2) or a > b (code 4) with the unorderable-types TypeError.
  std::function<std::expected<bool, RunError>(int code, const Value&, const Value&)> order;
  // container[key] (a new reference).
  std::function<OpResult(const Value&, const Value&)> getitem;
};

// + and * on str, bytes, list, tuple, named tuple and deque (either operand order for *).
BodyResult sequence_binary(Heap& heap, const Interns& interns, BinaryOp op, const Value& left,
                           const Value& right);
// + - * on date, datetime and timedelta.
BodyResult temporal_binary(Heap& heap, BinaryOp op, const Value& left, const Value& right);
// - & | ^ on set, frozenset and the keys and items views; dict | dict; Counter + - & |.
BodyResult collection_binary(OperatorContext& ocx, BinaryOp op, const Value& left,
                             const Value& right);
// Whether `collection_binary` has a body for either operand (sets, views, dicts).
bool is_collection_operand(const Heap& heap, const Value& v);

// Every body of a binary operator: numbers, sequences, dates, collections; the TypeError of
// the operator (naming "+=" for an in-place +) when none accepts the pair.
OpResult binary_operator(OperatorContext& ocx, BinaryOp op, const Value& left, const Value& right,
                         bool inplace);

// The in-place forms that mutate the left operand: list += any iterable and *= a count, deque
// += any iterable, set |= &= -= ^= another set or frozenset, dict |= a mapping or pairs,
// Counter += -= &= |=. True when the left operand was mutated (it stays the result); false
// when the plain operator is to run instead.
std::expected<bool, RunError> inplace_mutate(OperatorContext& ocx, BinaryOp op, const Value& left,
                                             const Value& right);

// Unary - and + of Counters and timedeltas; `unary_op` for numbers; the unary TypeError
// otherwise.
OpResult unary_operator(OperatorContext& ocx, UnaryOp op, const Value& operand);

// A timedelta of `micros` microseconds; OverflowError "days={}; must have magnitude <=
// 999999999" beyond the range.
OpResult timedelta_from_micros(Heap& heap, __int128 micros);
// The proleptic Gregorian date `days` days after 1970-01-01 (the caller keeps it in years 1..9999).
CivilDate civil_from_days(int64_t days);
// The total microseconds of a timedelta payload.
__int128 timedelta_total_micros(const TimeDeltaData& t);

}  // namespace qor::interp
