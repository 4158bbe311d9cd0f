// Picking a folder on Linux: GTK's native file chooser in folder mode, which
// is the desktop portal's chooser when a portal runs and GTK's own dialog
// otherwise. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace folder_chooser {

// The chosen folder's path, or nothing when the person cancelled.
using Chosen = std::function<void(std::optional<std::string>)>;

// Shows the chooser modal to `parent` (may be null) with `title`, starting in
// `start` when that is an existing folder; calls done once, from the main
// loop, when it closes.
void choose(GtkWindow* parent, const std::string& title, const std::string& start, Chosen done);

// The seam for tests of the window: a chooser put here is used instead of
// GTK's (an empty one restores GTK's).
using Chooser = std::function<void(GtkWindow*, const std::string& title, const std::string& start, Chosen)>;
void set_chooser(Chooser c);

}  // namespace folder_chooser
