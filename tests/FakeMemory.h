// Memory services that hand out ordinary buffers and record what happens to
// them, and can refuse a commit on demand. Where the stores need no checking,
// the blocks are overlapping windows of one buffer: a job of thousands of MiB
// then writes the same few MiB over and over, in the cache, instead of
// faulting in a fresh GiB (slow on a virtual machine).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace velkutra::testing {

class FakeMemory final : public platform::MemoryServices {
 public:
  static constexpr unsigned char kFill = 0xA5;  // what a block holds before the stores

  explicit FakeMemory(std::uint64_t total = 8ull << 30, std::uint64_t available = 3ull << 30)
      : status_{total, available} {}
  ~FakeMemory() override = default;

  platform::MemoryStatus QueryStatus() override {
    ++statusQueries;
    return status_;
  }

  void BeginRun(std::int64_t blocks) override {
    runs.push_back("begin " + std::to_string(blocks) + " live " + std::to_string(LiveBlocks()));
  }
  void EndRun() override { runs.push_back("end live " + std::to_string(LiveBlocks())); }

  void* CommitBlock() override {
    if (failAtCommit >= 0 && commits == failAtCommit) return nullptr;
    void* address = Window(live_.size());
    std::unique_ptr<std::uint32_t[]> block;
    if (verifyStores) {
      block = spare_.empty() ? std::make_unique_for_overwrite<std::uint32_t[]>(kWords) : TakeSpare();
      std::fill_n(reinterpret_cast<unsigned char*>(block.get()), platform::kBlockSize, kFill);
      address = block.get();
    }
    live_.push_back(address);
    owned_.push_back(std::move(block));
    ++commits;
    log.push_back(Entry('C', IndexOf(address)));
    return address;
  }

  void ReleaseBlock(void* address) override {
    const int index = IndexOf(address);
    if (index < 0) {
      log.push_back("bad release");
      return;
    }
    const auto slot = static_cast<std::size_t>(index);
    if (auto& block = owned_[slot]) {
      const std::uint32_t* const words = block.get();
      if (std::any_of(words, words + kWords, [](std::uint32_t w) { return w != 0; })) ++untouchedReleases;
      spare_.push_back(std::move(block));
    }
    live_[slot] = nullptr;
    ++releases;
    log.push_back(Entry('R', index));
  }

  int LiveBlocks() const { return commits - releases; }
  // Starts the log afresh; with no block live, block numbers start at 0 again.
  void ClearLog() {
    log.clear();
    if (LiveBlocks() != 0) return;
    live_.clear();
    owned_.clear();
  }
  void SetStatus(std::uint64_t total, std::uint64_t available) { status_ = {total, available}; }
  std::string WhyRefused() const override { return refusal; }

  int commits = 0;
  int releases = 0;
  int untouchedReleases = 0;  // blocks released without every word written as zero
  int statusQueries = 0;
  int failAtCommit = -1;     // index of the commit to refuse, or -1
  std::string refusal;       // why it refuses, as the system would say; empty: the reserve
  bool verifyStores = true;  // fill blocks and check on release that every word was zeroed
  std::vector<std::string> log;  // "C<n>" / "R<n>" in order, n the commit index
  std::vector<std::string> runs;  // "begin <blocks> live <n>" / "end live <n>", n the blocks then live

 private:
  static constexpr std::size_t kWords = platform::kBlockSize / sizeof(std::uint32_t);
  static constexpr std::size_t kWindows = 2048;
  static constexpr std::size_t kWindowStep = 16;  // words: one cache line

  static std::string Entry(char kind, int index) {
    std::string entry(1, kind);
    entry += std::to_string(index);
    return entry;
  }

  int IndexOf(const void* address) const {
    for (std::size_t i = 0; i < live_.size(); ++i) {
      if (live_[i] != nullptr && live_[i] == address) return static_cast<int>(i);
    }
    return -1;
  }

  // The window of a commit: windows kWindows commits apart share an address,
  // and no more than the component's cap of 1024 blocks are ever live at once.
  static void* Window(std::size_t commit) {
    static const auto windows = std::make_unique<std::uint32_t[]>(kWords + kWindows * kWindowStep);
    return windows.get() + (commit % kWindows) * kWindowStep;
  }

  std::unique_ptr<std::uint32_t[]> TakeSpare() {
    auto block = std::move(spare_.back());
    spare_.pop_back();
    return block;
  }

  platform::MemoryStatus status_;
  std::vector<void*> live_;                              // by commit number; null once released
  std::vector<std::unique_ptr<std::uint32_t[]>> owned_;  // by commit number: a checked block, or null
  // Released buffers of every fake, for reuse: fresh pages are slow to fault in.
  static inline std::vector<std::unique_ptr<std::uint32_t[]>> spare_;
};

}  // namespace velkutra::testing
