// The assistant's commands: its API key (kept as the secret
// "anthropic-api-key", never answered back) and the question itself, which
// runs without the books lock on a connection of its own.
#pragma once

#include "api/api.hpp"

namespace api {

// {connected}: whether a key is stored.
json assistant_status(store::Store& st, const json& args);

// Stores the trimmed `key` ("Missing 'key'") once assistant::check_key_format
// accepts it (its sentence otherwise); answers true.
json assistant_set_key(store::Store& st, const json& args);

// Forgets the key; answers true.
json assistant_clear_key(store::Store& st, const json& args);

// `company` ("Missing 'company'", "Company not found: " + id), the stored key
// ("Add your Claude API key in Settings → Ask Orvo first"), `messages` when
// it is an array (else a new conversation), then `question` ("Missing
// 'question'"): the assistant::Answer {text, shared, messages}.
json assistant_ask(store::Store& st, const json& args);

}  // namespace api
