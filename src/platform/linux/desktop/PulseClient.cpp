#include "platform/linux/desktop/PulseClient.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "platform/linux/desktop/PrivateFolders.h"

namespace velkutra::platform {
namespace {

// The permission bits of a folder of this user's that no one else may
// change; nothing for any other path.
std::optional<mode_t> PrivateFolderMode(const std::string& path) {
  const int dir = OpenPrivateFolder(path);
  if (dir < 0) return std::nullopt;
  struct stat info {};
  const bool known = fstat(dir, &info) == 0;
  close(dir);
  return known ? std::optional<mode_t>(info.st_mode & 07777) : std::nullopt;
}

bool IsPrivateFolder(const std::string& path) { return PrivateFolderMode(path).has_value(); }

// libpulse makes its runtime folder mode 0700 even where it exists: only a
// folder of that mode already is handed to it, so it changes nothing.
bool IsPrivateFolderOf0700(const std::string& path) { return PrivateFolderMode(path) == mode_t{0700}; }

bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

std::string Variable(const char* name) {
  const char* const value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string HomeFolder() {
  if (std::string home = Variable("HOME"); !home.empty()) return home;
  const passwd* const user = getpwuid(geteuid());  // single-threaded here
  return user != nullptr && user->pw_dir != nullptr ? user->pw_dir : "";
}

// Where libpulse looks for the user's cookie before it makes one.
std::vector<std::string> CookieFiles() {
  const std::string home = HomeFolder();
  std::string config = Variable("XDG_CONFIG_HOME");
  if (config.empty() && !home.empty()) config = home + "/.config";
  std::vector<std::string> files;
  if (!config.empty()) files.push_back(config + "/pulse/cookie");
  if (!home.empty()) files.push_back(home + "/.pulse-cookie");
  return files;
}

}  // namespace

PulseSettings ChoosePulseSettings(const std::vector<std::string>& runtimeFolders,
                                  const std::vector<std::string>& cookieFiles) {
  PulseSettings settings;
  for (const std::string& folder : runtimeFolders) {
    if (IsPrivateFolder(folder) && IsPrivateFolderOf0700(folder + "/pulse")) {
      settings.runtimePath = folder + "/pulse";
      break;
    }
  }
  for (std::size_t i = 0; settings.runtimePath.empty() && i < runtimeFolders.size(); ++i) {
    if (IsPrivateFolderOf0700(runtimeFolders[i])) settings.runtimePath = runtimeFolders[i];
  }
  if (settings.runtimePath.empty()) settings.server = "unix:/var/run/pulse/native";
  bool hasCookie = false;
  for (const std::string& file : cookieFiles) hasCookie = hasCookie || Exists(file);
  if (!hasCookie) settings.cookie = "/dev/zero";
  return settings;
}

void GuideThePulseClient() {
  if (!Variable("PULSE_SERVER").empty() || !Variable("PULSE_RUNTIME_PATH").empty()) return;
  const PulseSettings settings = ChoosePulseSettings(RuntimeFolders(), CookieFiles());
  if (!settings.runtimePath.empty()) setenv("PULSE_RUNTIME_PATH", settings.runtimePath.c_str(), 1);
  if (!settings.server.empty()) setenv("PULSE_SERVER", settings.server.c_str(), 1);
  if (!settings.cookie.empty() && Variable("PULSE_COOKIE").empty()) {
    setenv("PULSE_COOKIE", settings.cookie.c_str(), 1);
  }
}

}  // namespace velkutra::platform
