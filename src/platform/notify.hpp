// Desktop notifications on Linux: org.freedesktop.Notifications on the
// session bus, called through GDBus. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace notify {

// The sender's identity: the display name sent as the application name and
// the desktop-file id (without ".desktop") sent as the "desktop-entry" hint.
void init(const std::string& app_name, const std::string& desktop_entry);

// Posts one notification and waits for the server's answer (at most 10 s).
// The body is sent markup-escaped to a server that reads markup in bodies
// (or can't say whether it does). True when the server accepted it
// (answered an id); false when there is no session bus, no notification
// server, or the call failed. Never throws.
bool post(const std::string& title, const std::string& body);

// The text with "&", "<", ">" and quotes written as markup entities (GLib's).
std::string markup_escaped(std::string_view text);

}  // namespace notify
