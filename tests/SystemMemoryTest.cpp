// The system's own memory services, on whichever system the tests run.
#include <gtest/gtest.h>

#include "platform/Platform.h"
#include "qzMaxMems.h"

namespace velkutra::platform {
namespace {

TEST(SystemMemoryTest, ReportsPlausibleFigures) {
  const MemoryStatus status = SystemMemory().QueryStatus();
  EXPECT_GT(status.totalPhys, 64ull << 20);
  EXPECT_GT(status.availPhys, 0u);
  EXPECT_LE(status.availPhys, status.totalPhys);
}

TEST(SystemMemoryTest, BlocksAreWritableAndDistinct) {
  MemoryServices& memory = SystemMemory();
  // Both blocks are held at once, since a block released early could be handed out again at the
  // same address.
  void* const first = memory.CommitBlock();
  void* const second = memory.CommitBlock();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Volatile makes the compiler perform each store and load, so the checks read real memory.
  auto* const a = static_cast<volatile unsigned char*>(first);
  auto* const b = static_cast<volatile unsigned char*>(second);
  a[0] = 1;
  a[kBlockSize - 1] = 2;
  // If both pointers led to one block, this store would turn the 2 just written through a into 3.
  b[kBlockSize - 1] = 3;
  EXPECT_EQ(a[kBlockSize - 1], 2);  // the blocks do not overlap
  EXPECT_EQ(b[0], 0);               // fresh blocks are zeroed
  memory.ReleaseBlock(first);
  memory.ReleaseBlock(second);
}

TEST(SystemMemoryTest, ComponentChurnsRealMemory) {
  TqzMaxMems component(nullptr, SystemMemory());
  EXPECT_GT(component.TotalMemory(), 0);
  // No progress value is negative, so -1 shows that no event came.
  std::int64_t last = -1;
  int events = 0;
  component.SetOnProgress([&](TObject*, std::int64_t progress) {
    last = progress;
    ++events;
  });
  component.DefragMemory(8);
  // A full run raises two progress events per block, 8 * 2 = 16; a refused commit would end it
  // with fewer.
  EXPECT_EQ(events, 16);
  EXPECT_EQ(last, 100);
}

}  // namespace
}  // namespace velkutra::platform
