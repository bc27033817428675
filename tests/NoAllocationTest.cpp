// A churn run allocates nothing but its blocks: checked by counting every
// operator new of this test program while a run is in progress.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "qzMaxMems.h"

namespace {

bool counting = false;
long allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* const memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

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

  counting = true;
  component.DefragMemory(64);
  component.DefragMemory(100);  // the pool runs out: a refused commit ends the run
  counting = false;

  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(events, (1 + 128 + 1) + (1 + 64 + 1));
}

}  // namespace
}  // namespace velkutra
