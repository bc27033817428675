// A job where the system refuses memory at any one point, from its first
// commit to its closing line, still ends as it should: every block released,
// the closing line said, no exception out of the job. Each allocation is
// failed in turn (the 1st, the 2nd, ...) until a job sees no failure, on the
// real Linux memory services and the real terminal watch, in a child process
// whose standard error is a terminal of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "CountedNew.h"
#include "JobProgress.h"
#include "Main.h"
#include "core/SysUtils.h"

namespace velkutra {
namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::int64_t kJobMiB = 40;  // two looks at the memory figures, several redraws
constexpr long kMostAllocations = 20000;
constexpr std::string_view kJobOver = "[the job is over]";  // on a line of its own

// The system's memory services, counting the blocks held, reporting a small
// machine so that the job is short, and counting allocations from the first commit.
class CountingMemory final : public platform::MemoryServices {
 public:
  explicit CountingMemory(long failAt) : failAt_(failAt) {}
  platform::MemoryStatus QueryStatus() override { return {kJobMiB * kMiB, kJobMiB * kMiB}; }
  void BeginRun(std::int64_t blocks) override { real_.BeginRun(blocks); }
  void EndRun() override { real_.EndRun(); }
  void* CommitBlock() override {
    if (!counting_) testing::StartCountingNew(failAt_);
    counting_ = true;
    void* const block = real_.CommitBlock();
    if (block != nullptr) ++held;
    return block;
  }
  void ReleaseBlock(void* block) override {
    real_.ReleaseBlock(block);
    --held;
  }
  std::string WhyRefused() const override { return real_.WhyRefused(); }

  int held = 0;

 private:
  platform::MemoryServices& real_ = platform::SystemMemory();
  long failAt_;
  bool counting_ = false;
};

// What the child says of its job, through a pipe.
struct Outcome {
  bool failed = false;  // the allocation to fail was reached
  int held = -1;        // blocks held when the job had ended
};

// A VmData limit this far above what the process has: the job's commits are refused part of the way.
std::uint64_t DataLimitAbove(std::uint64_t room) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmData:")) return std::stoull(line.substr(7)) * 1024 + room;
  }
  return RLIM_INFINITY;
}

// The job of the form, its standard error on the terminal, the failAt-th
// allocation failed. An exception out of the job ends the child as it would
// end the program: in std::terminate.
[[noreturn]] void RunJobInChild(const char* terminal, int report, long failAt, bool dataLimit) noexcept {
  setsid();
  const int slave = open(terminal, O_RDWR);
  ioctl(slave, TIOCSCTTY, 0);
  dup2(slave, STDERR_FILENO);
  setenv("TERM", "xterm", 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  if (dataLimit) {
    const rlimit limit{DataLimitAbove(24 * kMiB), RLIM_INFINITY};
    setrlimit(RLIMIT_DATA, &limit);
  }
  SetParams({"100"});
  CountingMemory memory(failAt);
  TMainForm form(nullptr, memory);
  // The end sound is not this test's: the job ends in the close query.
  form.SetOnCloseQuery([](TObject*, bool&) { testing::StopCountingNew(); });
  // A clock a quarter of a redraw interval further at each look: some steps draw, most do not.
  auto now = std::chrono::steady_clock::time_point{};
  const TJobProgress progress(form, platform::WatchForTheJob(), [&now] {
    return now += TJobProgress::kRedrawInterval / 4;
  });
  form.TimerTimer(form.Timer);
  const Outcome outcome{testing::FailedNew(), memory.held};
  const bool reported = write(report, &outcome, sizeof outcome) == sizeof outcome;
  const std::string over = "\n" + std::string(kJobOver) + "\n";
  _exit(reported && write(STDERR_FILENO, over.data(), over.size()) > 0 ? 0 : 1);
}

// What the child wrote on the terminal until it wrote kJobOver, or, where it
// died first, until the terminal has stayed quiet for a second after its end.
// The test keeps the terminal open itself: where the last one closes, Linux
// may drop what the reader has not yet read.
std::string ReadUntilTheJobIsOver(int master, pid_t child, int& status) {
  std::string text;
  bool ended = false;
  while (text.find(kJobOver) == std::string::npos) {
    pollfd terminal{master, POLLIN, 0};
    if (poll(&terminal, 1, ended ? 1000 : 100) > 0) {
      char buffer[4096];
      const ssize_t count = read(master, buffer, sizeof buffer);
      if (count > 0) text.append(buffer, static_cast<std::size_t>(count));
    } else if (ended) {
      break;
    } else {
      ended = waitpid(child, &status, WNOHANG) == child;
    }
  }
  if (!ended) waitpid(child, &status, 0);
  return text;
}

struct Seen {
  int status = 0;
  std::string text;  // what the job wrote on its terminal
  Outcome outcome;
};

Seen RunJob(long failAt, bool dataLimit) {
  Seen seen;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return seen;
  const std::string terminal = ptsname(master);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return seen;
  const int keptOpen = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  const pid_t child = fork();
  if (child == 0) RunJobInChild(terminal.c_str(), report[1], failAt, dataLimit);
  close(report[1]);
  seen.text = ReadUntilTheJobIsOver(master, child, seen.status);
  close(keptOpen);
  if (read(report[0], &seen.outcome, sizeof seen.outcome) != sizeof seen.outcome) seen.outcome = {};
  close(report[0]);
  close(master);
  return seen;
}

// Fails the 1st, 2nd, ... allocation of the job until one sees no failure;
// the text of that last job.
std::string FailEachAllocationInTurn(bool dataLimit) {
  long failAt = 1;
  Seen seen;
  for (; failAt <= kMostAllocations; ++failAt) {
    seen = RunJob(failAt, dataLimit);
    const std::string where = "allocation " + std::to_string(failAt) + " failed; the terminal:\n" + seen.text;
    EXPECT_TRUE(WIFEXITED(seen.status) && WEXITSTATUS(seen.status) == 0)
        << "the job ended with status " << seen.status << ", " << where;
    EXPECT_EQ(seen.text.find("terminate called"), std::string::npos) << where;
    EXPECT_EQ(seen.outcome.held, 0) << "blocks left held, " << where;
    EXPECT_NE(seen.text.find("velkutra: churned "), std::string::npos) << "no closing line, " << where;
    if (::testing::Test::HasFailure() || !seen.outcome.failed) break;
  }
  EXPECT_LT(failAt, kMostAllocations) << "a job with no allocation left to fail";
  return seen.text;
}

TEST(AllocationFailureTest, AJobEndsWholeWhereverAnAllocationFails) { FailEachAllocationInTurn(false); }

// Its commits refused part of the way, as the system refuses them: the job
// that no failure reached says why it stopped.
TEST(AllocationFailureTest, AJobTheSystemStopsEndsWholeWhereverAnAllocationFails) {
  const std::string text = FailEachAllocationInTurn(true);
  EXPECT_NE(text.find("velkutra: stopped at "), std::string::npos) << text;
}

}  // namespace
}  // namespace velkutra
