// A job whose every allocation is refused from its first commit to its last
// release, on the real Linux memory services inside a memory control group
// with a limit (v1 here, v2 where the hierarchy is unified: scripts/cgroup2):
// each run ends whole with its closing line, its looks at the memory figures
// and at its huge pages read the group's files, and no allocation was even
// asked for. The job's progress handler is left out of the count: it draws
// for the watch, which allocates and leaves a line unsaid where refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FailingMalloc.h"
#include "JobProgress.h"
#include "Main.h"
#include "core/SysUtils.h"
#include "platform/linux/memory/LinuxMemory.h"

namespace velkutra {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kGroupLimit = 256ull << 20;

// The services of a real run, every allocation refused from the first commit to the last release.
class ArmedMemory final : public platform::MemoryServices {
 public:
  ArmedMemory(platform::LinuxMemory::Backing backing, platform::LinuxMemory::Layout layout)
      : real_(backing, layout) {}
  platform::MemoryStatus QueryStatus() override { return real_.QueryStatus(); }
  void BeginRun(std::int64_t blocks) override { real_.BeginRun(blocks); }
  void EndRun() override {
    real_.EndRun();
    if (armed_) refused += testing::DisarmFailingMalloc();
    armed_ = false;
  }
  void* CommitBlock() override {
    if (!armed_) testing::ArmFailingMalloc();
    armed_ = true;
    void* const block = real_.CommitBlock();
    if (block != nullptr) ++held;
    return block;
  }
  void ReleaseBlock(void* block) override {
    real_.ReleaseBlock(block);
    --held;
  }
  std::string WhyRefused() const override { return real_.WhyRefused(); }
  // While the job's progress handler draws.
  void Pause() {
    if (armed_) refused += testing::DisarmFailingMalloc();
  }
  void Resume() {
    if (armed_) testing::ArmFailingMalloc();
  }

  long refused = 0;
  int held = 0;

 private:
  platform::LinuxMemory real_;
  bool armed_ = false;
};

std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// A memory group of the test's with a limit: on v2 beside the test's own
// group (whose parent hands the memory controller down), else in v1's memory hierarchy.
class LimitedGroup {
 public:
  LimitedGroup() {
    const std::string own = FirstLine("/proc/self/cgroup");
    const bool unified = fs::exists("/sys/fs/cgroup/cgroup.controllers");
    if (unified && own.starts_with("0::")) {
      dir_ = fs::path("/sys/fs/cgroup" + own.substr(3)).parent_path() / Name();
      limitFile_ = "memory.max";
    } else {
      dir_ = fs::path("/sys/fs/cgroup/memory") / Name();
      limitFile_ = "memory.limit_in_bytes";
    }
    std::error_code error;
    fs::create_directory(dir_, error);
    std::ofstream(dir_ / limitFile_) << kGroupLimit;
    made_ = !error && fs::exists(dir_ / limitFile_) && FirstLine(dir_ / limitFile_) == std::to_string(kGroupLimit);
  }
  ~LimitedGroup() { rmdir(dir_.c_str()); }
  LimitedGroup(const LimitedGroup&) = delete;
  LimitedGroup& operator=(const LimitedGroup&) = delete;

  bool Made() const { return made_; }
  bool Unified() const { return limitFile_ == "memory.max"; }
  fs::path Dir() const { return dir_; }
  bool Enter() const {
    std::ofstream(dir_ / "cgroup.procs") << getpid();
    const std::string name = dir_.filename().string();
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
      if (line.ends_with(name)) return true;
    }
    return false;
  }

 private:
  static std::string Name() { return "velkutra-look-" + std::to_string(getpid()); }
  fs::path dir_;
  std::string limitFile_;
  bool made_ = false;
};

struct Outcome {
  long refused = -1;
  int held = -1;
  bool entered = false;
};

// The job of the form in the group, in a child whose standard error is a terminal of its own.
[[noreturn]] void RunJobInChild(const LimitedGroup& group, int report, const char* terminal,
                                platform::LinuxMemory::Backing backing, platform::LinuxMemory::Layout layout) {
  setsid();
  const int slave = open(terminal, O_RDWR);
  dup2(slave, STDERR_FILENO);
  setenv("TERM", "dumb", 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  Outcome outcome;
  outcome.entered = group.Enter();
  SetParams({"100"});
  ArmedMemory memory(backing, layout);
  TMainForm form(nullptr, memory);
  const TJobProgress progress(form, platform::WatchForTheJob());
  const TOnProgress step = form.qzMaxMems->OnProgress();
  form.qzMaxMems->SetOnProgress([&](TObject* sender, std::int64_t value) {
    memory.Pause();
    step(sender, value);
    memory.Resume();
  });
  form.TimerTimer(form.Timer);
  outcome.refused = memory.refused;
  outcome.held = memory.held;
  _exit(write(report, &outcome, sizeof outcome) == sizeof outcome ? 0 : 1);
}

struct Case {
  const char* name;
  platform::LinuxMemory::Backing backing;
  platform::LinuxMemory::Layout layout;
};

TEST(AllocationFreeLookTest, EveryRunEndsWholeAndNoneAsksForMemory) {
  const LimitedGroup group;
  if (!group.Made()) {
    const bool required = std::getenv("VELKUTRA_TEST_MEMORY_GROUPS") != nullptr;
    if (required) FAIL() << "no memory group could be made at " << group.Dir();
    GTEST_SKIP() << "no memory group could be made at " << group.Dir();
  }
  const Case cases[] = {
      {"pairs in huge pages, mapped populated", platform::LinuxMemory::Backing::MapPopulate,
       platform::LinuxMemory::Layout::HugePages},
      {"blocks of 4 KiB pages, backed by faults", platform::LinuxMemory::Backing::Faults,
       platform::LinuxMemory::Layout::Blocks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (group.Unified() ? ", v2" : ", v1"));
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_TRUE(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
    const std::string terminal = ptsname(master);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) RunJobInChild(group, report[1], terminal.c_str(), c.backing, c.layout);
    close(report[1]);
    // Until the child's end closes the terminal's last slave (EIO).
    std::string text;
    char piece[4096];
    for (ssize_t count; (count = read(master, piece, sizeof piece)) > 0;) {
      text.append(piece, static_cast<std::size_t>(count));
    }
    int status = 0;
    waitpid(child, &status, 0);
    Outcome outcome;
    if (read(report[0], &outcome, sizeof outcome) != sizeof outcome) outcome = {};
    close(report[0]);
    close(master);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << text;
    EXPECT_TRUE(outcome.entered) << "the child ran in the group";
    EXPECT_EQ(outcome.refused, 0) << "allocations asked for while the run held blocks: " << text;
    EXPECT_EQ(outcome.held, 0) << "blocks left held";
    EXPECT_NE(text.find("churned "), std::string::npos) << "the closing line: " << text;
    // The group was the memory the job took for the machine's: its looks read the group's files.
    EXPECT_NE(text.find("; group "), std::string::npos) << "the group's figures: " << text;
    EXPECT_EQ(text.find("could not"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace velkutra
