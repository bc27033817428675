// A churn run allocates nothing but its blocks: checked by counting every
// operator new of this test program while a run is in progress.
#include <gtest/gtest.h>

#include <vector>

#include "CountedNew.h"
#include "qzMaxMems.h"

namespace velkutra {
namespace {

// Blocks from a pool made beforehand, so the services themselves allocate nothing.
class PooledMemory final : public platform::MemoryServices {
 public:
  explicit PooledMemory(std::size_t blocks) : storage_(blocks * platform::kBlockSize), free_(blocks) {
    for (std::size_t i = 0; i < blocks; ++i) free_[i] = storage_.data() + i * platform::kBlockSize;
  }
  platform::MemoryStatus QueryStatus() override { return {1ull << 30, 1ull << 29}; }
  void* CommitBlock() override { return free_.empty() ? nullptr : Take(); }
  void ReleaseBlock(void* block) override { free_.push_back(static_cast<unsigned char*>(block)); }

 private:
  void* Take() {
    void* const block = free_.back();
    free_.pop_back();
    return block;
  }
  std::vector<unsigned char> storage_;
  std::vector<unsigned char*> free_;  // its capacity never has to grow
};

TEST(NoAllocationTest, RunAllocatesNothingButItsBlocks) {
  PooledMemory memory(64);
  TqzMaxMems component(nullptr, memory);
  long events = 0;
  component.SetOnBeforeDefrag([&events](TObject*) { ++events; });
  component.SetOnProgress([&events](TObject*, std::int64_t) { ++events; });
  component.SetOnAfterDefrag([&events](TObject*) { ++events; });

  testing::StartCountingNew();
  component.DefragMemory(64);
  component.DefragMemory(100);  // the pool runs out: a refused commit ends the run
  testing::StopCountingNew();

  EXPECT_EQ(testing::CountedNews(), 0);
  EXPECT_EQ(events, (1 + 128 + 1) + (1 + 64 + 1));
}

}  // namespace
}  // namespace velkutra
