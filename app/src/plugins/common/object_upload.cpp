#include "plugins/common/object_upload.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace vellari {

std::uint64_t localFileSize(const std::string& file) { return std::filesystem::file_size(file); }

std::string readLocalFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("cannot open the file", file,
                                            std::error_code(errno ? errno : EIO, std::generic_category()));
  }
  std::string out;
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size > 0) out.resize(static_cast<std::size_t>(size));
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  if (in.bad() || static_cast<std::size_t>(in.gcount()) != out.size()) {
    throw std::filesystem::filesystem_error("cannot read the file", file, std::make_error_code(std::errc::io_error));
  }
  return out;
}

}  // namespace vellari
