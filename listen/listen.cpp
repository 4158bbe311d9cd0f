#include "listen.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace listen {

using nlohmann::json;

Session::Session(Platform& p) : p_(p), last_change_(p.now()), started_(last_change_) {}

int Session::main() {
  // End of input finishes even while the permission questions are open.
  p_.watch_input([this] { finish(); });
  p_.ask_speech_permission([this](bool authorized) {
    if (!authorized) fail(kNoSpeechPermission);
    p_.ask_microphone_permission([this](bool granted) {
      if (!granted) fail(kNoMicrophonePermission);
      start();
    });
  });
  p_.run_loop();
  return 0;
}

void Session::start() {
  if (!p_.make_recognizer(kLocale) && !p_.make_recognizer(kDefaultLocale)) fail(kNoRecognizer);
  if (!p_.on_device()) fail(kNotOnDevice);
  p_.make_request();
  if (!p_.start_audio()) fail(kNoMicrophone);
  p_.start_recognition([this](const Report& r) { on_report(r); });
  started_ = p_.now();
  p_.schedule_ticks([this] { tick(); });
}

void Session::on_report(const Report& r) {
  const Clock::time_point now = p_.now();
  const Clock::time_point spoken = r.spoken_at ? std::min(*r.spoken_at, now) : now;
  if (r.speech) {
    awaiting_ = true;
    if (!*r.speech) last_change_ = spoken;
    return;
  }
  if (r.rejected) {
    // Never a question the user didn't ask: what was shown stays, but is not
    // final unless later words are taken.
    rejected_ = true;
    awaiting_ = false;
    last_change_ = spoken;
  } else if (r.text) {
    // A decoding that finds nothing never erases words already heard.
    if (*r.text != last_text_ && !r.text->empty()) {
      last_text_ = *r.text;
      last_change_ = spoken;
      emit({{"text", last_text_}, {"final", false}});
    }
    if (!r.text->empty()) rejected_ = false;
    awaiting_ = false;
    if (r.is_final) finish();
  }
  if (r.error && !finished_) {
    if (last_text_.empty()) fail(kNothingHeard);
    finish();
  }
}

void Session::tick() {
  Clock::time_point now = p_.now();
  if (!awaiting_ && (rejected_ || !last_text_.empty()) && now - last_change_ > kPause) return finish();
  if (now - started_ > kLongest) finish();
}

void Session::finish() {
  if (finished_) return;
  finished_ = true;
  p_.stop_audio();
  if (rejected_) fail(kNotCaught);
  emit({{"text", last_text_}, {"final", true}});
  p_.exit(0);
}

void Session::fail(const std::string& message) {
  emit({{"error", message}});
  p_.exit(1);
  std::abort();  // exit does not return
}

void Session::emit(const json& obj) {
  std::string line;
  try {
    line = obj.dump();  // compact; refuses text that is not UTF-8
  } catch (const json::exception&) {
    return;
  }
  p_.write_line(line);
}

}  // namespace listen
