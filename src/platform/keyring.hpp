// The desktop keyring (Secret Service, through libsecret): one item per secret
// name, with the attributes service = "com.tallowmere.app" and account = name;
// the item's data is the secret's text. A missing item is absent, not an
// error. A locked keyring is asked to unlock once: when the user turns the
// prompt down, that call and every later one throw "Your keyring is locked,
// ..." without asking again, until ask_again. Every other failure throws
// util::Error("Keychain error: " + the service's message, or "error code " +
// its code when it gives none). Messages never contain a secret's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keyring {

// The item's text, or nothing when no item exists. Stored data that is not
// UTF-8 throws the decoder's message.
std::optional<std::string> get(std::string_view name);

// Adds the item, or replaces the data of the existing one.
void set(std::string_view name, std::string_view value);

// Removes the item; false when there was none.
bool remove(std::string_view name);

// Lets the next call ask the desktop to unlock the keyring again (the user
// chose Try again). Safe from any thread, even while a prompt is showing.
void ask_again();

}  // namespace keyring
