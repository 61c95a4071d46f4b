#pragma once
// Rows of a test table that cannot run yet: the machine answers them "... not supported yet".
// A table names such rows on an explicit list, one row a line, and gives every row's result to
// an ExpectedUnsupported. A listed row that answers so is not compared; a listed row that
// answers anything else fails (it works now: its line comes off the list), and so does an
// unlisted row that answers so (a regression). A listed row that the table never ran fails too,
// so the list cannot outlive its rows.

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>
#include <string_view>

namespace qor::testing {

// The text every not-yet-built path of the machine ends its answer with.
inline constexpr std::string_view kNotSupportedYet = "not supported yet";

inline bool answers_not_supported_yet(std::string_view shown) {
  return shown.find(kNotSupportedYet) != std::string_view::npos;
}

class ExpectedUnsupported {
 public:
  // `what` names the list in failure messages.
  ExpectedUnsupported(std::string what, std::span<const std::string_view> listed)
      : what_(std::move(what)), listed_(listed.begin(), listed.end()) {
    EXPECT_EQ(listed_.size(), listed.size()) << what_ << " names a row twice";
  }
  ExpectedUnsupported(const ExpectedUnsupported&) = delete;
  ExpectedUnsupported& operator=(const ExpectedUnsupported&) = delete;

  // The row `key` answered `shown`; true when the caller is to compare it with its expectation.
  bool compare(std::string_view key, std::string_view shown) {
    const bool listed = listed_.contains(key);
    if (listed) seen_.emplace(key);
    const bool unsupported = answers_not_supported_yet(shown);
    if (listed && !unsupported) {
      ADD_FAILURE() << key << " works now (it answered: " << shown << "); delete its line from "
                    << what_;
      return true;
    }
    if (!listed && unsupported) {
      ADD_FAILURE() << key << " answered: " << shown << "; it is not on " << what_;
      return false;
    }
    return !listed;
  }

  // Every listed row was given to compare().
  void expect_all_seen() const {
    for (const std::string& key : listed_) {
      EXPECT_TRUE(seen_.contains(key)) << what_ << " lists " << key << ", which no row runs";
    }
  }

 private:
  std::string what_;
  std::set<std::string, std::less<>> listed_;
  std::set<std::string, std::less<>> seen_;
};

}  // namespace qor::testing
