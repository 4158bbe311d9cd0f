// The program entry of the desktop application.
#include <cstdio>
#include <cstdlib>

#include "desktop/desktop.hpp"
#include "desktop/desktop_listen.hpp"
#include "lib/app.hpp"
#include "platform/assets.hpp"

int main(int argc, char** argv) {
  app::Desktop parts;
  parts.setup = [](app::App& a) { desktop::setup(a); };
  parts.refresh = [](app::App& a) { desktop::refresh(a); };
  parts.listen_start = [](app::App& a) { return desktop::listen_start(a); };
  parts.listen_stop = [](app::App& a) { desktop::listen_stop(a); };
  int status = app::run(argc, argv, {assets::embedded(), &assets::configuration()}, parts);
  // Background threads (the status thread, a request still waiting on the
  // network) may still use SQLCipher and OpenSSL: end without running the
  // libraries' exit handlers under them. Nothing is left unwritten: every
  // change is committed or rolled back by its own transaction.
  std::fflush(nullptr);
  std::_Exit(status);
}
