// The test program's own malloc family: from Arm to Disarm, every allocation
// the arming thread asks for (operator new's among them, which asks malloc)
// is refused, as a system out of memory would refuse it, and counted. Other
// threads (the sound's) allocate as usual.
#pragma once

namespace velkutra::testing {

void ArmFailingMalloc();
// The allocations refused since Arm.
long DisarmFailingMalloc();

}  // namespace velkutra::testing
