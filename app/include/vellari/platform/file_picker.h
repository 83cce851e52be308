// File open and save dialogs, image and video picking, and the camera.
#pragma once

#include "vellari/platform/completion.h"

#include <optional>
#include <string>
#include <vector>

namespace vellari::platform {

enum class PickKind { any, image, video, media, custom };

struct PickOptions {
  PickKind kind = PickKind::any;
  bool multiple = false;
  // File-name extensions without the dot, for PickKind::custom.
  std::vector<std::string> extensions;
  std::string title;
};

struct SaveOptions {
  std::string title;
  std::string suggestedName;
};

// Implemented by the host. A cancelled dialog completes with an empty list or
// nullopt, never with an error.
class FilePicker {
 public:
  virtual ~FilePicker() = default;
  FilePicker() = default;
  FilePicker(const FilePicker&) = delete;
  FilePicker& operator=(const FilePicker&) = delete;

  // Completes with the absolute paths of the chosen files.
  virtual void pickFiles(const PickOptions& options, Completion<std::vector<std::string>> done) = 0;
  // Completes with the chosen destination path.
  virtual void saveFile(const SaveOptions& options, Completion<std::optional<std::string>> done) = 0;
  // Takes a photo with the camera; completes with the path of the image file.
  virtual void takePhoto(Completion<std::optional<std::string>> done) = 0;
  // Records one video with the camera; completes with the path of the video
  // file. Without a camera it fails with PlatformError("camera_unavailable").
  virtual void takeVideo(Completion<std::optional<std::string>> done) = 0;
};

}  // namespace vellari::platform
