/*
 * Keeps the container's files in a real directory, one subdirectory per container id. upload and
 * download log the call, copy the planned faults under the mutex and leave the work to a detached
 * thread that reports through the events, while remove and exists answer before they return. The
 * threads capture copies and never the object, so a fault set after a call does not change that
 * call.
 */
#include "support/core/fake_icloud_container.h"

#include <fstream>
#include <thread>

namespace vellari::test {

namespace fs = std::filesystem;

FakeICloudContainer::FakeICloudContainer(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }

fs::path FakeICloudContainer::fileOf(const std::string& containerId, const std::string& relativePath) const {
  // relativePath must be relative: joining an absolute path would discard the root and the
  // container id.
  return root_ / containerId / relativePath;
}

void FakeICloudContainer::record(std::string call) {
  // Takes the mutex itself, so a caller must not hold it; std::mutex cannot be locked twice by one
  // thread.
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakeICloudContainer::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeICloudContainer::setNotFoundError(std::string code, std::string message) {
  std::lock_guard lock(mu_);
  notFound_ = {std::move(code), std::move(message)};
}

void FakeICloudContainer::failTransfers(std::optional<std::pair<std::string, std::string>> error) {
  std::lock_guard lock(mu_);
  failure_ = std::move(error);
}

void FakeICloudContainer::stallTransfers(bool stall) {
  std::lock_guard lock(mu_);
  stall_ = stall;
}

void FakeICloudContainer::upload(const std::string& containerId, const std::string& localPath,
                                 const std::string& relativePath, platform::ICloudTransferEvents events) {
  record("upload " + relativePath);
  std::optional<std::pair<std::string, std::string>> failure;
  bool stall;
  {
    std::lock_guard lock(mu_);
    failure = failure_;
    stall = stall_;
  }
  // A stalled transfer is logged but gets neither progress nor done, and ending the stall later
  // does not revive it.
  if (stall) return;
  fs::path target = fileOf(containerId, relativePath);
  // Nothing joins this thread, so done is the only sign that it has finished with the files. The
  // events run on it, not on the caller's thread.
  std::thread([events, failure, localPath, target] {
    // Reported before the planned failure is looked at, so a failing upload shows progress first.
    if (events.progress) events.progress(50);
    if (failure) {
      events.done(std::make_exception_ptr(platform::PlatformError(failure->first, failure->second)));
      return;
    }
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // Overwrites ec, so a directory that could not be created shows up here as a failed copy.
    fs::copy_file(localPath, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      events.done(std::make_exception_ptr(platform::PlatformError("E_UPLOAD", ec.message())));
      return;
    }
    events.done(nullptr);
  }).detach();
}

void FakeICloudContainer::download(const std::string& containerId, const std::string& relativePath,
                                   const std::string& localPath, platform::ICloudTransferEvents events) {
  record("download " + relativePath);
  std::optional<std::pair<std::string, std::string>> failure;
  std::pair<std::string, std::string> notFound;
  bool stall;
  {
    std::lock_guard lock(mu_);
    failure = failure_;
    notFound = notFound_;
    stall = stall_;
  }
  if (stall) return;
  fs::path source = fileOf(containerId, relativePath);
  std::thread([events, failure, notFound, source, localPath] {
    // Comes before the file check, so a planned failure wins over the not-found error.
    if (failure) {
      events.done(std::make_exception_ptr(platform::PlatformError(failure->first, failure->second)));
      return;
    }
    std::error_code ec;
    // A directory counts as not found, as does a path that cannot be examined.
    if (!fs::is_regular_file(source, ec)) {
      events.done(std::make_exception_ptr(platform::PlatformError(notFound.first, notFound.second)));
      return;
    }
    // The folder of localPath must exist already; unlike upload, this creates none.
    fs::copy_file(source, localPath, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      events.done(std::make_exception_ptr(platform::PlatformError("E_DOWNLOAD", ec.message())));
      return;
    }
    if (events.progress) events.progress(100);
    events.done(nullptr);
  }).detach();
}

void FakeICloudContainer::remove(const std::string& containerId, const std::string& relativePath,
                                 platform::VoidCompletion done) {
  record("remove " + relativePath);
  fs::path target = fileOf(containerId, relativePath);
  std::pair<std::string, std::string> notFound;
  {
    std::lock_guard lock(mu_);
    notFound = notFound_;
  }
  std::error_code ec;
  // Planned failures and stalls do not apply to remove. The mutex is free when done runs, so it
  // may call back into this object.
  if (!fs::exists(target, ec)) {
    done(std::make_exception_ptr(platform::PlatformError(notFound.first, notFound.second)));
    return;
  }
  // Takes a directory with all its contents as well as a single file.
  fs::remove_all(target, ec);
  done(ec ? std::make_exception_ptr(platform::PlatformError("E_REMOVE", ec.message())) : nullptr);
}

void FakeICloudContainer::exists(const std::string& containerId, const std::string& relativePath,
                                 platform::Completion<bool> done) {
  std::error_code ec;
  // A lookup that fails is answered as false with no error, and the call is not logged.
  done(nullptr, fs::exists(fileOf(containerId, relativePath), ec));
}

}  // namespace vellari::test
