// A drive client whose five drive operations do nothing, for tests of what
// the client bases (plugins/cloud_drive) add around them.
#pragma once

#include "services/sync/core/server/channels/storage_client.h"

#include <optional>
#include <string>
#include <utility>

namespace vellari::test {

template <class Base>
class FakeNoopDriveClient : public Base {
 public:
  template <class... Args>
  explicit FakeNoopDriveClient(Args&&... args) : Base(std::forward<Args>(args)...) {}
  Task<std::optional<Bytes>> getObject(std::string, std::optional<ChannelResponseType>) override {
    co_return std::nullopt;
  }
  Task<void> putObject(std::string, Bytes) override { co_return; }
  Task<void> putFile(UploadSource, std::string) override { co_return; }
  Task<void> delObject(std::string) override { co_return; }
  Task<void> removeDir(std::string) override { co_return; }
};

}  // namespace vellari::test
