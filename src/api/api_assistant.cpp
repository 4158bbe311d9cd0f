// The assistant's commands.
#include "api/api_assistant.hpp"

#include <string>
#include <vector>

#include "assistant/assistant.hpp"
#include "books/store.hpp"

namespace api {

namespace {

constexpr const char* kKeySecret = "anthropic-api-key";

}  // namespace

json assistant_status(store::Store& st, const json&) {
  return json{{"connected", st.secret_get(kKeySecret).has_value()}};
}

json assistant_set_key(store::Store& st, const json& args) {
  // The key is trimmed before the format check, so a key pasted with stray spaces or line breaks
  // is checked and stored without them.
  std::string key = trim_space(s(args, "key"));
  assistant::check_key_format(key);
  st.secret_set(kKeySecret, key);
  return true;
}

json assistant_clear_key(store::Store& st, const json&) {
  st.secret_delete(kKeySecret);
  return true;
}

json assistant_ask(store::Store& st, const json& args) {
  const std::string& id = s(args, "company");
  // The company is looked up before the key is read, so an unknown company is refused even when no
  // key is stored.
  store::CompanyMeta company = st.company(id);
  std::optional<std::string> key = st.secret_get(kKeySecret);
  if (!key) throw util::Error("Add your Claude API key in Settings \u2192 Ask Orvo first");
  std::vector<json> messages;
  // Anything but an array under `messages` (absent, null, an object) starts a new conversation
  // instead of refusing.
  if (args.is_object() && args.contains("messages") && args["messages"].is_array()) {
    messages = args["messages"].get<std::vector<json>>();
  }
  db::Conn conn = st.conn(id);
  // `question` is read last, so its "Missing" refusal comes only after the company and key checks
  // pass.
  const std::string& question = s(args, "question");
  return j(assistant::ask(*key, conn, company.name, messages, question));
}

}  // namespace api
