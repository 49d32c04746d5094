/*
 * Checks that UnpackTexts gives back exactly the list PackTexts was given, and refuses packed
 * bytes that are cut short or followed by more.
 */
#include "mpi/shared_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace payload {
namespace mpi {
namespace {

TEST(SharedTextsTest, TextsComeBackAsTheyWent) {
  // No text, one empty text and two must stay distinct; a NUL inside a text must not end it, and
  // 70000 bytes is more than a 16-bit length holds.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"", ""},
      {"*.log", "/build", std::string("a\0b", 3)},
      {std::string(70000, 'x'), "y"},
  };
  for (const std::vector<std::string>& texts : cases) {
    // Starts filled, to show that unpacking replaces what was there.
    std::vector<std::string> back = {"left over"};
    ASSERT_TRUE(UnpackTexts(PackTexts(texts), &back));
    EXPECT_EQ(back, texts);
  }
}

TEST(SharedTextsTest, WhatIsCutShortOrRunsOverIsRefused) {
  const std::string packed = PackTexts({"one", "two"});
  for (size_t cut = 1; cut < packed.size(); ++cut) {
    std::vector<std::string> back;
    EXPECT_FALSE(UnpackTexts(packed.substr(0, cut), &back)) << cut;
    EXPECT_TRUE(back.empty());
  }
  std::vector<std::string> back;
  EXPECT_FALSE(UnpackTexts(packed + "x", &back));
}

}  // namespace
}  // namespace mpi
}  // namespace payload
