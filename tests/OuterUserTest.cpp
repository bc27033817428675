// The instance lock's folders are named for the user one user namespace out, as
// /proc/self/uid_map maps the effective ID; an ID it does not map (or a map
// that cannot be read) stays as it is.
#include "platform/linux/instance/OuterUser.h"

#include <gtest/gtest.h>

#include <string_view>

namespace velkutra::platform {
namespace {

TEST(OuterUserTest, TheOuterIdIsTheOneTheMapGives) {
  struct Case {
    std::string_view map;
    uid_t inside;
    uid_t outside;
  };
  const Case cases[] = {
      {"         0          0 4294967295\n", 1000, 1000},  // no user namespace of its own
      {"         0       4242          1\n", 0, 4242},       // unshare -r
      {"         0       4242          1\n", 1, 1},          // not mapped
      {"         0     100000      65536\n", 65535, 165535},  // a container's range, its last ID
      {"         0     100000      65536\n", 65536, 65536},   // one past it
      {"         0       1000          1\n         1     100000      65536\n", 1, 100000},  // the second line
      {"0 1000 1", 0, 1000},                                   // no newline at the end
      {"", 7, 7},
      {"0 x 1\n", 0, 0},  // not a map
      {"0 1000\n", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(OuterUid(c.inside, c.map), c.outside) << "'" << c.map << "' " << c.inside;
}

}  // namespace
}  // namespace velkutra::platform
