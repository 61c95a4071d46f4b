#include "qor/interpreter/operators/long_division.hpp"

#include <algorithm>

#include "qor/interpreter/heap/resource.hpp"
#include "qor/interpreter/operators/numeric.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// Quotient bits of one piece at least: a piece over a small divisor takes about a millisecond.
constexpr std::size_t kPieceBits = std::size_t{1} << 20;
// At most this many pieces (each costs a pass over the quotient built so far).
constexpr std::size_t kMaxPieces = 64;
// Quotient limbs times divisor limbs below which one library call takes a few milliseconds.
constexpr double kDirectCost = double{1 << 24};

template <class T>
std::expected<T, RunError> lifted(std::expected<T, BigIntError> r) {
  if (!r) return std::unexpected(bigint_error(r.error()));
  return std::move(*r);
}

}  // namespace

std::expected<std::optional<FloorDivMod>, RunError> floor_divmod_stepped(
    const ResourceTracker& tracker, const BigInt& a, const BigInt& b) {
  const std::size_t na = a.bit_length(), nb = b.bit_length();
  if (na <= nb) return std::nullopt;
  const std::size_t qbits = na - nb + 1;
  if (static_cast<double>(qbits / 64 + 1) * static_cast<double>(nb / 64 + 1) < kDirectCost ||
      qbits < 2 * kPieceBits)
    return std::nullopt;
  // Pieces of whole limbs, at least as wide as the divisor so that each quotient piece fits.
  std::size_t piece = std::max({nb, kPieceBits, qbits / kMaxPieces + 1});
  piece = (piece + 63) / 64 * 64;

  // On magnitudes: A = Q·B + R by long division in base 2**piece, from the top piece down.
  const BigInt A = QOR_TRY(lifted(a.abs()));
  const BigInt B = QOR_TRY(lifted(b.abs()));
  const BigInt one(1);
  const BigInt mask = QOR_TRY(lifted(QOR_TRY(lifted(one.shift_left(piece))).sub(one)));
  BigInt q, r;
  for (std::size_t lo = (na - 1) / piece * piece;; lo -= piece) {
    if (auto t = tracker.check_time(); !t) return std::unexpected(t.error().to_run_error());
    BigInt part = QOR_TRY(lifted(QOR_TRY(lifted(A.shift_right(lo))).bit_and(mask)));
    BigInt top = QOR_TRY(lifted(QOR_TRY(lifted(r.shift_left(piece))).add(part)));
    BigInt digit = QOR_TRY(lifted(top.floor_div(B)));
    r = QOR_TRY(lifted(top.sub(QOR_TRY(lifted(digit.mul(B))))));
    q = QOR_TRY(lifted(QOR_TRY(lifted(q.shift_left(piece))).add(digit)));
    if (lo == 0) break;
  }
  // Floor rounding: with opposite signs and a remainder, the quotient goes one further down and
  // the remainder takes the divisor's sign.
  const bool opposite = (a.sign() < 0) != (b.sign() < 0);
  if (opposite && r.sign() != 0) {
    q = QOR_TRY(lifted(q.add(one)));
    r = QOR_TRY(lifted(B.sub(r)));
  }
  if (opposite) q = QOR_TRY(lifted(q.negated()));
  if (b.sign() < 0) r = QOR_TRY(lifted(r.negated()));
  return FloorDivMod{std::move(q), std::move(r)};
}

}  // namespace qor::interp
