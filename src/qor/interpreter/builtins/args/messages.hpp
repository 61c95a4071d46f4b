#pragma once
// The argument-error texts of native callables. Every builder formats its text only when it is
// called, which is only on a failure path; all give TypeError.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "qor/interpreter/core/exceptions.hpp"

namespace qor::interp {

RunError arg_type_error(std::string message);

// "{} expected at most {} argument{}, got {}"
RunError too_many_args_error(std::string_view name, std::size_t limit, std::size_t given);
// "{} expected at least {} argument{}, got {}"
RunError too_few_args_error(std::string_view name, std::size_t limit, std::size_t given);
// "{} expected {} argument{}, got {}"
RunError exact_args_error(std::string_view name, std::size_t count, std::size_t given);
// "{}() takes at most {} {}argument{} ({} given)"; `keyword` adds "keyword ".
RunError at_most_total_error(std::string_view name, std::size_t limit, bool keyword,
                             std::size_t given);
RunError function_at_most_error(std::size_t limit, std::size_t given);
RunError function_at_most_positional_error(std::size_t limit, std::size_t given);
RunError positional_min_error(std::string_view name, std::size_t limit, std::size_t given);
// "{}() takes {} {} positional argument{} ({} given)" with "exactly" or "at most".
RunError positional_count_error(std::string_view name, bool exactly, std::size_t limit,
                                std::size_t given);
// The Python-function text for too many positional arguments.
RunError too_many_positional_error(std::string_view name, std::size_t min_positional,
                                   std::size_t max_positional, std::size_t given,
                                   std::size_t keyword_only_given);
RunError missing_positional_error(std::string_view name, std::span<const std::string_view> names);
RunError missing_keyword_only_error(std::string_view name, std::span<const std::string_view> names);
RunError function_missing_argument_error(std::string_view param, std::size_t position);
RunError missing_argument_pos_error(std::string_view name, std::string_view param,
                                    std::size_t position);
RunError unexpected_keyword_error(std::string_view name, std::string_view keyword);
RunError positional_only_as_keyword_error(std::string_view name, std::string_view param);
RunError duplicate_keyword_error(std::string_view name, std::string_view param);
RunError duplicate_argument_error(std::string_view name, std::string_view param);
// `callable` is "round()" style text or "function".
RunError given_by_name_and_position_error(std::string_view callable, std::string_view param,
                                          std::size_t position);
RunError no_keyword_args_error(std::string_view name);
RunError keywords_must_be_strings_error();

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string join_names_quoted(std::span<const std::string_view> names);

// Shared conversion texts.
RunError expected_type_error(std::string_view type_name);
RunError arg_type_error_pos(std::string_view name, std::size_t position, std::string_view expected,
                            std::string_view actual);
RunError arg_type_error_named(std::string_view name, std::string_view param,
                              std::string_view expected, std::string_view actual);
RunError module_attribute_error(std::string_view module, std::string_view attr);
RunError ssize_overflow_error();

}  // namespace qor::interp
