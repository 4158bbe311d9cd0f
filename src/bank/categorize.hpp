// Filing bank rows, whole: the payee a description names (payee.hpp), the
// proposal for one row and its filing (filer.hpp), and the review queue
// (review.hpp). One include for callers that use several.
#pragma once

#include "bank/filer.hpp"
#include "bank/payee.hpp"
#include "bank/review.hpp"
