// A packaged program's identity as Windows shows it: its icon, its version information and the
// execution level its manifest asks for. Each is built here as the resource data the resource
// writer sets (RT_ICON and RT_GROUP_ICON, RT_VERSION, RT_MANIFEST).
//
// The icon comes from an .ico file, read with the checked byte reader: a header of type 1, then
// one directory entry per image, each image a PNG or a device-independent bitmap inside the file.
// Every image becomes an RT_ICON resource (ids 1, 2, ...) and the group, RT_GROUP_ICON 1, lists
// them in the file's order.
//
// Failures are Status values (base/status.h): 13 for an .ico file that is not one (with words
// naming what is wrong), 87 for a version or level the caller gave that is not one. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "base/status.h"

constexpr uint16_t kRtIcon = 3;
constexpr uint16_t kRtGroupIcon = 14;
constexpr uint16_t kRtVersion = 16;
constexpr uint16_t kRtManifest = 24;

// The most images an .ico file may hold here.
constexpr uint16_t kMaxIconImages = 256;

// One image of an .ico file: its directory entry and its bytes (inside the file's bytes).
struct IcoImage {
  uint8_t width, height, colors;
  uint16_t planes, bitCount;
  const uint8_t* data;
  uint32_t size;
};

// Reads the directory of an .ico file. 13 with words when the bytes are not an icon file.
Status ParseIcoFile(ByteReader file, std::vector<IcoImage>* images);

// The RT_GROUP_ICON data for the images, whose RT_ICON ids are firstId, firstId + 1, ...
std::vector<uint8_t> IconGroupResource(const std::vector<IcoImage>& images, uint16_t firstId);

// The version keys a packager may set, in the order the version information lists them.
extern const char* const kVersionInfoKeys[];
extern const size_t kVersionInfoKeyCount;

// The key as the version information spells it, for `key` in any ASCII case; null when `key` is
// none of kVersionInfoKeys.
const char* CanonicalVersionKey(const std::string& key);

struct VersionValue {
  std::string key;    // one of kVersionInfoKeys
  std::string value;  // UTF-8
};

// The four 16-bit fields of a version text "1.2.3.4": its leading digits and dots, one to four
// numbers of 0-65535 (missing ones 0), as the high and low halves of the fixed information.
// 87 with words when the text does not start with such a number, has more than four or a field
// above 65535.
Status ParseFixedVersion(const std::string& text, uint32_t* high, uint32_t* low);

// The VS_VERSIONINFO resource: the fixed information (file and product versions from the
// FileVersion and ProductVersion values, each standing in for the other when only one is given)
// and one string table, US English and UTF-16, holding the values. 87 for a version that does
// not parse.
Status VersionInfoResource(const std::vector<VersionValue>& values, std::vector<uint8_t>* data);

// The execution levels a manifest may ask for.
bool IsManifestLevel(const std::string& level);

// The manifest with its requestedExecutionLevel set to `level`: `existing` (a manifest the
// executable carries) with the level attribute replaced where it has one, else a manifest of our
// own that asks for the level and declares the supported systems.
std::string ManifestWithLevel(const std::string& existing, const std::string& level);

// The level a manifest asks for; empty when it names none.
std::string ManifestLevel(const std::string& manifest);
