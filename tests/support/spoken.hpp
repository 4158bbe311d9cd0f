// Spoken questions for voice tests: espeak-ng's US English voice, turned
// into the 16 kHz mono 16-bit samples the recogniser takes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace spoken {

inline std::string speaker() {
  for (const char* p : {"/usr/bin/espeak-ng", "/bin/espeak-ng"})
    if (std::filesystem::exists(p)) return p;
  return "";
}

// Windowed-sinc resampling of 16-bit mono audio.
inline std::vector<int16_t> resample(const std::vector<int16_t>& in, int from, int to) {
  if (from == to) return in;
  const double ratio = double(to) / from, cutoff = std::min(1.0, ratio) * 0.95;
  const int half = 24;
  std::vector<int16_t> out(size_t(double(in.size()) * ratio));
  for (size_t i = 0; i < out.size(); ++i) {
    const double centre = double(i) / ratio;
    const long first = long(std::floor(centre)) - half, last = long(std::floor(centre)) + half;
    double acc = 0;
    for (long j = std::max(0L, first); j <= last && j < long(in.size()); ++j) {
      const double x = centre - double(j);
      const double sinc = x == 0 ? 1 : std::sin(M_PI * x * cutoff) / (M_PI * x * cutoff);
      const double window = 0.5 + 0.5 * std::cos(M_PI * x / (half + 1));
      acc += in[size_t(j)] * sinc * window * cutoff;
    }
    out[i] = int16_t(std::lround(std::clamp(acc, -32768.0, 32767.0)));
  }
  return out;
}

// The text spoken at 150 words a minute with `silence` seconds either side;
// empty when espeak-ng is missing or fails.
inline std::vector<int16_t> say(const std::string& text, double silence = 0.3, int rate = 16000) {
  std::string program = speaker();
  if (program.empty()) return {};
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  std::string cmd = program + " -v en-us -s 150 --stdout " + quoted + " 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {};
  std::string wav;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) wav.append(buf, n);
  if (::pclose(f) != 0 || wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0) return {};
  uint32_t source_rate = 0;
  std::memcpy(&source_rate, wav.data() + 24, 4);
  // espeak-ng streams with unknown lengths: the samples follow the "data" tag to the end.
  size_t data = wav.find("data", 12);
  if (data == std::string::npos || source_rate == 0) return {};
  std::vector<int16_t> samples((wav.size() - data - 8) / 2);
  std::memcpy(samples.data(), wav.data() + data + 8, samples.size() * 2);
  std::vector<int16_t> out(size_t(silence * rate), 0);
  std::vector<int16_t> voiced = resample(samples, int(source_rate), rate);
  out.insert(out.end(), voiced.begin(), voiced.end());
  out.insert(out.end(), size_t(silence * rate), 0);
  return out;
}

}  // namespace spoken
