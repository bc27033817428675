// The reader of D-Bus addresses (DBUS_SESSION_BUS_ADDRESS and
// DBUS_SYSTEM_BUS_ADDRESS): the sockets it finds are those a reference finds,
// written apart from it, and any path, as the program writes its address,
// reads back as itself.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "platform/linux/desktop/SessionBus.h"

namespace velkutra::fuzz {
namespace {

using velkutra::platform::BusSocket;

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (const char c : text) {
    if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

int Hex(char c) {
  const std::string digits = "0123456789abcdef";
  const char lower = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  const std::size_t at = digits.find(lower);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

std::optional<std::string> Decoded(const std::string& value) {
  std::string decoded;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      decoded += value[i];
    } else if (i + 2 < value.size() && Hex(value[i + 1]) >= 0 && Hex(value[i + 2]) >= 0) {
      decoded += static_cast<char>(Hex(value[i + 1]) * 16 + Hex(value[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return decoded;
}

// Entries split at ';' (empty ones passed over), each "unix:" and pairs split
// at ',' (a ',' may end the list), each with a '='; of the keys path and
// abstract exactly one.
std::optional<std::vector<BusSocket>> Reference(const std::string& address) {
  std::vector<BusSocket> sockets;
  for (const std::string& entry : Split(address, ';')) {
    if (entry.empty()) continue;
    if (entry.rfind("unix:", 0) != 0) return std::nullopt;
    std::vector<BusSocket> named;
    std::string pairs = entry.substr(5);
    if (!pairs.empty() && pairs.back() == ',') pairs.pop_back();
    for (const std::string& pair : pairs.empty() ? std::vector<std::string>{} : Split(pairs, ',')) {
      const std::size_t equals = pair.find('=');
      if (equals == std::string::npos) return std::nullopt;
      const std::string key = pair.substr(0, equals);
      if (key != "path" && key != "abstract") continue;
      const std::optional<std::string> value = Decoded(pair.substr(equals + 1));
      if (!value) return std::nullopt;
      named.push_back(BusSocket{*value, key == "abstract"});
    }
    if (named.size() != 1) return std::nullopt;
    sockets.push_back(named.front());
  }
  return sockets;
}

std::string Show(const std::optional<std::vector<BusSocket>>& sockets) {
  if (!sockets) return "none";
  std::string shown;
  for (const BusSocket& socket : *sockets) shown += (socket.abstract ? "[@" : "[") + socket.path + "]";
  return shown;
}

}  // namespace
}  // namespace velkutra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkutra::fuzz;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto found = velkutra::platform::BusSockets(text);
  const auto expected = Reference(text);
  Check(found == expected, "not the sockets the reference finds",
        "'" + text + "': " + Show(found) + " against " + Show(expected));
  const auto back = velkutra::platform::BusSockets(velkutra::platform::BusAddressOf(text));
  Check(back == std::vector<BusSocket>{BusSocket{text, false}}, "a path written as an address does not read back",
        "'" + text + "': " + Show(back));
  return 0;
}
