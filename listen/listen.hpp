// tlw-listen's recording logic: one spoken question turned into JSON lines
// on standard output. Partial lines {"text", "final": false} each time the
// transcription changes, then exactly one last line: {"text", "final": true}
// (exit status 0) or {"error"} (exit status 1).
//
// The logic runs on one thread, the platform's main thread; everything it
// needs of the system sits behind Platform, so the same rules hold on every
// system and can be driven by a test.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace listen {

using Clock = std::chrono::steady_clock;

// The recogniser's language, and the fallback: the user's own.
inline constexpr const char* kLocale = "en-US";
inline constexpr const char* kDefaultLocale = "";
// Audio is taken in buffers of this many frames.
inline constexpr int kTapFrames = 1024;
// The end-of-speech timer's period; the pause that ends a recording once
// something was heard; the longest recording.
inline constexpr auto kTick = std::chrono::milliseconds(250);
inline constexpr auto kPause = std::chrono::milliseconds(1800);
inline constexpr auto kLongest = std::chrono::seconds(30);

// One report of the recogniser: a result, an error, or both.
struct Report {
  std::optional<std::string> text;  // the best transcription, when there is a result
  bool is_final = false;            // the result is the recogniser's last
  bool error = false;
  // The recogniser heard speech but could not take it for a question: the
  // text is not shown and, unless a later report is taken, the recording
  // ends with kNotCaught.
  bool rejected = false;
  // When the words of this report were spoken, if the recogniser knows: the
  // pause that ends a recording counts from then, not from when a slow
  // decoding got round to reporting them.
  std::optional<Clock::time_point> spoken_at;
  // The speech detector's news, for a recogniser that reports words only at
  // pauses: true when speech begins, false when it ends (its words follow in
  // a later report). No recording ends on a pause while speech goes on or
  // its words are still to come.
  std::optional<bool> speech;
};

// What the recording logic uses of the system. Every callback it is handed
// runs on the main thread.
class Platform {
 public:
  virtual ~Platform() = default;
  // Each answers once, on the main thread.
  virtual void ask_speech_permission(std::function<void(bool authorized)> answer) = 0;
  virtual void ask_microphone_permission(std::function<void(bool granted)> answer) = 0;
  // Reads standard input in the background, discarding it; at its end hands
  // at_end to the main thread.
  virtual void watch_input(std::function<void()> at_end) = 0;
  // A recogniser for the locale (kDefaultLocale: the user's own); false when there is none.
  virtual bool make_recognizer(const std::string& locale) = 0;
  // Whether the recogniser works with no network at all.
  virtual bool on_device() = 0;
  // A new request fed with audio buffers, on-device only, reporting partial results.
  virtual void make_request() = 0;
  // Taps the default input into the request in kTapFrames buffers and starts
  // it; false when the input does not start.
  virtual bool start_audio() = 0;
  // Starts recognising the request; reports go to handler.
  virtual void start_recognition(std::function<void(const Report&)> handler) = 0;
  // Runs tick every kTick until the process ends.
  virtual void schedule_ticks(std::function<void()> tick) = 0;
  // Stops the input, removes the tap and ends the request's audio (each only if started).
  virtual void stop_audio() = 0;
  virtual Clock::time_point now() = 0;
  // Writes one line and its line break to standard output at once.
  virtual void write_line(const std::string& line) = 0;
  // Ends the process with status after flushing standard output.
  [[noreturn]] virtual void exit(int status) = 0;
  // Runs the main thread's loop; returns only if the loop ever ends.
  virtual void run_loop() = 0;
};

// The failure messages, word for word, as they apply on Linux: no system
// permission is asked there, and the microphone comes through the sound
// server.
inline constexpr const char* kNoSpeechPermission =
    "Tallowmere needs Speech Recognition permission. Turn it on in your computer's privacy settings.";
inline constexpr const char* kNoMicrophonePermission =
    "Tallowmere needs microphone access. Turn it on in your computer's sound settings.";
inline constexpr const char* kNoRecognizer =
    "Speech recognition isn't available on this computer. Install the US English speech model "
    "(pocketsphinx-en-us).";
inline constexpr const char* kNotOnDevice =
    "On-device dictation isn't available for this language on this computer, so voice is off. You can type "
    "your question.";
inline constexpr const char* kNoMicrophone =
    "Couldn't use the microphone. Check that one is connected and that the sound server is running.";
inline constexpr const char* kNothingHeard = "Didn't catch that. Try again, or type your question.";
// Speech was heard but was not one of the questions voice knows.
inline constexpr const char* kNotCaught = "I didn't catch that. You can type your question.";

class Session {
 public:
  explicit Session(Platform& p);

  // The start-up after the state is set: the input watcher, the permission
  // questions, then the main loop. Returns 0 should the loop ever end.
  int main();

  // Builds the recogniser, request and tap, starts the input, the
  // recognition and the end-of-speech ticks.
  void start();
  // One report of the recogniser.
  void on_report(const Report& r);
  // The end-of-speech timer's body.
  void tick();
  // Prints the final line once and exits with status 0 (kNotCaught and
  // status 1 when the latest words heard were not taken); later calls do nothing.
  void finish();
  // Prints the error line and exits with status 1.
  [[noreturn]] void fail(const std::string& message);
  // Writes the object as one compact line; nothing when it cannot be written.
  void emit(const nlohmann::json& obj);

 private:
  Platform& p_;
  std::string last_text_;
  Clock::time_point last_change_;
  Clock::time_point started_;
  bool finished_ = false;
  bool rejected_ = false;  // the latest words heard were not taken for a question
  bool awaiting_ = false;  // speech began and its words are not reported yet
};

// The system's own platform (PocketSphinx and PulseAudio on Linux).
std::unique_ptr<Platform> system_platform();

}  // namespace listen
