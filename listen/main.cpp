// tlw-listen: one spoken question as JSON lines on standard output.
#include <cstdio>

#include "listen.hpp"

int main() {
  // Each line must leave at its line break although standard output is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto platform = listen::system_platform();
  listen::Session session(*platform);
  return session.main();
}
