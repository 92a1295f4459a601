// The two-command set-up: `make test` and `make demo` install the packages
// of scripts/install-deps.sh, and the README lists the same ones for those
// who install by hand.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "kit_test_support.h"

namespace kittest {
namespace {

using packtest::Lines;
using packtest::ReadFile;
using packtest::RunProgram;

std::set<std::string> Words(std::string const& text) {
  std::istringstream in(text);
  std::set<std::string> words;
  for (std::string word; in >> word;) words.insert(word);
  return words;
}

TEST(SetUp, TheReadmeListsThePackagesThatTheScriptInstalls) {
  RunResult const list = RunProgram({NESTBOX_SOURCE_DIR "/scripts/install-deps.sh", "--list"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::set<std::string> const installed = Words(list.out);
  EXPECT_TRUE(installed.count("lintian") == 1 && installed.count("clang") == 1) << list.out;

  std::string const prefix = "sudo apt-get install ";
  std::set<std::string> listed;
  for (std::string const& line : Lines(ReadFile(NESTBOX_SOURCE_DIR "/README.md"))) {
    if (line.starts_with(prefix)) listed = Words(line.substr(prefix.size()));
  }
  EXPECT_EQ(listed, installed);
}

}  // namespace
}  // namespace kittest
