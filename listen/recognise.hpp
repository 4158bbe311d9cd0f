// The recogniser behind tlw-listen on Linux: PocketSphinx's US English
// acoustic model, a grammar of the questions people ask about their books,
// and a check that what it heard really was such a question.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace listen {

// What one decoding of a whole recording found.
struct Heard {
  std::string text;       // the nearest question, as a sentence is written; empty when none fits
  bool accepted = false;  // the question fits the sound well enough to be the one asked
  // Per 10 ms frame, how far the question falls behind general English and free phones.
  double english_gap = 0, phone_gap = 0;
};

class Recogniser {
 public:
  // Sample rate of the audio it takes: 16 kHz, mono, signed 16-bit.
  static constexpr int kRate = 16000;

  // Whether the model files are there.
  static bool installed(const std::string& model_dir);
  // Nullptr when the model is missing or cannot be loaded.
  static std::unique_ptr<Recogniser> open(const std::string& model_dir);
  ~Recogniser();
  Recogniser(const Recogniser&) = delete;
  Recogniser& operator=(const Recogniser&) = delete;

  // Follows live audio only to tell speech from silence; false on a fault.
  bool follow(const int16_t* samples, size_t n);
  bool in_speech();
  // Decodes the recording from its start; nullopt on a fault.
  std::optional<Heard> decode(const std::vector<int16_t>& recording);

 private:
  struct Impl;
  explicit Recogniser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace listen
