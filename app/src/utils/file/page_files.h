// A page's attached files: storing a picked or captured file as a new asset
// of the page (optionally encrypted with the account's secret), loading the
// bytes of an image by address, and putting image bytes on the clipboard.
#pragma once

#include "runtime/task.h"
#include "utils/bytes.h"
#include "utils/json_types.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vellari {

// A file chosen in a picker: its path (none when the platform gave none), its
// name and the size the picker reported.
struct PickedFile {
  std::optional<std::string> path;
  std::string name;
  std::int64_t size = 0;
};

// Opens the file-open dialog for any file type (several files when maxCount
// > 1) and stores at most maxCount of the chosen files, in the dialog's order,
// one after another. A cancelled dialog gives an empty list; a failure of one
// file fails the call, and the files stored before it stay.
Task<Json> pickFiles(bool encrypt, std::string pageId, int maxCount);
// The same with the dialog restricted to images, never encrypted.
Task<Json> pickImages(std::string pageId, int maxCount);
// Takes one photo, or one video when mediaType (trimmed, lower-cased) is
// "video", and stores it; a list of one description, or empty when cancelled.
// Fails with the platform's error when there is no camera.
Task<Json> captureMedia(std::string mediaType, std::string pageId);

// Stores a picked file; fails with "Exception: file path not found" when it
// has no path.
Task<Json> persistPickedFile(std::string pageId, PickedFile file, bool encrypt = false);
// Copies `sourcePath` under a fresh asset id into the asset directory of page
// `pageId` of the current account and gives the asset description {id, url,
// filename, filesize, mimeType, name, size}. Fails with "Exception: file path
// not found" for an empty path and "Exception: page not found" when the
// account has no such page.
Task<Json> persistLocalFile(std::string name, std::int64_t size, std::string pageId,
                            std::string sourcePath, bool encrypt = false,
                            std::optional<std::string> mimeTypeFallback = std::nullopt);

// The bytes of an image: an http(s) address is downloaded (never decrypted);
// a page-file address reads the asset of the current account; a file address
// reads a file inside the app's own application-support directory. The two
// local kinds are decrypted when asked. Gives nullopt for an empty or missing
// file, an address of another kind, an asset id or page id that is not one
// file name, or a file outside the app's directory. Never fails: failures are
// logged as "load image bytes failed".
Task<std::optional<Bytes>> loadImageBytes(std::string source, bool decrypt);
// The bytes unchanged without the flag; with it, the fast cipher's plain
// bytes, falling back to the full cipher (logged "decrypt image bytes
// failed") when the fast one refuses them.
Task<Bytes> decryptFileBytesIfNeeded(Bytes bytes, bool decrypt);

// The clipboard type of image bytes: the given MIME type (trimmed,
// lower-cased) when not blank, else the type of the file name's extension;
// one of image/png, image/jpeg, image/gif, image/webp, image/bmp, image/tiff,
// image/svg+xml, image/heic, image/heif, and image/png for anything else.
std::string resolveClipboardImageFormat(const std::optional<std::string>& fileName,
                                        const std::optional<std::string>& mimeType);
// Puts the bytes on the clipboard unchanged under that type. True when the
// clipboard took them; a failure is logged ("copy image to clipboard failed")
// and gives false.
Task<bool> copyImageBytesToClipboard(Bytes bytes, std::optional<std::string> fileName,
                                     std::optional<std::string> mimeType);

}  // namespace vellari
