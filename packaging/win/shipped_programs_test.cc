// The resources of every program that ships, read from the built files as
// bytes (the PE headers, the resource tree, the manifest's XML and the
// version resource's blocks), not through the system's loader: each has a
// manifest with its execution level and the Windows versions 7 to 11, and a
// version resource with the project's version, the company, the product,
// a description and its own file name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using vyr::test::WindowsPath;

std::optional<std::string> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Bytes {
 public:
  explicit Bytes(const std::string& data) : data_(data) {}
  bool Has(size_t at, size_t n) const { return at <= data_.size() && n <= data_.size() - at; }
  uint32_t U16(size_t at) const { return Has(at, 2) ? Byte(at) | Byte(at + 1) << 8 : 0; }
  uint32_t U32(size_t at) const {
    return Has(at, 4) ? Byte(at) | Byte(at + 1) << 8 | Byte(at + 2) << 16 | Byte(at + 3) << 24 : 0;
  }
  std::string Slice(size_t at, size_t n) const {
    return Has(at, n) ? data_.substr(at, n) : std::string();
  }

 private:
  uint32_t Byte(size_t at) const { return static_cast<unsigned char>(data_[at]); }
  const std::string& data_;
};

// The resource of `type` and `id` (any language) in the PE image `image`;
// nullopt when the image has none, or is no PE image.
std::optional<std::string> FindResource(const std::string& image, uint32_t type, uint32_t id) {
  const Bytes b(image);
  if (b.U16(0) != 0x5a4d) return std::nullopt;  // "MZ"
  const size_t pe = b.U32(0x3c);
  if (b.U32(pe) != 0x4550) return std::nullopt;  // "PE\0\0"
  const size_t sections = b.U16(pe + 6);
  const size_t optional = pe + 24;
  const size_t optional_size = b.U16(pe + 20);
  const uint32_t magic = b.U16(optional);
  // The data directories: after 96 bytes in a 32-bit image, 112 in a
  // 64-bit one; the resources' is the third.
  const size_t directories = optional + (magic == 0x20b ? 112 : 96);
  const uint32_t resources_rva = b.U32(directories + 2 * 8);
  if (resources_rva == 0) return std::nullopt;
  // Addresses in the image to places in the file, through the section table.
  const size_t table = optional + optional_size;
  auto file_offset = [&](uint32_t rva) -> std::optional<size_t> {
    for (size_t i = 0; i < sections; ++i) {
      const size_t s = table + i * 40;
      const uint32_t start = b.U32(s + 12), size = std::max(b.U32(s + 8), b.U32(s + 16));
      if (rva >= start && rva < start + size) return b.U32(s + 20) + (rva - start);
    }
    return std::nullopt;
  };
  const std::optional<size_t> root = file_offset(resources_rva);
  if (!root) return std::nullopt;
  // An entry of the directory at `dir` (relative to the root) with the
  // number `wanted`, or any for nullopt: the offset it points to.
  auto entry = [&](size_t dir, std::optional<uint32_t> wanted) -> std::optional<uint32_t> {
    const size_t at = *root + dir;
    const size_t count = b.U16(at + 12) + b.U16(at + 14);
    for (size_t i = 0; i < count; ++i) {
      const uint32_t name = b.U32(at + 16 + i * 8);
      const uint32_t target = b.U32(at + 16 + i * 8 + 4);
      if (name & 0x80000000u) continue;  // a named entry
      if (!wanted || name == *wanted) return target;
    }
    return std::nullopt;
  };
  const std::optional<uint32_t> by_type = entry(0, type);
  if (!by_type || !(*by_type & 0x80000000u)) return std::nullopt;
  const std::optional<uint32_t> by_id = entry(*by_type & 0x7fffffffu, id);
  if (!by_id || !(*by_id & 0x80000000u)) return std::nullopt;
  const std::optional<uint32_t> by_language = entry(*by_id & 0x7fffffffu, std::nullopt);
  if (!by_language || (*by_language & 0x80000000u)) return std::nullopt;
  const size_t data = *root + *by_language;
  const std::optional<size_t> at = file_offset(b.U32(data));
  if (!at) return std::nullopt;
  return b.Slice(*at, b.U32(data + 4));
}

constexpr uint32_t kVersionType = 16, kManifestType = 24;

