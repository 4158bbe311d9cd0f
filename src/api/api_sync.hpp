// Bank-sync commands: connect a company to SimpleFIN Bridge and sync it.
// Both download without the books lock and take it only to write.
#pragma once

#include "api/api.hpp"

namespace api {

// {company, token}: claims the token, stores the access URL as the secret
// "simplefin-<id>" (kept even when the sync after it fails), then syncs.
json sync_connect(store::Store& st, const json& args);

// {company}: downloads from 90 days back (14 once any synced account has
// synced) and applies it in one checked transaction under the books lock.
// Refuses "Bank sync isn't connected yet" without a stored access URL.
json sync_run(store::Store& st, const json& args);

}  // namespace api
