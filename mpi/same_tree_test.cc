/*
 * Checks SameDirectory on views built in memory, with no MPI and no real directory. Root gives the
 * same view for every host name, and each row of the table changes at most one field of it, so a
 * failing row points to the field that was misjudged.
 */
#include "mpi/same_tree.h"

#include <gtest/gtest.h>

#include <cstring>

namespace payload {
namespace mpi {
namespace {

RootView Root(const char* host) {
  RootView view;
  view.device = 0x803;
  view.inode = 128;
  // The two digests get different patterns, 0, 1, 2 and 0, 7, 14 onwards, so that one compared in
  // place of the other would show.
  for (size_t i = 0; i < sizeof view.listing; ++i) view.listing[i] = static_cast<unsigned char>(i);
  for (size_t i = 0; i < sizeof view.mounts; ++i) view.mounts[i] = static_cast<unsigned char>(7 * i);
  // At most 255 bytes are copied, so the last byte of host stays the zero that ends it.
  strncpy(view.host, host, sizeof view.host - 1);
  return view;
}

TEST(SameTreeTest, TheSameDirectoryHasTheSameInodeListingAndOnOneHostDevice) {
  struct Case {
    const char* what;
    const char* their_host;
    void (*change)(RootView*);
    bool same;
  };
  // The listing is changed once in its first byte and once in its last, 31, so a comparison that
  // stops short of 32 bytes fails a row.
  const Case cases[] = {
      {"the same, on the same host", "node1", [](RootView*) {}, true},
      {"the same, on another host", "node2", [](RootView*) {}, true},
      {"another device on another host", "node2", [](RootView* v) { v->device = 0x2a; }, true},
      {"another device on the same host", "node1", [](RootView* v) { v->device = 0x2a; }, false},
      {"another inode", "node2", [](RootView* v) { v->inode = 129; }, false},
      {"another inode on the same host", "node1", [](RootView* v) { v->inode = 129; }, false},
      // Another file system mounted at the root's path on another host,
      // whose root happens to have the same inode.
      {"another listing on another host", "node2", [](RootView* v) { v->listing[0] ^= 1; },
       false},
      {"another listing on the same host", "node1", [](RootView* v) { v->listing[31] ^= 0x80; },
       false},
      // The mounts are compared apart, with their own message.
      {"other mounts", "node1", [](RootView* v) { v->mounts[0] ^= 1; }, true},
  };
  const RootView mine = Root("node1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RootView theirs = Root(c.their_host);
    c.change(&theirs);
    EXPECT_EQ(SameDirectory(theirs, mine), c.same);
    // The answer must not depend on which view is rank 0's.
    EXPECT_EQ(SameDirectory(mine, theirs), c.same);
  }
}

}  // namespace
}  // namespace mpi
}  // namespace payload
