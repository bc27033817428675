// Linux: who serves a unix socket, asked without waiting on the server.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace velkutra::platform {

// The user whose process listens on the socket at path (in the abstract
// namespace if abstract), as the kernel recorded it (SO_PEERCRED); nothing
// where no connection is taken at once (no socket, a full queue).
std::optional<uid_t> ListenerOf(const std::string& path, bool abstract = false);

// Whether this user (or, with rootToo, root) listens there.
bool ServedByThisUser(const std::string& path, bool abstract = false, bool rootToo = false);

}  // namespace velkutra::platform
