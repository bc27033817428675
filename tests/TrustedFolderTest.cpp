// Which folders the instance lock trusts: only a directory of the user's that
// nobody else may write, reached without a link at its last step; what the
// lock makes of the user's folders in /tmp when someone else named them
// first; and which lock files it keeps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "FakeRoot.h"
#include "platform/linux/TrustedFolder.h"
#include "platform/linux/instance/LockFolders.h"

namespace velkutra::platform {
namespace {

using velkutra::testing::FakeRoot;

// Has to differ from 1000 in the table below and from root's 0, since GiveAway is called only when
// the tests run as root and the entry must then belong to somebody else.
constexpr uid_t kSomeoneElse = 65534;

// Fills in only the type with its permission bits and the owner; the rest stays zero. The table
// can so pose owners and modes without touching the disk or needing root.
struct stat StatusOf(mode_t mode, uid_t owner) {
  struct stat status {};
  status.st_mode = mode;
  status.st_uid = owner;
  return status;
}

TEST(TrustedFolderTest, OnlyTheUsersOwnFolderThatNobodyElseWritesIsTrusted) {
  const uid_t user = 1000;
  struct Case {
    const char* label;
    mode_t mode;
    uid_t owner;
    Trust trust;
  };
  // For the user's own directories the write bits of group and others decide: 0755 & 022 is 0,
  // while 0770 & 022 is 020 and 0703 & 022 is 02. The sticky bit excuses nothing, and the link
  // with 0777 shows that the type is named before the open mode.
  const Case cases[] = {
      {"the user's, 0700", S_IFDIR | 0700, user, Trust::Trusted},
      {"the user's, 0755", S_IFDIR | 0755, user, Trust::Trusted},
      {"the user's, 0500 (a umask of 0277)", S_IFDIR | 0500, user, Trust::Trusted},
      {"someone else's", S_IFDIR | 0700, kSomeoneElse, Trust::NotTheUsers},
      {"root's, for a user", S_IFDIR | 0755, 0, Trust::NotTheUsers},
      {"group-writable", S_IFDIR | 0770, user, Trust::OpenToOthers},
      {"writable by others", S_IFDIR | 0703, user, Trust::OpenToOthers},
      {"sticky and open to all, as /tmp", S_IFDIR | 01777, user, Trust::OpenToOthers},
      {"a regular file", S_IFREG | 0700, user, Trust::NotADirectory},
      {"a link", S_IFLNK | 0777, user, Trust::NotADirectory},
  };
  for (const Case& c : cases) EXPECT_EQ(JudgeFolder(StatusOf(c.mode, c.owner), user), c.trust) << c.label;
}

class FolderOnDisk : public ::testing::Test {
 protected:
  std::string At(const std::string& name) const { return root_.Path() + "/" + name; }
  // mkdir's mode is cut by the umask: 0777 under 022 would become 0755, which counts as trusted,
  // so chmod sets the exact bits. A failed ASSERT leaves only this helper, not the test that
  // called it.
  void Folder(const std::string& name, mode_t mode) const {
    ASSERT_EQ(mkdir(At(name).c_str(), 0700), 0);
    ASSERT_EQ(chmod(At(name).c_str(), mode), 0);  // whatever the umask
  }
  void Link(const std::string& name, const std::string& to) const {
    ASSERT_EQ(symlink(At(to).c_str(), At(name).c_str()), 0);
  }
  // lchown acts on the entry itself and does not follow a link. Giving a file to another uid takes
  // root, so callers check geteuid first.
  void GiveAway(const std::string& name) const { ASSERT_EQ(lchown(At(name).c_str(), kSomeoneElse, kSomeoneElse), 0); }
  // Opened at the first call and kept for the whole test; the number returned still belongs to
  // tmp_, so callers must not close it.
  int Tmp() {
    if (!tmp_.IsOpen()) tmp_ = Descriptor(open(root_.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return tmp_.Get();
  }

  FakeRoot root_;
  Descriptor tmp_;
};

TEST_F(FolderOnDisk, AFolderIsTrustedOnlyAsItIsOnDisk) {
  Folder("own", 0700);
  Folder("open", 0777);
  Folder("group", 0770);
  Link("link", "own");
  root_.Write("/file", "");
  // Someone else's: chowned where the test may, else root's own /, which
  // is not the user's.
  std::string elsewhere = "/";
  if (geteuid() == 0) {
    Folder("theirs", 0700);
    GiveAway("theirs");
    elsewhere = At("theirs");
  }
  // A path leading through a regular file fails with ENOTDIR rather than ENOENT, which is why
  // file/below and own/missing expect different verdicts.
  const struct {
    std::string path;
    Trust trust;
  } cases[] = {
      {At("own"), Trust::Trusted},        {At("open"), Trust::OpenToOthers}, {At("group"), Trust::OpenToOthers},
      {At("link"), Trust::Link},          {At("file"), Trust::NotADirectory}, {At("missing"), Trust::Missing},
      {At("own/missing"), Trust::Missing}, {elsewhere, Trust::NotTheUsers},   {At("file/below"), Trust::NotADirectory},
  };
  for (const auto& c : cases) {
    const TrustedFolder opened = OpenTrustedFolder(AT_FDCWD, c.path.c_str());
    EXPECT_EQ(opened.trust, c.trust) << c.path;
    // A refusal must never come with an open descriptor, so every case checks both halves of the
    // result.
    EXPECT_EQ(opened.folder.IsOpen(), c.trust == Trust::Trusted) << c.path;
  }
}

// The names of the folders a run trusts in tmp, by the inode each is.
std::vector<ino_t> InodesOf(const std::vector<Descriptor>& folders) {
  std::vector<ino_t> inodes;
  for (const Descriptor& folder : folders) {
    struct stat status {};
    fstat(folder.Get(), &status);
    inodes.push_back(status.st_ino);
  }
  return inodes;
}

// lstat gives a link's own inode, not its target's, so a test that rules out a followed link has
// to compare with the target as well. An absent path gives 0.
ino_t InodeAt(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

TEST_F(FolderOnDisk, TheFolderInTmpIsMadeWhereMissingAndFoundAgain) {
  const std::vector<Descriptor> first = TmpFolders(Tmp(), "velkutra-7");
  ASSERT_EQ(InodesOf(first), std::vector<ino_t>{InodeAt(At("velkutra-7"))});
  struct stat status {};
  ASSERT_EQ(stat(At("velkutra-7").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  // first still holds its descriptor open here, so the inode number cannot have been freed and
  // reused by a newly made folder.
  EXPECT_EQ(InodesOf(TmpFolders(Tmp(), "velkutra-7")), InodesOf(first)) << "the next start finds the same folder";
}

TEST_F(FolderOnDisk, ANameSomeoneElseTookFirstLeavesAFolderOfAnUnforeseenName) {
  Folder("target", 0700);
  // Each squat has its own name, so a folder made for one case cannot be found by the next. The
  // link's target is a 0700 folder of the user's: judged by itself it would be trusted, and only
  // the inode tells that the link was followed.
  const struct {
    const char* name;
    const char* label;
    std::function<void(const std::string&)> make;
  } squats[] = {
      {"velkutra-1", "a file", [&](const std::string& name) { root_.Write("/" + name, ""); }},
      {"velkutra-2", "a link to a folder of the user's", [&](const std::string& name) { Link(name, "target"); }},
      {"velkutra-3", "a folder open to all", [&](const std::string& name) { Folder(name, 0777); }},
  };
  for (const auto& squat : squats) {
    squat.make(squat.name);
    const std::vector<Descriptor> found = TmpFolders(Tmp(), squat.name);
    ASSERT_EQ(found.size(), 1u) << squat.label;
    const ino_t made = InodesOf(found)[0];
    EXPECT_NE(made, InodeAt(At(squat.name))) << squat.label;
    EXPECT_NE(made, InodeAt(At("target"))) << squat.label << ": the link is not followed";
    EXPECT_EQ(InodesOf(TmpFolders(Tmp(), squat.name)), std::vector<ino_t>{made}) << squat.label << ": found again";
  }
}

TEST_F(FolderOnDisk, EveryFolderOfTheUsersIsFoundAndNoOneElses) {
  Folder("velkutra-9", 0700);          // made while nobody squatted
  Folder("velkutra-9.aaaaaaaa", 0700);  // made while someone did
  Folder("velkutra-9.open", 0777);
  Folder("velkutra-99", 0700);  // another user's number
  Folder("velkutra-9x", 0700);
  const std::vector<ino_t> expected{InodeAt(At("velkutra-9")), InodeAt(At("velkutra-9.aaaaaaaa"))};
  // Both sides are sorted because neither directory order nor inode numbers need follow the order
  // of creation.
  std::vector<ino_t> found = InodesOf(TmpFolders(Tmp(), "velkutra-9"));
  std::sort(found.begin(), found.end());
  std::vector<ino_t> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(found, sorted);
}

TEST_F(FolderOnDisk, AFolderAUmaskLeftUnwritableIsMadeWritableForTheUser) {
  // 0700 under a umask of 0277 leaves 0500, in which an ordinary user cannot create a file. The
  // umask belongs to the whole process, so it is put back before the first ASSERT can return
  // early.
  const mode_t old = umask(0277);
  const std::vector<Descriptor> found = TmpFolders(Tmp(), "velkutra-5");
  umask(old);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(OpenLockFile(found[0].Get(), "x.lock").IsOpen());
}

TEST_F(FolderOnDisk, OnlyARegularFileOfTheUsersIsALockFile) {
  Folder("folder", 0700);
  const Descriptor folder(open(At("folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  root_.Write("/elsewhere", "");
  ASSERT_EQ(symlinkat(At("elsewhere").c_str(), folder.Get(), "link.lock"), 0);
  // Opening a FIFO for reading or writing alone waits for the other end unless O_NONBLOCK is
  // given, so this case would also show a blocking open, as a hang.
  ASSERT_EQ(mkfifoat(folder.Get(), "fifo.lock", 0600), 0);
  ASSERT_EQ(mkdirat(folder.Get(), "folder.lock", 0700), 0);
  struct Case {
    std::string name;
    bool kept;
  };
  // new.lock comes twice on purpose: the first pass creates it, the second opens the file already
  // there.
  std::vector<Case> cases{{"new.lock", true}, {"new.lock", true}, {"link.lock", false},
                          {"fifo.lock", false}, {"folder.lock", false}};
  // Root passes the permission bits anyway, so a refusal here has to come from looking at the
  // owner.
  if (geteuid() == 0) {  // a file of someone else's can only be made by root
    root_.Write("/folder/theirs.lock", "");
    GiveAway("folder/theirs.lock");
    cases.push_back({"theirs.lock", false});
  }
  for (const Case& c : cases) EXPECT_EQ(OpenLockFile(folder.Get(), c.name.c_str()).IsOpen(), c.kept) << c.name;
  struct stat status {};
  ASSERT_EQ(fstatat(folder.Get(), "new.lock", &status, 0), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace velkutra::platform
