#include "platform/linux/desktop/PulseClient.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "platform/linux/desktop/PrivateFolders.h"
#include "platform/linux/desktop/SocketPeer.h"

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

// The socket file a server entry names ("unix:/path" or "/path", after an
// optional "{machine-id}"); empty for a network server.
std::string SocketFileOf(std::string entry) {
  if (entry.front() == '{') {
    const std::size_t end = entry.find('}');
    entry = end == std::string::npos ? "" : entry.substr(end + 1);
  }
  if (entry.rfind("unix:", 0) == 0) return entry.substr(5);
  return !entry.empty() && entry.front() == '/' ? entry : "";
}

}  // namespace

std::string TrustedPulseServers(const std::string& servers) {
  std::istringstream entries(servers);
  std::string trusted;
  for (std::string entry; entries >> entry;) {
    const std::string socketFile = SocketFileOf(entry);
    // A network server is bounded by libpulse itself: 5 s to connect and
    // 30 s for each reply.
    if (!socketFile.empty() && !ServedByThisUser(socketFile, false, true)) continue;
    trusted += (trusted.empty() ? "" : " ") + entry;
  }
  return trusted;
}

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
  // The user's own choice stays where it names no socket of another user's,
  // which libpulse would wait on for a minute and give the user's cookie to.
  if (const std::string servers = TrustedPulseServers(Variable("PULSE_SERVER")); !servers.empty()) {
    setenv("PULSE_SERVER", servers.c_str(), 1);
    return;
  }
  unsetenv("PULSE_SERVER");
  if (const std::string runtime = Variable("PULSE_RUNTIME_PATH"); !runtime.empty()) {
    if (IsPrivateFolder(runtime)) return;
    unsetenv("PULSE_RUNTIME_PATH");
  }
  const PulseSettings settings = ChoosePulseSettings(RuntimeFolders(), CookieFiles());
  if (!settings.runtimePath.empty()) setenv("PULSE_RUNTIME_PATH", settings.runtimePath.c_str(), 1);
  if (!settings.server.empty()) setenv("PULSE_SERVER", settings.server.c_str(), 1);
  if (!settings.cookie.empty() && Variable("PULSE_COOKIE").empty()) {
    setenv("PULSE_COOKIE", settings.cookie.c_str(), 1);
  }
}

}  // namespace velkutra::platform
