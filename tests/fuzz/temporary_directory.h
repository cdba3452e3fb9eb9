// Every fuzz target works in a fresh temporary directory of its own (host files such as
// FLASH_LM3SXXXX.ini and NIC.ini are opened from the working directory), in /dev/shm when the
// machine has it; it is removed when the process ends normally. Called once, at the target's
// initialisation.
#pragma once

namespace fuzz {
void enter_temporary_directory();
}
