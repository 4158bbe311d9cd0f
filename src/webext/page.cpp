// Loaded by WebKit into the page's process before the page: see
// platform/page_memory.hpp.
#include <sys/prctl.h>
#include <webkit2/webkit-web-extension.h>

#include "platform/page_memory.hpp"

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  // The page's process holds what the page shows (names, amounts, card
  // digits): no core file of it, and no other process of the user attaches.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  window::keep_freed_memory();
}
