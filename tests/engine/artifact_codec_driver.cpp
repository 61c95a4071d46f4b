// The native side of the artifact codec differential (tests/python/test_artifact_codec.py).
// Reads one request per line from standard input and answers one line each:
//
//   value <tree>     ->  ok <size> <encoding as hex> <tree of the decoded encoding>
//   artifact <hex>   ->  ok <hex of the decoded artifact encoded again>
//   needs <path>     ->  ok <transaction id> <digest>...: the artifact in the file at <path>, its
//                        transaction and every content its later steps read (the blob-lifecycle
//                        model compares the blob store with these)
//   either           ->  error <message>
//
// A tree is written in prefix form, tokens separated by one space, each value its variant number
// followed by its fields; a text or byte string is "x" and its bytes in hex, an absent optional
// is "-", a sequence is its count and its elements, a class record is name, id, origin flag,
// dataclass flag and attribute pairs:
//
//   0 1 2                 Ellipsis, NotImplemented, None
//   3 b | 4 n             Bool, Int (decimal)
//   5 sign hex            BigInt: sign -, 0 or +, magnitude in big-endian hex ("0" for none)
//   6 bits                Float: the 16 hex digits of its bits
//   7 s | 8 s | 23 s | 27 s   Str, Bytes, Path, Repr
//   9/10/13/14 n v...     List, Tuple, Set, FrozenSet
//   11 s n s... n v...    NamedTuple: name, field names, values
//   12 n (k v)...         Dict
//   15 y m d              Date
//   16 y mo d h mi s us opt-offset opt-name           DateTime
//   17 h mi s us opt-offset opt-name fold             Time
//   18 d s us | 19 off opt-name | 20 kind opt-message  TimeDelta, TimeZone, Exception
//   21 kind [class | exception kind]                  Type
//   22 n | 24 s kind binary position | 26 s opt-doc | 28 n s
//   25 class id n (k v)...                            ClassInstance

#include <bit>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "qor/engine/engine.hpp"

