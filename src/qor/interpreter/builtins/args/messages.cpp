/*
 * Formats the texts of argument errors and wraps each in a RunError that is returned, not thrown,
 * so the caller decides how to pass it on. The builders for failed calls go through
 * arg_type_error, which fixes the exception type to TypeError; the last two call RunError::exc
 * themselves with another type. No state is shared, and the string views are read only while the
 * text is formatted. Users see these strings, so a changed word or bracket is a visible change in
 * behaviour.
 */
#include "qor/interpreter/builtins/args/messages.hpp"

#include <fmt/format.h>

namespace qor::interp {

namespace {
// Only 1 takes the singular, so a limit of 0 reads "0 arguments".
const char* plural(std::size_t n) { return n == 1 ? "argument" : "arguments"; }
}  // namespace

RunError arg_type_error(std::string message) {
  return RunError::exc(ExcType::TypeError, std::move(message));
}

// The noun agrees with the limit, not with the number given: limit 1 and 3 given produce "f
// expected at most 1 argument, got 3". The name is printed bare, without the "()" that other
// builders append.
RunError too_many_args_error(std::string_view name, std::size_t limit, std::size_t given) {
  return arg_type_error(
      fmt::format("{} expected at most {} {}, got {}", name, limit, plural(limit), given));
}

RunError too_few_args_error(std::string_view name, std::size_t limit, std::size_t given) {
  return arg_type_error(
      fmt::format("{} expected at least {} {}, got {}", name, limit, plural(limit), given));
}

RunError exact_args_error(std::string_view name, std::size_t count, std::size_t given) {
  return arg_type_error(
      fmt::format("{} expected {} {}, got {}", name, count, plural(count), given));
}

// With limit 4, `keyword` true and 5 given the text is "f() takes at most 4 keyword arguments (5
// given)". The inserted word brings its own trailing space, so the text without it has no double
// space.
RunError at_most_total_error(std::string_view name, std::size_t limit, bool keyword,
                             std::size_t given) {
  return arg_type_error(fmt::format("{}() takes at most {} {}{} ({} given)", name, limit,
                                    keyword ? "keyword " : "", plural(limit), given));
}

// The word "function" stands where other texts have the callable's name, and the noun is a fixed
// plural that does not go through plural().
RunError function_at_most_error(std::size_t limit, std::size_t given) {
  return arg_type_error(
      fmt::format("function takes at most {} arguments ({} given)", limit, given));
}

RunError function_at_most_positional_error(std::size_t limit, std::size_t given) {
  return arg_type_error(
      fmt::format("function takes at most {} positional arguments ({} given)", limit, given));
}

RunError positional_min_error(std::string_view name, std::size_t limit, std::size_t given) {
  return arg_type_error(fmt::format("{}() takes at least {} positional {} ({} given)", name, limit,
                                    plural(limit), given));
}

// `exactly` changes only the wording. Nothing here compares limit with given, so the caller must
// already know that the count is wrong.
RunError positional_count_error(std::string_view name, bool exactly, std::size_t limit,
                                std::size_t given) {
  return arg_type_error(fmt::format("{}() takes {} {} positional {} ({} given)", name,
                                    exactly ? "exactly" : "at most", limit, plural(limit), given));
}

RunError too_many_positional_error(std::string_view name, std::size_t min_positional,
                                   std::size_t max_positional, std::size_t given,
                                   std::size_t keyword_only_given) {
  // Equal bounds give one number, different ones a range: with 1, 2 and 3 given the result is "f()
  // takes from 1 to 2 positional arguments but 3 were given".
  std::string sig =
      min_positional == max_positional
          ? fmt::format("{} positional {}", max_positional, plural(max_positional))
          : fmt::format("from {} to {} positional arguments", min_positional, max_positional);
  if (keyword_only_given == 0) {
    return arg_type_error(fmt::format("{}() takes {} but {} {} given", name, sig, given,
                                      given == 1 ? "was" : "were"));
  }
  // Each count gets its own noun here: bounds of 1, 2 given and 1 keyword-only end as "takes 1
  // positional argument but 2 positional arguments (and 1 keyword-only argument) were given".
  return arg_type_error(
      fmt::format("{}() takes {} but {} positional {} (and {} keyword-only {}) were given", name,
                  sig, given, plural(given), keyword_only_given, plural(keyword_only_given)));
}

// An empty span gives an empty string. Names are quoted without escaping, so they appear exactly
// as passed.
std::string join_names_quoted(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // A pair is joined without a comma. With three names, i = 1 adds ", " and i = 2 adds ", and
      // ", because 2 + 1 equals the size.
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

namespace {
// The printed count is the size of `names`, so callers pass just the names still missing, and at
// least one.
RunError missing_error(std::string_view name, std::span<const std::string_view> names,
                       std::string_view what) {
  if (names.size() == 1) {
    return arg_type_error(fmt::format("{}() missing 1 required {} argument: {}", name, what,
                                      join_names_quoted(names)));
  }
  return arg_type_error(fmt::format("{}() missing {} required {} arguments: {}", name, names.size(),
                                    what, join_names_quoted(names)));
}
}  // namespace

RunError missing_positional_error(std::string_view name, std::span<const std::string_view> names) {
  return missing_error(name, names, "positional");
}

RunError missing_keyword_only_error(std::string_view name,
                                    std::span<const std::string_view> names) {
  return missing_error(name, names, "keyword-only");
}

// The position is printed as received; no offset is added, so the caller passes the number the
// user should read.
RunError function_missing_argument_error(std::string_view param, std::size_t position) {
  return arg_type_error(
      fmt::format("function missing required argument '{}' (pos {})", param, position));
}

RunError missing_argument_pos_error(std::string_view name, std::string_view param,
                                    std::size_t position) {
  return arg_type_error(
      fmt::format("{}() missing required argument '{}' (pos {})", name, param, position));
}

RunError unexpected_keyword_error(std::string_view name, std::string_view keyword) {
  return arg_type_error(fmt::format("{}() got an unexpected keyword argument '{}'", name, keyword));
}

RunError positional_only_as_keyword_error(std::string_view name, std::string_view param) {
  return arg_type_error(fmt::format(
      "{}() got some positional-only arguments passed as keyword arguments: '{}'", name, param));
}

RunError duplicate_keyword_error(std::string_view name, std::string_view param) {
  return arg_type_error(
      fmt::format("{}() got multiple values for keyword argument '{}'", name, param));
}

RunError duplicate_argument_error(std::string_view name, std::string_view param) {
  return arg_type_error(fmt::format("{}() got multiple values for argument '{}'", name, param));
}

// No "()" is appended to `callable`, unlike `name` in the neighbouring builders, so the caller
// supplies the brackets.
RunError given_by_name_and_position_error(std::string_view callable, std::string_view param,
                                          std::size_t position) {
  return arg_type_error(fmt::format("argument for {} given by name ('{}') and position ({})",
                                    callable, param, position));
}

RunError no_keyword_args_error(std::string_view name) {
  return arg_type_error(fmt::format("{}() takes no keyword arguments", name));
}

RunError keywords_must_be_strings_error() { return arg_type_error("keywords must be strings"); }

RunError expected_type_error(std::string_view type_name) {
  return arg_type_error(fmt::format("expected str, not {}", type_name));
}

// `expected` comes before `actual`. Both are string views, so swapped arguments would compile and
// reverse the message.
RunError arg_type_error_pos(std::string_view name, std::size_t position, std::string_view expected,
                            std::string_view actual) {
  return arg_type_error(
      fmt::format("{}() argument {} must be {}, not {}", name, position, expected, actual));
}

RunError arg_type_error_named(std::string_view name, std::string_view param,
                              std::string_view expected, std::string_view actual) {
  return arg_type_error(
      fmt::format("{}() argument '{}' must be {}, not {}", name, param, expected, actual));
}

// Raised as AttributeError, hence the direct call to RunError::exc instead of arg_type_error.
RunError module_attribute_error(std::string_view module, std::string_view attr) {
  return RunError::exc(ExcType::AttributeError,
                       fmt::format("module '{}' has no attribute '{}'", module, attr));
}

// Takes no parameters so that it fits OverflowErrorBuilder and can be passed to index_to_isize as
// its `overflow` argument.
RunError ssize_overflow_error() {
  return RunError::exc(ExcType::OverflowError, "Python int too large to convert to C ssize_t");
}

}  // namespace qor::interp
