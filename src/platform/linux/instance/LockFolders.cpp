/*
 * Gathers candidate folders from the environment, /run/user and /tmp, then opens or creates a file
 * of one given name in each. Once a folder is open, the work inside it goes through its
 * descriptor, so a path renamed meanwhile cannot swap in another folder. A folder or file that
 * fails a check drops out, and the result is empty where none passes.
 */
#include "platform/linux/instance/LockFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/linux/instance/OuterUser.h"

namespace velkutra::platform {
namespace {

constexpr mode_t kPrivate = S_IRWXU;
constexpr int kTriesForAName = 16;

// The dot keeps one ID from matching a longer one: for "velkutra-100", the entry
// "velkutra-100.0000beef" passes and "velkutra-1000" does not. A shorter entry already fails the
// first comparison, so the index stays in range.
bool IsOneOfTheUsers(std::string_view entry, std::string_view name) {
  return entry.substr(0, name.size()) == name && (entry.size() == name.size() || entry[name.size()] == '.');
}

// A umask such as 0277 would have left the user's own folder without the
// write permission the lock file needs.
void LetTheUserWrite(int folder) {
  struct stat status {};
  if (fstat(folder, &status) == 0 && (status.st_mode & kPrivate) != kPrivate) {
    // Only adds bits: 0500, which mkdir leaves under that umask, becomes 0700.
    fchmod(folder, (status.st_mode & 07777) | kPrivate);
  }
}

std::vector<Descriptor> FindTmpFolders(int tmp, const std::string& name) {
  std::vector<Descriptor> found;
  // A descriptor of its own, since closedir closes it while tmp stays the caller's, and since a
  // second scan must start at the first entry again.
  const int listed = openat(tmp, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return found;
  DIR* const entries = fdopendir(listed);
  if (entries == nullptr) {
    close(listed);
    return found;
  }
  while (const dirent* entry = readdir(entries)) {
    if (!IsOneOfTheUsers(entry->d_name, name)) continue;
    TrustedFolder folder = OpenTrustedFolder(tmp, entry->d_name);
    if (folder.trust != Trust::Trusted) continue;
    LetTheUserWrite(folder.folder.Get());
    found.push_back(std::move(folder.folder));
  }
  closedir(entries);
  return found;
}

// A folder of a name nobody can know beforehand, so nobody can have made it first.
void MakeUnforeseenFolder(int tmp, const std::string& name) {
  for (int attempt = 0; attempt < kTriesForAName; ++attempt) {
    unsigned int random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", random);
    // Only a name already taken is worth another try; any other error would meet the next name
    // too.
    if (mkdirat(tmp, (name + suffix).c_str(), kPrivate) == 0 || errno != EEXIST) return;
  }
}

}  // namespace

std::vector<Descriptor> TmpFolders(int tmp, const std::string& name) {
  mkdirat(tmp, name.c_str(), kPrivate);  // already there: checked below, whoever made it
  std::vector<Descriptor> found = FindTmpFolders(tmp, name);
  // The second scan puts the new folder through the same check as the others.
  if (found.empty()) {
    MakeUnforeseenFolder(tmp, name);
    found = FindTmpFolders(tmp, name);
  }
  return found;
}

Descriptor OpenLockFile(int folder, const char* fileName) {
  // Read-only is enough for flock, and a file left 0400 by a umask still opens.
  Descriptor file(openat(folder, fileName,
                         O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, S_IRUSR | S_IWUSR));
  struct stat status {};
  if (!file.IsOpen() || fstat(file.Get(), &status) != 0) return {};
  // Checked on the open descriptor, so the file cannot be exchanged between check and use.
  // O_NONBLOCK lets the open return even where the name is a FIFO without a writer.
  if (!S_ISREG(status.st_mode) || status.st_uid != geteuid()) return {};
  return file;
}

// One folder reached by two paths gives two descriptors of the same file, so the caller has to
// weed out duplicates before locking.
std::vector<Descriptor> OpenLockFiles(const char* fileName) {
  const std::string uid = std::to_string(LockOwnerUid());
  std::vector<Descriptor> folders;
  const auto keep = [&](TrustedFolder opened) {
    if (opened.trust == Trust::Trusted) folders.push_back(std::move(opened.folder));
  };
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    keep(OpenTrustedFolder(AT_FDCWD, runtime));
  }
  keep(OpenTrustedFolder(AT_FDCWD, ("/run/user/" + uid).c_str()));
  if (const Descriptor tmp(open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); tmp.IsOpen()) {
    for (Descriptor& folder : TmpFolders(tmp.Get(), "velkutra-" + uid)) folders.push_back(std::move(folder));
  }
  std::vector<Descriptor> files;
  for (const Descriptor& folder : folders) {
    if (Descriptor file = OpenLockFile(folder.Get(), fileName); file.IsOpen()) files.push_back(std::move(file));
  }
  return files;
}

}  // namespace velkutra::platform
