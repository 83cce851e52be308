/*
 * Keeps channel files as plain files under one root directory and lets a test decide which
 * operations fail, lose data or trigger a callback. A file operation of the channel wraps its work
 * in guard, and operate then takes it through the store: begin counts and logs it and picks an
 * injected error, the work runs if nothing refuses it, and end runs the callback due after it.
 * Counter, log and faults sit in the store, so channels built separately on one store share them.
 * The last part swaps channel registrations for a scope and builds HTTP errors carrying marker
 * secrets.
 */
#include "support/channels/fake_dir_channel.h"

#include "net/http_error.h"
#include "services/sync/core/server/channels/response_kind.h"
#include "utils/digest.h"
#include "utils/encoding.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vellari::test {

namespace fs = std::filesystem;

namespace {

// Whole, in one read: a byte-at-a-time stream iterator took a third of the
// directory benchmark's processor time and overstated the app's own cost.
Bytes readFile(const fs::path& p) {
  // Opening at the end makes tellg give the file's size, so the buffer is allocated once; the seek
  // back to 0 must come before the read.
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  Bytes out(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  if (!out.empty() && !in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()))) {
    throw std::runtime_error("cannot read " + p.string());
  }
  return out;
}

void writeFile(const fs::path& p, const std::uint8_t* data, std::size_t n) {
  // A key such as "a/b/c" needs its directories made first, since opening the stream does not
  // create them.
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace

FakeDirStore::FakeDirStore(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }

// The check goes by path component, not by substring: "a/../b" is refused, while "a..b" is an
// ordinary name.
fs::path FakeDirStore::fileOf(const std::string& key) const {
  if (key.empty() || key.front() == '/') throw std::invalid_argument("bad key: " + key);
  fs::path rel(key);
  for (const auto& part : rel)
    if (part == "." || part == "..") throw std::invalid_argument("bad key: " + key);
  return root_ / rel;
}

void FakeDirStore::put(const std::string& key, const std::string& content) {
  writeFile(fileOf(key), reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
}
void FakeDirStore::put(const std::string& key, const Bytes& content) {
  writeFile(fileOf(key), content.data(), content.size());
}

// A missing file and a directory both give nullopt; a stored file of no bytes gives an empty Bytes
// instead.
std::optional<Bytes> FakeDirStore::read(const std::string& key) const {
  fs::path p = fileOf(key);
  if (!fs::is_regular_file(p)) return std::nullopt;
  return readFile(p);
}

bool FakeDirStore::exists(const std::string& key) const { return fs::is_regular_file(fileOf(key)); }

std::vector<std::string> FakeDirStore::keys() const {
  std::vector<std::string> out;
  // Directories are left out, and generic_string keeps "/" as the separator on every platform, so
  // the results can be compared with keys. The iteration order is unspecified, hence the sort.
  for (const auto& e : fs::recursive_directory_iterator(root_))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root_).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// The fault is stored under an absolute operation number: after 3 operations, n = 1 gives 4, the
// index begin hands out next. A second fault for the same number replaces the first.
void FakeDirStore::failNth(std::size_t n, ErrorFactory error) { nth_[count_ + n] = std::move(error); }

void FakeDirStore::failPath(const std::string& key, ErrorFactory error, const std::string& operation) {
  paths_.push_back({key, operation, std::move(error)});
}

// Callbacks, the required password, digest reporting, the log and the operation count all survive
// this call.
void FakeDirStore::clearFaults() {
  nth_.clear();
  paths_.clear();
  missingOnce_.clear();
  truncate_.clear();
}

void FakeDirStore::missingOnce(const std::string& key) { missingOnce_.insert(key); }
void FakeDirStore::truncateUpload(const std::string& key, std::size_t keep) { truncate_[key] = keep; }
// With 2 operations counted, n = 1 stores the callback under 3, where end(3) finds it; n = 0
// stores it under 2, which begin looks up before it raises the count.
void FakeDirStore::between(std::size_t n, Callback callback) { callbacks_[count_ + n] = std::move(callback); }

Task<FakeDirStore::Ticket> FakeDirStore::begin(std::string operation, std::string key) {
  // A callback registered for "before the next operation".
  auto pending = callbacks_.find(count_);
  if (pending != callbacks_.end()) {
    // Taken out of the map before it runs, so that a channel operation made by the callback does
    // not find it again and run it without end.
    Callback cb = std::move(pending->second);
    callbacks_.erase(pending);
    co_await cb();
  }
  Ticket ticket;
  // Numbered after the callback, whose own operations may have raised the count. Counting and
  // logging come before the faults, so a failed operation is in the log too.
  ticket.index = ++count_;
  log_.push_back(operation + " " + key);
  // A numbered fault is used up here and wins over a path fault.
  auto nth = nth_.find(ticket.index);
  if (nth != nth_.end()) {
    ticket.error = nth->second();
    nth_.erase(nth);
  }
  if (!ticket.error) {
    // Path faults stay in place after use; when several match, the first registered wins.
    for (const auto& f : paths_) {
      if (f.key == key && (f.operation.empty() || f.operation == operation)) {
        ticket.error = f.error();
        break;
      }
    }
  }
  co_return ticket;
}

Task<void> FakeDirStore::end(std::size_t index) {
  auto it = callbacks_.find(index);
  if (it == callbacks_.end()) co_return;
  Callback cb = std::move(it->second);
  callbacks_.erase(it);
  co_await cb();
}

void FakeDirStore::requirePassword(std::string password) { password_ = std::move(password); }

// With no password required, every configuration passes. Otherwise one that is not an object, or
// whose password is absent or not text, is refused like a wrong one.
bool FakeDirStore::admits(const Json& config) const {
  if (!password_) return true;
  auto it = config.is_object() ? config.find("password") : config.end();
  return it != config.end() && it->is_string() && it->get<std::string>() == *password_;
}

// Erasing the mark is what makes the miss happen once; a key marked twice still misses once.
bool FakeDirStore::takeMissingOnce(const std::string& key) { return missingOnce_.erase(key) > 0; }

// The limit is not used up: it applies to each upload of the key until clearFaults.
std::optional<std::size_t> FakeDirStore::truncation(const std::string& key) const {
  auto it = truncate_.find(key);
  if (it == truncate_.end()) return std::nullopt;
  return it->second;
}

FakeDirChannel::FakeDirChannel(Json config, std::string origin, std::string accountId,
                               std::shared_ptr<FakeDirStore> store)
    : BaseChannel(std::move(config), std::move(origin), std::move(accountId)), store_(std::move(store)) {}

// A setting that is absent or not text leaves that option at its default.
ChannelErrorOptions FakeDirChannel::options(const std::string& path) const {
  ChannelErrorOptions options;
  options.path = path;
  const Json& settings = config();
  if (settings.is_object()) {
    if (auto it = settings.find("fallbackCode"); it != settings.end() && it->is_string()) options.fallbackCode = *it;
    if (auto it = settings.find("notFoundCode"); it != settings.end() && it->is_string()) options.notFoundCode = *it;
  }
  return options;
}

// The failure is held in an exception_ptr because end must run in either case and co_await is not
// allowed inside a catch handler. An injected error takes precedence over the password check, and
// either one skips the work, so nothing stored changes.
Task<void> FakeDirChannel::operate(std::string operation, std::string path, std::function<void()> work) {
  FakeDirStore::Ticket ticket = co_await store_->begin(operation, path);
  std::exception_ptr failure = ticket.error;
  if (!failure && !store_->admits(config())) failure = httpStatusError(401, "<Error>wrong password</Error>");
  if (!failure) {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // Runs before the rethrow, so a callback due after this operation also fires when the operation
  // failed.
  co_await store_->end(ticket.index);
  if (failure) std::rethrow_exception(failure);
}

Task<ChannelFile> FakeDirChannel::getFile(std::string path, std::optional<ChannelResponseType> responseType) {
  ChannelFile out;
  std::function<void()> read = [&] {
    fs::path file = store_->fileOf(path);
    // The file is tested first, so a mark on a key without a file is kept for later. In both cases
    // `out` stays as default-constructed, which is the "no file" answer.
    if (!fs::is_regular_file(file) || store_->takeMissingOnce(path)) return;
    Bytes bytes = readFile(file);
    out = parseObjectResponse(std::string(bytes.begin(), bytes.end()), responseType);
  };
  auto body = [&]() -> Task<void> { co_await operate("getFile", path, read); };
  co_await guard("getFile", options(path), body);
  co_return out;
}

Task<std::optional<Bytes>> FakeDirChannel::getFileRange(std::string path, std::uint64_t offset,
                                                         std::uint64_t length) {
  std::optional<Bytes> out;
  std::function<void()> read = [&] {
    fs::path file = store_->fileOf(path);
    if (!fs::is_regular_file(file)) return;
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    Bytes bytes(length);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    // A short read sets the stream's fail state, and gcount then tells how much arrived: offset 8
    // and length 4 in a file of 10 bytes give 2 bytes. An offset at or past the end gives empty
    // Bytes, not nullopt.
    bytes.resize(in ? length : static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    out = std::move(bytes);
  };
  auto body = [&]() -> Task<void> { co_await operate("getFileRange", path, read); };
  co_await guard("getFileRange", options(path), body);
  co_return out;
}

Task<void> FakeDirChannel::write(std::string operation, std::string path, Bytes bytes) {
  std::function<void()> store = [&] {
    // A limit of 3 cuts 10 bytes to 3; a limit equal to or above the size changes nothing.
    if (auto keep = store_->truncation(path); keep && *keep < bytes.size()) bytes.resize(*keep);
    writeFile(store_->fileOf(path), bytes.data(), bytes.size());
  };
  co_await operate(operation, path, store);
}

Task<void> FakeDirChannel::updateFile(std::string path, Bytes bytes) {
  auto body = [&]() -> Task<void> { co_await write("updateFile", path, std::move(bytes)); };
  co_await guard("updateFile", options(path), body);
}

Task<void> FakeDirChannel::updateFileFromFile(std::string path, std::string localFile) {
  auto body = [&]() -> Task<void> {
    // Read inside the guarded body, so an unreadable local file is reported through guard; the
    // operation has not begun then and is neither counted nor logged.
    Bytes bytes = readFile(localFile);
    co_await write("updateFileFromFile", path, std::move(bytes));
  };
  co_await guard("updateFileFromFile", options(path), body);
}

// Uses the operation name "updateFileFromFile", so path faults and log checks for that name cover
// both ways of uploading a file.
Task<StoredFileReport> FakeDirChannel::uploadFileFromFile(std::string path, UploadSource source) {
  // The source's content as it would be sent, read whole in one read.
  auto body = [&]() -> Task<void> {
    UploadReader reader(source);
    Bytes bytes(static_cast<std::size_t>(reader.size()));
    bytes.resize(reader.read(0, bytes.data(), bytes.size()));
    co_await write("updateFileFromFile", path, std::move(bytes));
  };
  co_await guard("updateFileFromFile", options(path), body);
  StoredFileReport report;
  if (!store_->reportsDigests()) co_return report;
  // Computed from the stored file, not the source, so a truncated upload yields a digest that
  // differs from the source's. This direct read is not counted or logged.
  if (std::optional<Bytes> stored = store_->read(path)) report.md5Hex = hexEncode(digest::md5(ByteView(stored->data(), stored->size())));
  co_return report;
}

Task<void> FakeDirChannel::delFile(std::string path) {
  // Already gone is success.
  std::function<void()> remove = [&] { fs::remove(store_->fileOf(path)); };
  auto body = [&]() -> Task<void> { co_await operate("delFile", path, remove); };
  co_await guard("delFile", options(path), body);
}

Task<void> FakeDirChannel::removeDir(std::string path) {
  std::function<void()> remove = [&] {
    // By key, as an object store would, so that the key rule is what keeps
    // "u10" out of a removal of "u1".
    for (const auto& key : store_->keys())
      if (isKeyInDir(key, path)) fs::remove(store_->fileOf(key));
    // Deleting the files leaves their directories behind; this clears the remaining tree.
    fs::path dir = store_->fileOf(path);
    if (fs::is_directory(dir)) fs::remove_all(dir);
  };
  auto body = [&]() -> Task<void> { co_await operate("removeDir", path, remove); };
  co_await guard("removeDir", options(path), body);
}

Task<bool> FakeDirChannel::ping(std::string path) {
  bool ok = co_await probe(path, "test_dir");
  co_return ok;
}

ChannelBuilder fakeDirChannelBuilder(std::shared_ptr<FakeDirStore> store) {
  // The builder shares ownership of the store, and each call makes a new channel on it.
  return [store](const ChannelBuildArgs& args) -> std::shared_ptr<BaseChannel> {
    return std::make_shared<FakeDirChannel>(args.config, args.origin, args.accountId, store);
  };
}

ScopedChannelBuilder::ScopedChannelBuilder(ChannelKindRow row)
    : kind_(row.kind), previousRow_(unregisterChannelKind(row.kind)) {
  // The old row is already unregistered here, and the destructor does not run for an object whose
  // constructor throws, so the row must be put back by hand.
  try {
    registerChannelKind(std::move(row));
  } catch (...) {
    if (previousRow_) registerChannelKind(std::move(*previousRow_));
    throw;
  }
}

// origin_ is declared before previous_ and so copies the name before it is moved into the
// registration.
ScopedChannelBuilder::ScopedChannelBuilder(std::string origin, ChannelBuilder builder)
    : origin_(origin), previous_(registerExtraOrigin(std::move(origin), std::move(builder))) {}

// kind_ is set only by the row constructor and so tells which registration to undo. Nested scopes
// for the same kind or origin must end in reverse order, or an inner registration is put back.
ScopedChannelBuilder::~ScopedChannelBuilder() {
  if (kind_) {
    unregisterChannelKind(*kind_);
    if (previousRow_) registerChannelKind(std::move(*previousRow_));
  } else {
    registerExtraOrigin(origin_, std::move(previous_));
  }
}

// The header and the query carry distinct marker texts, so a test can search an error's texts for
// either. Method and address are fixed, whichever operation fails.
std::exception_ptr httpStatusError(int status, std::string body) {
  HttpResponse response;
  response.statusCode = status;
  response.body = std::move(body);
  response.headers.add("x-amz-security-token", "HEADERSECRET");
  return std::make_exception_ptr(
      HttpError(HttpErrorKind::status, "PUT",
                "https://bucket.example.com/vellari/DATA/u1/x?X-Amz-Signature=QUERYSECRET&token=QUERYSECRET",
                "bad status", std::move(response)));
}

std::exception_ptr httpConnectError() {
  return std::make_exception_ptr(HttpError(HttpErrorKind::connect, "GET",
                                           "https://bucket.example.com/vellari/DATA/u1/x?token=QUERYSECRET",
                                           "connection refused"));
}

}  // namespace vellari::test
