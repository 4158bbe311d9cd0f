// The voice bridge: starts the dictation companion tlw-listen from the main
// executable's folder, forwards each JSON line it prints to the page as the
// event "voice", and stops it again. At most one companion runs at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace app {
class App;
}

namespace desktop {

// The companion's file name beside the main executable.
inline constexpr const char* kListenName = "tlw-listen";
// The reader's buffer, in bytes.
inline constexpr std::size_t kListenBuffer = 8192;
// listen_stop's wait for the companion to end: checks, and milliseconds between them.
inline constexpr int kStopChecks = 30;
inline constexpr int kStopPauseMs = 100;

// A started companion: its process and the write end of its standard input
// (-1 once closed). Its standard output belongs to the reader thread.
struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;
};

// The slot of the running companion behind its lock.
struct Listener {
  std::mutex lock;
  std::optional<Child> child;
};

// The process's slot, empty until the first listen_start.
Listener& listener();

// Receives each parsed output line, in order, on the reader thread.
using VoiceSink = std::function<void(const nlohmann::json&)>;

// Answers the path of the running main executable; throws its failure's text.
using ExePath = std::function<std::filesystem::path()>;

// Kills a companion still in the slot (not waiting for it), then starts
// tlw-listen from exe()'s folder with no arguments, standard input and
// output piped, standard error discarded, and a reader thread feeding sink.
// Answers nothing, or the sentence: exe()'s failure text; "App folder not
// found"; "Voice isn't available in this build. You can type your
// question."; "Couldn't start voice: " and the system's reason;
// "Couldn't start voice". The slot is left empty on every error.
std::optional<std::string> listen_start(Listener& slot, const ExePath& exe, VoiceSink sink);

// Takes the companion out of the slot, closes its standard input and hands
// it to a stopper thread (stop_child); returns at once. Nothing when the
// slot is empty.
void listen_stop(Listener& slot);

// The stopper's work: up to kStopChecks checks kStopPauseMs apart for the
// companion to end, then kills it; always reaps it. Errors are ignored.
void stop_child(Child c);

// The reader's work: reads fd line by line ("\n", a "\r" before it dropped),
// skips lines that are not JSON, hands each parsed value to sink, and stops
// at end of input, a read error or a line that is not UTF-8; closes fd.
// A failing sink is ignored.
void forward_lines(int fd, const VoiceSink& sink);

// The application's commands `listen_start` and `listen_stop` on listener():
// the executable's path from the system, lines sent as the event "voice".
std::optional<std::string> listen_start(app::App& a);
void listen_stop(app::App& a);

}  // namespace desktop
