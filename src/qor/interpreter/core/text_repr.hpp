#pragma once
// Python's repr of str and bytes values, and of floats: the literal forms that read back to the
// same value.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qor::interp {

// repr of a str: single quotes unless the text holds a single quote and no double quote;
// backslash, the quote, \t, \n and \r escaped; other non-printable characters as \xhh, \uhhhh
// or \Uhhhhhhhh. `utf8` must be valid UTF-8.
void append_str_repr(std::string& out, std::string_view utf8);
std::string str_repr(std::string_view utf8);
// The pieces of the str repr, for writers that stream a long text: the quote the whole text
// takes, and the escaped form of a piece of it (whole characters) under that quote.
char str_repr_quote(std::string_view utf8);
void append_str_repr_body(std::string& out, std::string_view utf8, char quote);

// repr of a bytes value: b'...' with the same quote rule; bytes outside 0x20..0x7e (and the
// escapes above) as \xhh.
void append_bytes_repr(std::string& out, std::span<const uint8_t> bytes);
char bytes_repr_quote(std::span<const uint8_t> bytes);
void append_bytes_repr_body(std::string& out, std::span<const uint8_t> bytes, char quote);

// repr (and str) of a float: "nan", "inf", "-inf", or the shortest text that reads back to the
// same float, positional for exponents -4..15 and scientific otherwise (1e+16, 1.5e-07).
void append_float_repr(std::string& out, double x);
std::string float_repr(double x);

}  // namespace qor::interp
