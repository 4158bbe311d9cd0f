// Card-payment commands that call the service. Each starts without the
// books lock, does its network work, then takes the lock only to write.
#pragma once

#include "api/api.hpp"

namespace api {

// {company, key}: checks the trimmed key with the service, then under the
// lock stores it as the secret "stripe-<company>", the settings
// stripe_account and stripe_test_mode, and the "Stripe balance" account (each
// its own checked change; steps done stay done). Answers {name, test_mode}.
json stripe_connect(store::Store& st, const json& args);

// {company}: downloads the pay links' sessions and the payouts, then records
// them under the lock in one checked change. Refuses "Connect Stripe in
// Settings first" without a key. Answers the sync result.
json stripe_sync(store::Store& st, const json& args);

// {company, id}: makes a pay link for the invoice, then stores it under the
// lock. Refuses "Connect your Stripe account in Settings → Online payments to
// send pay links" without a key. Answers {url}.
json invoices_paylink(store::Store& st, const json& args);

}  // namespace api
