// Loaded by WebKit into the page's process before the page: see
// platform/page_memory.hpp.
#include <webkit2/webkit-web-extension.h>

#include "platform/page_memory.hpp"

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  window::keep_freed_memory();
}
