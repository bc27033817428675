// Linux: the instance lock is an advisory file lock (flock, LOCK_EX|LOCK_NB:
// testing and taking in one step, freed by the kernel however the process
// ends, held on by a stopped process) on a file in each folder of the user's
// that no other user can write (LockFolders). Another user can make a folder
// useless by making its name first, but can neither take nor hold a lock in
// a folder of the user's, nor keep a folder of the user's from being made.
//
// A run takes the lock in every folder it trusts, in one order for all runs
// (by the lock file's device and inode), and is the second instance as soon
// as one of them is held. Two runs that trust a folder in common meet there,
// whatever else differs between their environments, and of two that race,
// exactly one gets through: the first lock that both try goes to one of them,
// and the one it went to holds every lock before it too. Every run has its
// folder in /tmp, so two runs of the user's that share a /tmp always meet.
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

#include "platform/Platform.h"
#include "platform/linux/TrustedFolder.h"
#include "platform/linux/instance/LockFolders.h"

namespace velkutra::platform {
namespace {

enum class Outcome { Taken, HeldElsewhere, Failed };

struct LockFile {
  Descriptor file;
  dev_t device;
  ino_t inode;
};

// One file seen through two folders (XDG_RUNTIME_DIR is /run/user/<uid>, a
// bind mount) is locked once: a second flock of it would be refused by the first.
std::vector<LockFile> InOneOrderForAll(std::vector<Descriptor> files) {
  std::vector<LockFile> ordered;
  for (Descriptor& file : files) {
    struct stat status {};
    if (fstat(file.Get(), &status) == 0) ordered.push_back({std::move(file), status.st_dev, status.st_ino});
  }
  const auto key = [](const LockFile& lock) { return std::tie(lock.device, lock.inode); };
  std::sort(ordered.begin(), ordered.end(), [&](const LockFile& a, const LockFile& b) { return key(a) < key(b); });
  const auto same = [&](const LockFile& a, const LockFile& b) { return key(a) == key(b); };
  ordered.erase(std::unique(ordered.begin(), ordered.end(), same), ordered.end());
  return ordered;
}

Outcome Take(const Descriptor& file) {
  for (;;) {
    if (flock(file.Get(), LOCK_EX | LOCK_NB) == 0) return Outcome::Taken;
    if (errno == EWOULDBLOCK) return Outcome::HeldElsewhere;
    if (errno != EINTR) return Outcome::Failed;  // no lock to be had there (ENOLCK): one folder fewer
  }
}

// The locks this process holds; one instance lock per process.
std::vector<Descriptor>& Held() {
  static std::vector<Descriptor> held;
  return held;
}

std::string FileNameOf(const char* name) {
  std::string file = name;
  std::replace(file.begin(), file.end(), '/', '-');
  return file + ".lock";
}

}  // namespace

InstanceLock::InstanceLock(const char* name) {
  std::vector<Descriptor>& held = Held();
  for (LockFile& lock : InOneOrderForAll(OpenLockFiles(FileNameOf(name).c_str()))) {
    switch (Take(lock.file)) {
      case Outcome::Taken:
        held.push_back(std::move(lock.file));
        break;
      case Outcome::HeldElsewhere:
        held.clear();  // a refused start shows its box holding none of them
        heldElsewhere_ = true;
        return;
      case Outcome::Failed:
        break;
    }
  }
  unguarded_ = held.empty();
}

InstanceLock::~InstanceLock() { Held().clear(); }

// The lock is held to the end of the process, as a named mutex lives on with its handle.
void InstanceLock::Release() {}

}  // namespace velkutra::platform
