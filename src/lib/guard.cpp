#include "lib/guard.hpp"

#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "books/store.hpp"

extern char** environ;

namespace lib {

namespace {

bool names_key(const char* entry) {
  const size_t n = std::strlen(store::kKeyVariable);
  return std::strncmp(entry, store::kKeyVariable, n) == 0 && entry[n] == '=';
}

}  // namespace

void guard_process() {
  // A core file or a debugger attached later would read the key (and the
  // decrypted pages) from memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  const char* value = std::getenv(store::kKeyVariable);
  store::hold_env_key(value ? std::optional<std::string>(value) : std::nullopt);
  // unsetenv only drops the pointer: the text stays in the environment block
  // the process started with, which /proc/<pid>/environ shows.
  for (char** e = environ; e && *e; ++e) {
    if (!names_key(*e)) continue;
    char* v = *e + std::strlen(store::kKeyVariable) + 1;
    ::explicit_bzero(v, std::strlen(v));
  }
  ::unsetenv(store::kKeyVariable);
}

std::vector<char*> child_environment() {
  std::vector<char*> out;
  for (char** e = environ; e && *e; ++e)
    if (!names_key(*e)) out.push_back(*e);
  out.push_back(nullptr);
  return out;
}

}  // namespace lib
