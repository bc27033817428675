// Linux process services used inside the platform layer.
#pragma once

#include <functional>

namespace velkutra::platform {

// Runs showBox (which shows a modal box and says whether it could) in a child
// process of its own group, and waits for it. A signal that ends this process
// ends that group too, so no box outlives the program.
bool RunInBoxProcess(const std::function<bool()>& showBox);

}  // namespace velkutra::platform
