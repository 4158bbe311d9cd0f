// What start-up keeps from other processes: the master key out of core files
// and out of the environment that children and /proc/<pid>/environ see.
#pragma once

#include <vector>

namespace lib {

// Run first, before any thread or child starts. Makes the process
// undumpable (no core file, no ptrace attach by the user's other processes)
// and moves TLW_KEY_HEX out of the environment into the store
// (store::hold_env_key), overwriting the variable's bytes where they stand.
void guard_process();

// The environment for a child: this process's, without TLW_KEY_HEX. The
// pointers are environ's own, valid until the environment next changes.
std::vector<char*> child_environment();

}  // namespace lib