// UTF-16 text of the version resource's blocks as UTF-8 (their texts are
// plain ASCII here; anything else shows as '?').
std::string Narrow(const Bytes& b, size_t at, size_t units) {
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    const uint32_t c = b.U16(at + 2 * i);
    if (c == 0) break;
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

struct VersionResource {
  bool fixed_found = false;
  uint32_t file_ms = 0, file_ls = 0, product_ms = 0, product_ls = 0;
  std::map<std::string, std::string> strings;
};

size_t Align4(size_t at) { return (at + 3) & ~size_t{3}; }

// One block of the version resource at `at` (its length, value length,
// type, key, value and children), and its children in turn: the fixed
// version of the root and the String entries' keys and values.
void ReadBlock(const Bytes& b, size_t at, size_t end, int depth, VersionResource* out) {
  const size_t length = b.U16(at);
  const size_t value_length = b.U16(at + 2);
  const uint32_t is_text = b.U16(at + 4);
  if (length < 6 || at + length > end) return;
  size_t key_end = at + 6;
  while (b.Has(key_end, 2) && b.U16(key_end) != 0) key_end += 2;
  const std::string key = Narrow(b, at + 6, (key_end - at - 6) / 2);
  const size_t value = Align4(key_end + 2);
  const size_t value_bytes = is_text ? value_length * 2 : value_length;
  if (depth == 0 && value_length >= 52 && b.U32(value) == 0xfeef04bd) {
    out->fixed_found = true;
    out->file_ms = b.U32(value + 8);
    out->file_ls = b.U32(value + 12);
    out->product_ms = b.U32(value + 16);
    out->product_ls = b.U32(value + 20);
  }
  if (depth == 3) out->strings[key] = Narrow(b, value, value_length);
  for (size_t child = Align4(value + value_bytes); child + 6 <= at + length;) {
    const size_t child_length = b.U16(child);
    if (child_length == 0) break;
    ReadBlock(b, child, at + length, depth + 1, out);
    child = Align4(child + child_length);
  }
}

VersionResource ReadVersion(const std::string& resource) {
  VersionResource out;
  const Bytes b(resource);
  ReadBlock(b, 0, resource.size(), 0, &out);
  return out;
}

// "1.2.3" as the version resource's two numbers: 1 << 16 | 2, 3 << 16.
std::pair<uint32_t, uint32_t> VersionNumbers(const std::string& version) {
  unsigned a = 0, b = 0, c = 0;
  std::sscanf(version.c_str(), "%u.%u.%u", &a, &b, &c);
  return {a << 16 | b, c << 16};
}

struct Shipped {
  std::string path;  // as the build has it
  std::string file_name;
  std::string level;  // the manifest's requested execution level
};

std::vector<Shipped> ShippedPrograms() {
  std::vector<Shipped> all = {
      {VYR_BIN_DIR "/vyr_ls.exe", "vyr_ls.exe", "asInvoker"},
      {VYR_BIN_DIR "/vyr_lumoctl.exe", "vyr_lumoctl.exe", "asInvoker"},
      {VYR_BIN_DIR "/vyr_lumo_guard.exe", "vyr_lumo_guard.exe", "asInvoker"},
#ifdef VYR_WITH_CONFIG
      {VYR_BIN_DIR "/vyr_lumo_config.exe", "vyr_lumo_config.exe", "requireAdministrator"},
#endif
      {VYR_SETUP, VYR_SETUP_NAME, "requireAdministrator"},
  };
  return all;
}

// The identifiers by which a manifest says which Windows versions the
// program was written for.
constexpr const char* kSupportedOs[][2] = {
    {"Windows 7", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"},
    {"Windows 8", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"},
    {"Windows 8.1", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"},
    {"Windows 10 and 11", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"},
};

TEST(ShippedProgramsTest, EachHasAManifestWithItsExecutionLevelAndTheWindowsVersions) {
  for (const Shipped& program : ShippedPrograms()) {
    SCOPED_TRACE(program.file_name);
    const std::optional<std::string> image = ReadBytes(WindowsPath(program.path));
    ASSERT_TRUE(image) << "cannot read " << program.path;
    const std::optional<std::string> manifest = FindResource(*image, kManifestType, 1);
    ASSERT_TRUE(manifest) << "no manifest (resource 1 of type 24)";
    const std::string level = "requestedExecutionLevel level=\"" + program.level + "\"";
    EXPECT_NE(manifest->find(level), std::string::npos) << *manifest;
    for (const auto& [system, id] : kSupportedOs) {
      const std::string entry = std::string("supportedOS Id=\"") + id + "\"";
      EXPECT_NE(manifest->find(entry), std::string::npos) << system << " missing:\n" << *manifest;
    }
  }
}

TEST(ShippedProgramsTest, EachHasAVersionResourceWithTheProjectsVersion) {
  const auto [ms, ls] = VersionNumbers(VYR_VERSION);
  for (const Shipped& program : ShippedPrograms()) {
    SCOPED_TRACE(program.file_name);
    const std::optional<std::string> image = ReadBytes(WindowsPath(program.path));
    ASSERT_TRUE(image) << "cannot read " << program.path;
    const std::optional<std::string> resource = FindResource(*image, kVersionType, 1);
    ASSERT_TRUE(resource) << "no version resource (resource 1 of type 16)";
    const VersionResource version = ReadVersion(*resource);
    ASSERT_TRUE(version.fixed_found);
    EXPECT_EQ(version.file_ms, ms);
    EXPECT_EQ(version.file_ls, ls);
    EXPECT_EQ(version.product_ms, ms);
    EXPECT_EQ(version.product_ls, ls);
    const std::map<std::string, std::string> expected = {
        {"CompanyName", "Tolvar"},
        {"ProductName", "VYR Lumo"},
        {"FileVersion", VYR_VERSION},
        {"ProductVersion", VYR_VERSION},
        {"OriginalFilename", program.file_name},
    };
    for (const auto& [key, value] : expected) {
      const auto found = version.strings.find(key);
      ASSERT_NE(found, version.strings.end()) << key;
      EXPECT_EQ(found->second, value) << key;
    }
    const auto description = version.strings.find("FileDescription");
    ASSERT_NE(description, version.strings.end());
    EXPECT_NE(description->second.find("VYR Lumo"), std::string::npos) << description->second;
  }
}

}  // namespace
