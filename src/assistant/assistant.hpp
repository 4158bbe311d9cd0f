// The assistant, Orvo: answers one question about one company's books
// through the language model, with seven read-only lookups over the books.
// Nothing outlives a call: the conversation travels with the page.
//
// Every refusal throws util::Error with the sentence the user reads. The API
// key is only ever sent in its request header; no sentence contains it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.hpp"
#include "reports/reports.hpp"

namespace assistant {

using nlohmann::json;

// One lookup shown to the owner.
struct Shared {
  std::string tool;  // the tool name as the model gave it
  std::string what;  // one line saying what was read
  json data;         // the lookup's result, as sent to the model
};

// The reply to one question.
struct Answer {
  std::string text;
  std::vector<Shared> shared;  // every successful lookup, in the order run
  std::vector<json> messages;  // the whole conversation, ending with the model's final turn
};

void to_json(json& j, const Shared& s);
void to_json(json& j, const Answer& a);

// Nothing when the key has the vendor's form: 30 to 300 bytes, beginning
// "sk-ant-", only ASCII letters, digits, "-" and "_". Otherwise "That doesn't
// look like a Claude API key. It starts with sk-ant- (platform.claude.com →
// API keys).". Makes no request.
void check_key_format(std::string_view key);

// Answers `question` (trimmed) after the earlier conversation `messages`
// (entries that are not user or assistant objects are dropped). Refuses
// "Ask a question about your books" (blank), "That question is a bit long.
// Try something shorter." (over 2000 characters), "This conversation is
// getting long. Press "New question" to start fresh." (over 80 entries kept),
// the HTTP client's own text, "Couldn't reach Claude: " + the client's
// description, "Claude sent an unexpected response" (no JSON body), "Your
// Claude API key wasn't accepted. Check it in Settings → Ask Orvo." (401),
// "Claude is busy right now. Try again in a minute." (429), "Claude is
// having trouble right now. Try again shortly." (5xx), "Claude: " + the
// service's message or "request failed" (other statuses), "Orvo can't help
// with that one. Try asking about your numbers." (refusal) and "That
// question took too many steps. Try a narrower question." (eight lookup
// passes). At most eight requests, each on a new client with a 120-second
// limit. `c` is only read, by the lookups.
Answer ask(std::string_view key, db::Conn& c, std::string_view company_name,
           const std::vector<json>& messages, std::string_view question);

// ---------------------------------------------------------------------------
// Lookups (assistant_tools.cpp)

// The seven tool definitions, in the order the model is shown them.
json tools();

// What a lookup read: a one-line description and the result.
struct Lookup {
  std::string what;
  json data;
};

// Runs the lookup `name` with the model's `input` on the company's books.
// Reads the setting `basis` first ("cash" when absent). Refuses "Unknown
// lookup: " + name, the sentences of date_arg, and any read failure's own
// message. Only reads.
Lookup run_tool(db::Conn& c, std::string_view name, const json& input);

// The input's member `key` when it is a string that is not blank, trimmed;
// otherwise nothing (also when `input` is no object).
std::optional<std::string> opt(const json& input, std::string_view key);

// The input's member `key` as a canonical "YYYY-MM-DD" date. Refuses "'" +
// key + "' is required" when it is missing or not a string, and "Invalid
// date: " + the string when it is no date.
std::string date_arg(const json& input, std::string_view key);

// {"total", "by_category": [{"category", "amount"}]} with money texts.
json section_json(const reports::Section& section);

}  // namespace assistant