namespace {

namespace engine = qor::engine;
namespace interp = qor::interp;
namespace plumo = qor::interp::plumo;
using interp::PlumoObject;

// One lower-case digit table serves byte strings, big integers and float bits, so equal values are
// printed as equal text.
constexpr char kHex[] = "0123456789abcdef";

// Writes two digits per byte, high half first, so 0x0a becomes "0a". Leading zeros must stay,
// since from_hex cuts the text into pairs. With n = 0 the result is empty.
std::string to_hex(const std::uint8_t* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

// Reads the digits in pairs, so "0aff" gives the bytes 10 and 255. Empty text gives no bytes, and
// an odd length throws before anything is converted.
std::vector<std::uint8_t> from_hex(const std::string& text) {
  if (text.size() % 2) throw std::runtime_error("odd hex length");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Reads a tree by recursive descent. Each method consumes exactly the tokens of its own part from
// the shared stream, so the order of calls is the grammar and must match what Printer writes.
// Malformed input leaves by exception, which main turns into an error line.
class Parser {
 public:
  explicit Parser(std::istringstream& in) : in_(in) {}

  // A line that ends inside a tree throws here, so no caller has to handle an empty token.
  std::string token() {
    std::string t;
    if (!(in_ >> t)) throw std::runtime_error("tree ends early");
    return t;
  }
  std::uint64_t u64() { return std::stoull(token()); }
  std::int64_t i64() { return std::stoll(token()); }
  std::string bytes_text() { return hex_text(token()); }
  // The leading x makes an empty string a visible token: "x" alone means no bytes, and "x6869"
  // means "hi". Without it an empty string would vanish between spaces and shift every later
  // field.
  static std::string hex_text(const std::string& t) {
    if (t.empty() || t[0] != 'x') throw std::runtime_error("expected x<hex>");
    auto b = from_hex(t.substr(1));
    return std::string(b.begin(), b.end());
  }
  // Present text starts with x, so "-" can only mean absent, and an empty but present string stays
  // distinct from it.
  std::optional<std::string> optional_text() {
    std::string t = token();
    if (t == "-") return std::nullopt;
    return hex_text(t);
  }
  // The whole token is compared with "-", so a negative offset such as "-3600" is still read as a
  // number.
  std::optional<std::int32_t> optional_i32() {
    std::string t = token();
    if (t == "-") return std::nullopt;
    return static_cast<std::int32_t>(std::stoll(t));
  }

  // The count comes first, and each call to value() consumes one complete tree, however deeply
  // nested. A count of 0 gives an empty list and reads nothing more.
  std::vector<PlumoObject> items() {
    std::uint64_t n = u64();
    std::vector<PlumoObject> out;
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(value());
    return out;
  }
  std::vector<interp::PlumoPair> pairs() {
    std::uint64_t n = u64();
    std::vector<interp::PlumoPair> out;
    for (std::uint64_t i = 0; i < n; ++i) {
      // Key and value are read in separate statements, in the order in which they stand in the
      // text, and only then moved into the pair.
      PlumoObject k = value();
      PlumoObject v = value();
      out.push_back({std::move(k), std::move(v)});
    }
    return out;
  }
  interp::BoundaryId id() {
    std::string b = bytes_text();
    // The length is checked before the copy, because std::copy writes as many bytes as b has,
    // whatever room the id offers.
    if (b.size() != 16) throw std::runtime_error("an id has 16 bytes");
    interp::BoundaryId out;
    std::copy(b.begin(), b.end(), out.begin());
    return out;
  }
  // The fields must be read in the order Printer::class_type writes them: name, id, origin,
  // dataclass flag, attributes. An origin of 0 means Sandbox, any other number Host.
  interp::PlumoClassType class_type() {
    interp::PlumoClassType c;
    c.name = bytes_text();
    c.id = id();
    c.origin = u64() ? interp::ClassOrigin::Host : interp::ClassOrigin::Sandbox;
    c.is_dataclass = u64() != 0;
    c.attributes = pairs();
    return c;
  }

  // The leading number is the one PlumoObject::variant() returns, which Printer writes first.
  // Containers come back here through items(), pairs() and class_type(), so the call depth follows
  // the nesting of the tree. A new variant needs a case here and a matching branch in
  // Printer::value.
  PlumoObject value() {
    switch (u64()) {
      case 0:
        return plumo::Ellipsis{};
      case 1:
        return plumo::NotImplemented{};
      case 2:
        return plumo::None{};
      case 3:
        return plumo::Bool{u64() != 0};
      case 4:
        return plumo::Int{i64()};
      case 5: {
        plumo::BigInt b;
        std::string sign = token();
        // Only "-" and "0" are compared, so every other token, normally "+", gives Plus.
        b.sign = sign == "-"   ? plumo::Sign::Minus
                 : sign == "0" ? plumo::Sign::Zero
                               : plumo::Sign::Plus;
        std::string mag = token();
        while (mag.size() > 1 && mag[0] == '0') mag.erase(0, 1);
        // Cuts the digits into 64-bit parts of up to 16 hex digits, starting from the right, so
        // the least significant part is stored first. For "10000000000000005", 17 digits, the
        // first round takes the last 16 and pushes 5, the second takes the remaining "1" and
        // pushes 1. A plain "0" skips the loop and leaves the magnitude empty.
        for (std::size_t end = mag.size(); end > 0 && mag != "0";) {
          std::size_t start = end >= 16 ? end - 16 : 0;
          b.magnitude.push_back(std::stoull(mag.substr(start, end - start), nullptr, 16));
          end = start;
        }
        return b;
      }
      case 6:
        // The bits are copied, not parsed as a decimal number, so signed zeros and NaN payloads
        // can be told apart and nothing is rounded. For example 4004000000000000 is 2.5.
        return plumo::Float{std::bit_cast<double>(std::stoull(token(), nullptr, 16))};
      case 7:
        return plumo::Str{bytes_text()};
      case 8: {
        std::string b = bytes_text();
        return plumo::Bytes{std::vector<std::uint8_t>(b.begin(), b.end())};
      }
      case 9:
        return plumo::List{items()};
      case 10:
        return plumo::Tuple{items()};
      case 11: {
        plumo::NamedTuple t;
        t.type_name = bytes_text();
        // This count covers the field names only. The values that follow have their own count,
        // read by items().
        std::uint64_t n = u64();
        for (std::uint64_t i = 0; i < n; ++i) t.field_names.push_back(bytes_text());
        t.values = items();
        return t;
      }
      case 12:
        return plumo::Dict{pairs()};
      case 13:
        return plumo::Set{items()};
      case 14:
        return plumo::FrozenSet{items()};
      case 15: {
        plumo::Date d;
        d.year = static_cast<std::int32_t>(i64());
        d.month = static_cast<std::uint8_t>(u64());
        d.day = static_cast<std::uint8_t>(u64());
        return d;
      }
      case 16: {
        plumo::DateTime d;
        d.year = static_cast<std::int32_t>(i64());
        // The list fixes the reading order, month, day, hour, minute, second, which must match the
        // list in Printer::value.
        for (std::uint8_t* f : {&d.month, &d.day, &d.hour, &d.minute, &d.second}) {
          *f = static_cast<std::uint8_t>(u64());
        }
        d.microsecond = static_cast<std::uint32_t>(u64());
        // Offset and name are optional independently of each other, so each has its own "-" when
        // absent.
        d.offset_seconds = optional_i32();
        d.timezone_name = optional_text();
        return d;
      }
      case 17: {
        plumo::Time t;
        for (std::uint8_t* f : {&t.hour, &t.minute, &t.second}) {
          *f = static_cast<std::uint8_t>(u64());
        }
        t.microsecond = static_cast<std::uint32_t>(u64());
        t.offset_seconds = optional_i32();
        t.timezone_name = optional_text();
        // Unlike in DateTime, one more field follows the zone name, so fold has to be read last.
        t.fold = static_cast<std::uint8_t>(u64());
        return t;
      }
      case 18: {
        plumo::TimeDelta t;
        // All three parts are signed and stored as given. Nothing is carried from one to another,
        // so the codec sees exactly the parts in the request.
        t.days = static_cast<std::int32_t>(i64());
        t.seconds = static_cast<std::int32_t>(i64());
        t.microseconds = static_cast<std::int32_t>(i64());
        return t;
      }
      case 19: {
        plumo::TimeZone z;
        z.offset_seconds = static_cast<std::int32_t>(i64());
        z.name = optional_text();
        return z;
      }
      case 20: {
        plumo::Exception e;
        // The number is the enumerator's own value, and Printer casts it back the same way.
        e.exc_type = static_cast<interp::ExcType>(u64());
        e.arg = optional_text();
        return e;
      }
      case 21: {
        // Two codes carry more tokens: a class is followed by its whole record, an exception by
        // its kind. For the others the code is everything, and reading further would eat the next
        // value's tokens.
        auto code = static_cast<interp::PlumoTypeCode>(u64());
        if (code == interp::PlumoTypeCode::Class) {
          return plumo::TypeObject{interp::PlumoType::class_type(class_type())};
        }
        if (code == interp::PlumoTypeCode::Exception) {
          return plumo::TypeObject{
              interp::PlumoType::exception(static_cast<interp::ExcType>(u64()))};
        }
        return plumo::TypeObject{interp::PlumoType::of(code)};
      }
      case 22:
        return plumo::Builtin{static_cast<interp::BuiltinFunction>(u64())};
      case 23:
        return plumo::Path{bytes_text()};
      case 24: {
        plumo::FileHandle f;
        f.path = bytes_text();
        f.mode.kind = static_cast<interp::FileModeKind>(u64());
        f.mode.binary = u64() != 0;
        f.position = u64();
        return f;
      }
      case 25: {
        // Class and instance id are read into locals before the call. C++ does not fix the order
        // in which arguments are evaluated, so reading them beside pairs() could take the tokens
        // in the wrong order.
        interp::PlumoClassType c = class_type();
        interp::BoundaryId instance = id();
        return plumo::make_instance(std::move(c), pairs(), instance);
      }
      case 26: {
        plumo::Function f;
        f.name = bytes_text();
        f.docstring = optional_text();
        return f;
      }
      case 27:
        return plumo::Repr{bytes_text()};
      case 28: {
        plumo::Cycle c;
        c.heap_id = u64();
        c.placeholder = bytes_text();
        return c;
      }
      default:
        // The length of an unknown variant is not known, so parsing cannot go on past it.
        throw std::runtime_error("unknown variant number");
    }
  }

 private:
  // Held by reference, so that nested calls move one common read position. The stream must outlive
  // the parser.
  std::istringstream& in_;
};

// Writes a tree in the notation the parser reads.
class Printer {
 public:
  // Every token is written with a space before it, so the first character is dropped here. If
  // nothing was written, the result is empty.
  std::string take() { return out_.substr(out_.empty() ? 0 : 1); }

  void token(const std::string& t) {
    out_.push_back(' ');
    out_ += t;
  }
  void num(std::uint64_t v) { token(std::to_string(v)); }
  // Kept apart from num because a negative number passed there would wrap: -7 would print as
  // 18446744073709551609.
  void signed_num(std::int64_t v) { token(std::to_string(v)); }
  // The view may hold any bytes, ids included, since each is written as hex. Empty input still
  // prints "x", which keeps the token count right.
  void text(std::string_view s) {
    token("x" + to_hex(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  // An empty but present string prints "x", an absent one "-", the difference
  // Parser::optional_text relies on.
  void optional_text(const std::optional<std::string>& s) {
    if (s) {
      text(*s);
    } else {
      token("-");
    }
  }
  void optional_i32(const std::optional<std::int32_t>& v) {
    if (v) {
      signed_num(*v);
    } else {
      token("-");
    }
  }
  // Writes the count before the elements, because the parser has no closing mark to look for.
  void items(const std::vector<PlumoObject>& items) {
    num(items.size());
    for (const PlumoObject& v : items) value(v);
  }
  void pairs(const std::vector<interp::PlumoPair>& pairs) {
    num(pairs.size());
    for (const auto& p : pairs) {
      value(p.key);
      value(p.value);
    }
  }
  // The order of these calls is the record's layout, and Parser::class_type reads it back in the
  // same order.
  void class_type(const interp::PlumoClassType& c) {
    text(c.name);
    text(std::string_view(reinterpret_cast<const char*>(c.id.data()), c.id.size()));
    num(c.origin == interp::ClassOrigin::Host ? 1 : 0);
    num(c.is_dataclass ? 1 : 0);
    pairs(c.attributes);
  }

  // The parameter hides the method of the same name inside this body, so nested trees are reached
  // through items, pairs and class_type, which call the method again. Ellipsis, NotImplemented and
  // None match no branch below, and their variant number is their whole text.
  void value(const PlumoObject& value) {
    num(static_cast<std::uint64_t>(value.variant()));
    // The branches have to be if constexpr: each names fields that only its own type has, and a
    // plain if would have to compile for every alternative.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, plumo::Bool>) {
            num(v.value ? 1 : 0);
          } else if constexpr (std::is_same_v<T, plumo::Int>) {
            signed_num(v.value);
          } else if constexpr (std::is_same_v<T, plumo::BigInt>) {
            token(v.sign == plumo::Sign::Minus ? "-" : v.sign == plumo::Sign::Zero ? "0" : "+");
            std::string mag;
            // The parts are stored least significant first, so they are walked backwards, each
            // printed with all 16 digits. For {5, 1} this gives 1 and 5, each padded to 16 digits,
            // and stripping the leading zeros leaves "10000000000000005". The zeros inside must
            // stay, or the 5 would move up.
            for (auto it = v.magnitude.rbegin(); it != v.magnitude.rend(); ++it) {
              for (int k = 60; k >= 0; k -= 4) mag.push_back(kHex[(*it >> k) & 15]);
            }
            while (mag.size() > 1 && mag[0] == '0') mag.erase(0, 1);
            // A zero without parts would print no token at all, so "0" is written, which the
            // parser turns back into an empty magnitude.
            token(mag.empty() ? "0" : mag);
          } else if constexpr (std::is_same_v<T, plumo::Float>) {
            auto bits = std::bit_cast<std::uint64_t>(v.value);
            std::string t;
            // All 16 digits are kept, leading zeros too, so 0.0 prints as sixteen zeros.
            for (int k = 60; k >= 0; k -= 4) t.push_back(kHex[(bits >> k) & 15]);
            token(t);
          } else if constexpr (std::is_same_v<T, plumo::Str> || std::is_same_v<T, plumo::Path> ||
                               std::is_same_v<T, plumo::Repr>) {
            text(v.text);
          } else if constexpr (std::is_same_v<T, plumo::Bytes>) {
            text(std::string_view(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size()));
          } else if constexpr (std::is_same_v<T, plumo::List> || std::is_same_v<T, plumo::Tuple> ||
                               std::is_same_v<T, plumo::Set> ||
                               std::is_same_v<T, plumo::FrozenSet>) {
            items(v.items);
          } else if constexpr (std::is_same_v<T, plumo::NamedTuple>) {
            text(v.type_name);
            num(v.field_names.size());
            for (const std::string& f : v.field_names) text(f);
            items(v.values);
          } else if constexpr (std::is_same_v<T, plumo::Dict>) {
            pairs(v.pairs);
          } else if constexpr (std::is_same_v<T, plumo::Date>) {
            signed_num(v.year);
            num(v.month);
            num(v.day);
          } else if constexpr (std::is_same_v<T, plumo::DateTime>) {
            signed_num(v.year);
            for (std::uint8_t f : {v.month, v.day, v.hour, v.minute, v.second}) num(f);
            num(v.microsecond);
            optional_i32(v.offset_seconds);
            optional_text(v.timezone_name);
          } else if constexpr (std::is_same_v<T, plumo::Time>) {
            for (std::uint8_t f : {v.hour, v.minute, v.second}) num(f);
            num(v.microsecond);
            optional_i32(v.offset_seconds);
            optional_text(v.timezone_name);
            num(v.fold);
          } else if constexpr (std::is_same_v<T, plumo::TimeDelta>) {
            signed_num(v.days);
            signed_num(v.seconds);
            signed_num(v.microseconds);
          } else if constexpr (std::is_same_v<T, plumo::TimeZone>) {
            signed_num(v.offset_seconds);
            optional_text(v.name);
          } else if constexpr (std::is_same_v<T, plumo::Exception>) {
            num(static_cast<std::uint8_t>(v.exc_type));
            optional_text(v.arg);
          } else if constexpr (std::is_same_v<T, plumo::TypeObject>) {
            num(static_cast<std::uint8_t>(v.type.code));
            // cls is followed only when the code says Class, and exc_type is printed only for
            // Exception, matching the two cases in which the parser reads on.
            if (v.type.code == interp::PlumoTypeCode::Class) class_type(*v.type.cls);
            if (v.type.code == interp::PlumoTypeCode::Exception) {
              num(static_cast<std::uint8_t>(v.type.exc_type));
            }
          } else if constexpr (std::is_same_v<T, plumo::Builtin>) {
            num(static_cast<std::uint8_t>(v.function));
          } else if constexpr (std::is_same_v<T, plumo::FileHandle>) {
            text(v.path);
            num(static_cast<std::uint8_t>(v.mode.kind));
            num(v.mode.binary ? 1 : 0);
            num(v.position);
          } else if constexpr (std::is_same_v<T, plumo::ClassInstance>) {
            class_type(v.rec->type);
            // The 16 is the length Parser::id demands.
            text(std::string_view(reinterpret_cast<const char*>(v.rec->instance_id.data()), 16));
            pairs(v.rec->attrs);
          } else if constexpr (std::is_same_v<T, plumo::Function>) {
            text(v.name);
            optional_text(v.docstring);
          } else if constexpr (std::is_same_v<T, plumo::Cycle>) {
            num(v.heap_id);
            text(v.placeholder);
          }
        },
        value.data);
  }

 private:
  std::string out_;
};

// Takes the tree through the codec and back. The tree in the answer is the decoded one, not the
// request's, so a loss in encoding or in decoding shows when the two are compared. A codec failure
// at any stage returns its message, while a tree that cannot be parsed throws to main.
std::string answer_value(std::istringstream& in) {
  PlumoObject tree = Parser(in).value();
  auto size = engine::result_value_size(tree);
  if (!size) return "error " + size.error().message;
  // The buffer has exactly the size computed beforehand, so the size in the answer is also the
  // number of bytes shown in hex.
  std::vector<std::uint8_t> bytes(*size);
  auto written = engine::encode_result_value(tree, bytes);
  if (!written) return "error " + written.error().message;
  auto back = engine::decode_result_value(bytes);
  if (!back) return "error " + back.error().message;
  Printer p;
  p.value(*back);
  return "ok " + std::to_string(*size) + " " + to_hex(bytes.data(), bytes.size()) + " " + p.take();
}

// Decodes the bytes and encodes the result, so a caller can compare the answer with what it sent.
// Both steps use default limits. A request without hex leaves text empty, and the decoder is given
// zero bytes.
std::string answer_artifact(std::istringstream& in) {
  std::string text;
  in >> text;
  auto decoded = engine::decode_pending_artifact(from_hex(text), engine::ArtifactLimits{});
  if (!decoded) return "error " + decoded.error().display();
  auto again = engine::encode_pending_artifact(*decoded, engine::ArtifactLimits{});
  if (!again) return "error " + again.error().display();
  return "ok " + to_hex(again->data(), again->size());
}

std::string answer_needs(std::istringstream& in) {
  // The path is read as one token, so it must not contain spaces.
  std::string path;
  in >> path;
  std::ifstream file(path, std::ios::binary);
  if (!file) return "error cannot open " + path;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
  auto decoded = engine::decode_pending_artifact(bytes, engine::ArtifactLimits{});
  if (!decoded) return "error " + decoded.error().display();
  std::string out = "ok " + decoded->transaction_id().to_hex();
  // The digests follow in the order contents_read_later gives them. An artifact without any
  // answers with its transaction id alone.
  for (const qor::vfs::Digest& digest : engine::contents_read_later(*decoded)) {
    out += " " + digest.to_hex();
  }
  return out;
}

}  // namespace

// Each request line gets exactly one answer line, on failure too, so the other side can pair them
// by position. std::cin is tied to std::cout, so an answer is flushed before the loop waits for
// more input.
int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    // A fresh stream per line keeps leftover tokens or a failed read from reaching the next
    // request.
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    try {
      // The answer is a finished string before anything is printed, so an exception cannot leave
      // half a line behind. A kind other than value and needs is handled as an artifact.
      std::cout << (kind == "value"   ? answer_value(in)
                    : kind == "needs" ? answer_needs(in)
                                      : answer_artifact(in))
                << '\n';
    } catch (const std::exception& e) {
      // The word driver sets a malformed request apart from an error the codec itself returned.
      std::cout << "error driver: " << e.what() << '\n';
    }
  }
  return 0;
}
