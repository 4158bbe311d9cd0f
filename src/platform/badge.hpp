// The dock badge on Linux: the com.canonical.Unity.LauncherEntry "Update"
// signal on the session bus, which docks and launchers show on the icon of
// the application's desktop file.
#pragma once

#include <cstdint>
#include <string>

namespace badge {

// Shows count on the launcher icon of the desktop file (such as
// "com.tallowmere.app.desktop"); a count of 0 or less removes the badge.
// False when the signal could not be sent. Never throws.
bool set(const std::string& desktop_file, int64_t count);

}  // namespace badge
