// What a rank tells of the mounts under the root: only those at and below
// it, the same text whatever the order or the numbering of the table, and
// another text for any mount that differs.
#include "mpi/mounts_below.h"

#include <gtest/gtest.h>

#include <string>

namespace payload {
namespace mpi {
namespace {

// A table as the kernel writes it, with the ids and device numbers of
// this host.
constexpr char kTable[] =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:25 / /proc rw,nosuid - proc proc rw\n"
    "41 22 0:40 / /srv/data rw shared:7 master:3 - nfs4 fs:/export rw,vers=4.2\n"
    "42 41 0:41 / /srv/data/scratch rw - tmpfs tmpfs rw,size=1024k\n"
    "43 22 0:42 / /srv/database rw - xfs /dev/sdb1 rw\n"
    "44 41 0:43 /photos /srv/data/my\\040photos rw - ext4 /dev/sdc1 rw\n";

TEST(MountsBelowTest, OnlyTheMountsAtAndBelowTheRootWithTheirPointsFromIt) {
  EXPECT_EQ(MountsBelow(kTable, "/srv/data"),
            ". nfs4 fs:/export\n"
            "my\\040photos ext4 /dev/sdc1\n"
            "scratch tmpfs tmpfs\n");
  // A directory within a mount is held by it: the mounts below are taken
  // from the directory on, and a sibling whose name shares a prefix
  // (/srv/database beside /srv/data) is not below.
  EXPECT_EQ(MountsBelow(kTable, "/srv"),
            ". ext4 /dev/sda1\n"
            "data nfs4 fs:/export\n"
            "data/my\\040photos ext4 /dev/sdc1\n"
            "data/scratch tmpfs tmpfs\n"
            "database xfs /dev/sdb1\n");
  EXPECT_EQ(MountsBelow(kTable, "/srv/data/scratch/x"), ". tmpfs tmpfs\n");
}

TEST(MountsBelowTest, TheSameMountsGiveTheSameTextAndAnyDifferenceAnother) {
  const std::string root = "/srv/data";
  const std::string mine = MountsBelow(kTable, root);
  // Another host: other ids and device numbers, another order, other
  // options, a mount elsewhere than under the root.
  const std::string elsewhere =
      "7 1 8:3 / / rw - ext4 /dev/sda1 rw\n"
      "90 7 0:99 /photos /srv/data/my\\040photos ro - ext4 /dev/sdc1 ro\n"
      "88 7 0:98 / /srv/data rw - nfs4 fs:/export rw\n"
      "91 88 0:97 / /srv/data/scratch rw - tmpfs tmpfs rw,size=2048k\n"
      "92 7 0:96 / /home rw - ext4 /dev/sdd1 rw\n";
  EXPECT_EQ(MountsBelow(elsewhere, root), mine);

  struct Case {
    const char* what;
    const char* table;
  };
  const Case cases[] = {
      {"a mount more below the root",
       "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "41 22 0:40 / /srv/data rw - nfs4 fs:/export rw\n"
       "42 41 0:41 / /srv/data/scratch rw - tmpfs tmpfs rw\n"
       "44 41 0:43 /photos /srv/data/my\\040photos rw - ext4 /dev/sdc1 rw\n"
       "45 41 0:44 / /srv/data/f rw - ext4 /dev/sda1 rw\n"},
      {"a mount less below the root",
       "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "41 22 0:40 / /srv/data rw - nfs4 fs:/export rw\n"
       "44 41 0:43 /photos /srv/data/my\\040photos rw - ext4 /dev/sdc1 rw\n"},
      {"the root on another file system",
       "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "42 22 0:41 / /srv/data/scratch rw - tmpfs tmpfs rw\n"
       "44 22 0:43 /photos /srv/data/my\\040photos rw - ext4 /dev/sdc1 rw\n"},
      {"another source below",
       "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "41 22 0:40 / /srv/data rw - nfs4 fs:/export rw\n"
       "42 41 0:41 / /srv/data/scratch rw - tmpfs tmpfs rw\n"
       "44 41 0:43 /photos /srv/data/my\\040photos rw - ext4 /dev/sdc2 rw\n"},
      {"another type below",
       "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "41 22 0:40 / /srv/data rw - nfs4 fs:/export rw\n"
       "42 41 0:41 / /srv/data/scratch rw - ramfs tmpfs rw\n"
       "44 41 0:43 /photos /srv/data/my\\040photos rw - ext4 /dev/sdc1 rw\n"},
      {"another point below",
       "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "41 22 0:40 / /srv/data rw - nfs4 fs:/export rw\n"
       "42 41 0:41 / /srv/data/scratch2 rw - tmpfs tmpfs rw\n"
       "44 41 0:43 /photos /srv/data/my\\040photos rw - ext4 /dev/sdc1 rw\n"},
      {"a line that is not a mount",
       "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "41 22 0:40 / /srv/data rw - nfs4 fs:/export rw\n"
       "42 41 0:41 / /srv/data/scratch rw - tmpfs tmpfs rw\n"
       "44 41 0:43 /photos /srv/data/my\\040photos rw - ext4 /dev/sdc1 rw\n"
       "garbage\n"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(MountsBelow(c.table, root), mine) << c.what;
  }
}

// A name in the table cannot make one mount read as two, nor a mount
// below read as the one that holds the root.
TEST(MountsBelowTest, NamesAreKeptApartFromTheFields) {
  const std::string one =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "41 22 0:40 / /r/a\\040ext4\\040x rw - tmpfs tmpfs rw\n";
  const std::string two =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "41 22 0:40 / /r/a rw - ext4 x\\040tmpfs\\040tmpfs rw\n";
  EXPECT_NE(MountsBelow(one, "/r"), MountsBelow(two, "/r"));
}

}  // namespace
}  // namespace mpi
}  // namespace payload
