// A kernel file opened once and read from its start at each look, through a
// buffer of the caller's: lines across pieces, a line or a file too large for
// the buffer refused rather than cut, contents changed between reads seen,
// and failures named with the file and the errno.
#include "platform/linux/KernelFile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "FakeRoot.h"

namespace velkutra::platform {
namespace {

using velkutra::testing::FakeRoot;

// Runs KernelFile over small files in a FakeRoot tree, with buffers sized so that lines and files
// end just at or just past the buffer's edge. Lines keeps what the callback saw beside the
// returned errno, because a read that fails midway has already handed over its earlier lines.
// LinesOf does this for the line-wise tests, while the others call Read for the whole text.
struct Lines {
  std::vector<std::string> seen;
  int error = 0;
};

Lines LinesOf(const KernelFile& file, std::size_t bufferSize) {
  std::vector<char> buffer(bufferSize);
  Lines lines;
  // Each view is copied into a string, since the buffer it may point into is gone when this
  // function returns.
  lines.error = file.ForEachLine(buffer, [&lines](std::string_view line) { lines.seen.emplace_back(line); });
  return lines;
}

TEST(KernelFileTest, LinesComeWholeAcrossPiecesOrTheReadFails) {
  const std::string fifteen(15, 'f');
  // The newline needs room too. In 16 bytes, fifteen characters and their newline just fit, while
  // sixteen characters leave no place for it and give EFBIG, after the line before them was
  // delivered. The 23 bytes of the four names need at least three fills of the 8-byte buffer.
  const struct {
    const char* what;
    std::string text;
    std::size_t buffer;
    std::vector<std::string> lines;
    int error;
  } cases[] = {
      {"in one piece", "one\n\ntwo\n", 64, {"one", "", "two"}, 0},
      {"the last line without its newline", "one\nlast", 64, {"one", "last"}, 0},
      {"lines across many pieces", "alpha\nbeta\ngamma\ndelta\n", 8, {"alpha", "beta", "gamma", "delta"}, 0},
      {"a line one short of the buffer, with its newline filling it", fifteen + "\nx\n", 16, {fifteen, "x"}, 0},
      {"a line as long as the buffer", "a\n" + fifteen + "f\nb\n", 16, {"a"}, EFBIG},
      {"an empty file", "", 16, {}, 0},
  };
  FakeRoot root;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    root.Write("/text", c.text);
    const KernelFile file(root.Path() + "/text");
    const Lines lines = LinesOf(file, c.buffer);
    EXPECT_EQ(lines.error, c.error);
    EXPECT_EQ(lines.seen, c.lines);
  }
}

TEST(KernelFileTest, EachReadStartsAtTheStartAndSeesTheFileAsItIsNow) {
  FakeRoot root;
  root.Write("/memory.max", "268435456\n");
  // Opened once, before the rewrite below, so the later reads go through the same descriptor.
  const KernelFile file(root.Path() + "/memory.max");
  char buffer[64];
  EXPECT_EQ(file.Read(buffer).text, "268435456\n");
  EXPECT_EQ(file.Read(buffer).text, "268435456\n") << "read again from the start, not at the end";
  root.Write("/memory.max", "max\n");  // in place, as the kernel's own files change
  EXPECT_EQ(file.Read(buffer).text, "max\n");
  // Four bytes just hold max and its newline. Reading by lines must also go back to the start
  // after the calls of Read.
  EXPECT_EQ(LinesOf(file, 4).seen, std::vector<std::string>{"max"});
}

TEST(KernelFileTest, AFileLargerThanTheBufferIsRefusedWhole) {
  FakeRoot root;
  root.Write("/eight", "12345678");
  root.Write("/nine", "123456789");
  // Both files fill these eight bytes, so a full buffer alone does not tell a file that fits from
  // one that goes on.
  char buffer[8];
  // The KernelFile is a temporary that ends with this statement, so the text checked below must
  // not depend on it.
  const KernelFile::Text fits = KernelFile(root.Path() + "/eight").Read(buffer);
  EXPECT_EQ(fits.error, 0);
  EXPECT_EQ(fits.text, "12345678");
  const KernelFile::Text beyond = KernelFile(root.Path() + "/nine").Read(buffer);
  EXPECT_EQ(beyond.error, EFBIG);
  EXPECT_TRUE(beyond.text.empty());
}

TEST(KernelFileTest, FailuresNameTheFileAndTheErrno) {
  FakeRoot root;
  const KernelFile missing(root.Path() + "/missing");
  EXPECT_EQ(missing.OpenError(), ENOENT);
  EXPECT_TRUE(missing.Absent());
  EXPECT_EQ(Describe(missing.OpenFailure()), "could not open " + root.Path() + "/missing: No such file or directory");
  char buffer[16];
  // Linux opens a folder for reading but fails the read with EISDIR, which gives a file that is
  // open and still cannot be read.
  const KernelFile folder(root.Path());
  ASSERT_TRUE(folder.IsOpen());
  const int error = folder.Read(buffer).error;
  EXPECT_EQ(error, EISDIR);
  EXPECT_EQ(Describe(folder.Failure("read", error)), "could not read " + root.Path() + ": Is a directory");
  EXPECT_EQ(LinesOf(folder, 16).error, EISDIR);
  // No descriptor left: in a child, whose limit is none.
  const pid_t child = fork();
  // The limit is set in the child alone, so the test process can go on opening files.
  if (child == 0) {
    const rlimit none{0, 0};
    // A new descriptor must be numbered below the limit, so with zero every open fails with
    // EMFILE.
    setrlimit(RLIMIT_NOFILE, &none);
    const KernelFile meminfo("/proc/meminfo");
    // Absent must be false here: the file exists and only the open failed.
    const bool named = meminfo.OpenError() == EMFILE && !meminfo.Absent() &&
                       Describe(meminfo.OpenFailure()) == "could not open /proc/meminfo: Too many open files";
    // The result travels as the exit status, since a failed expectation in the child would not be
    // recorded in the parent. _exit runs no exit handlers and does not flush the stdio buffers
    // copied by fork.
    _exit(named ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "EMFILE named: status " << status;
}

}  // namespace
}  // namespace velkutra::platform
