/*
 * Collects sound device names from the current audio backend, per direction. The chooser functions
 * turn a failed listing into an empty list, while listed_device_names passes the error on with a
 * note of which direction failed. Sorting and removing duplicates happen only in the two
 * single-direction functions.
 */
#include "media/audio/device_lists.hpp"

#include <algorithm>

#include "platform/audio_device.hpp"

namespace audio {

namespace {

Result<std::vector<std::string>> listed_names_of(audiodev::Direction d) {
  auto devs = audiodev::current()->devices(d);
  if (!devs) return std::unexpected(devs.error());
  std::vector<std::string> out;
  // Devices without a name are skipped, so the result can be shorter than the device list.
  for (auto& dev : *devs)
    if (dev.name) out.push_back(*dev.name);
  return out;
}

std::vector<std::string> names_of(audiodev::Direction d) { return listed_names_of(d).value_or(std::vector<std::string>{}); }

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::stable_sort(v.begin(), v.end());  // std::string compares by bytes as unsigned char
  // std::unique drops only adjacent equals, so the sort has to come first.
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

std::vector<std::string> input_device_names() { return sorted_unique(names_of(audiodev::Direction::Input)); }
std::vector<std::string> output_device_names() { return sorted_unique(names_of(audiodev::Direction::Output)); }

std::pair<std::vector<std::string>, std::vector<std::string>> device_names() {
  return {names_of(audiodev::Direction::Input), names_of(audiodev::Direction::Output)};
}

}  // namespace audio

namespace audio {

Result<std::pair<std::vector<std::string>, std::vector<std::string>>> listed_device_names() {
  auto inputs = listed_names_of(audiodev::Direction::Input);
  // The early return leaves the outputs unqueried.
  if (!inputs) return std::unexpected(std::move(inputs.error()).with_context("Eingaenge nicht lesbar"));
  auto outputs = listed_names_of(audiodev::Direction::Output);
  if (!outputs) return std::unexpected(std::move(outputs.error()).with_context("Ausgaenge nicht lesbar"));
  return std::pair{std::move(*inputs), std::move(*outputs)};
}

}  // namespace audio
