// Launcher packing: turns the launcher stub into the executable that hosts a container, by setting
// the option resources the launcher reads at start-up and its optional user-text script.
//
// Each option is a resource of type OPTION named after the option, holding its text as UTF-16LE
// followed by a NUL. The script is a resource of type LZMAFILE named USERTEXT: the LZMA properties
// (5 bytes), the script's length (64-bit little-endian) and the compressed stream.
//
// Failures are Status values (base/status.h): Windows error numbers with their words. Nothing
// throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "pack/pe_identity.h"
#include "pack/pe_resource_writer.h"

struct malloc_i;

// An option given by name, as `--option NAME=TEXT` gives it. Both UTF-8; NAME printable ASCII.
struct LauncherPackOption {
  const char* name;
  const char* text;
};

struct LauncherPackOptions {
  const char* runExe = nullptr;  // UTF-8 path inside the image; null keeps the stub's own
  // A flag that is set is written as "1"; one that is not keeps the stub's own value.
  bool useStderr = false;
  bool verifyMedia = false;
  bool requireAdministrator = false;
  bool noProgress = false;  // NO_PROGRESS: no progress window
  // "child" or "program" (what the launcher waits for before it deletes the folder); null keeps
  // the stub's own.
  const char* wait = nullptr;
  // Fixed arguments before the user's (a command-line text) and "caller" or "folder" (where the
  // program starts); null keeps the stub's own.
  const char* runArgs = nullptr;
  const char* workingDir = nullptr;
  // Set after the named ones, in this order, so that they win over them.
  const LauncherPackOption* extra = nullptr;
  size_t extraCount = 0;
  // The user-text script (UTF-8); not set when null.
  const uint8_t* usertext = nullptr;
  size_t usertextLength = 0;
  // The program's identity (pe_identity.h). An .ico file's bytes: its images replace every icon
  // of the stub. Version values: the version information is replaced by one holding them (none
  // given keeps the stub's). A manifest level (asInvoker, highestAvailable,
  // requireAdministrator): the manifest asks for it; requireAdministrator above, without a level
  // given, asks for requireAdministrator.
  const uint8_t* icon = nullptr;
  size_t iconLength = 0;
  const VersionValue* versionValues = nullptr;
  size_t versionCount = 0;
  const char* manifestLevel = nullptr;
};

// The stub with the options set, in a buffer taken from `out`: the host executable to give the
// container writer (PrepareCisoExecutableHost). Refusals as WritePeResources (11 or 87, with
// *problem and its words); 13 for an icon file that is not one, 87 for a version or level that
// is not one (both with words, *problem kNone); 14 when an allocation fails.
Status PackLauncherStub(const uint8_t* stub, size_t length, const LauncherPackOptions& options,
                        malloc_i* out, uint8_t** exe, size_t* exeLength,
                        PeResourceProblem* problem);

// The script in the LZMAFILE layout, taken from `out`. 14 when an allocation fails, 87 when the
// script is larger than 1 GiB.
Status CompressLauncherUserText(const uint8_t* script, size_t length, malloc_i* out,
                                uint8_t** packed, size_t* packedLength);

// An option's text as the resource holds it: UTF-16LE with a NUL, taken from `out`.
Status EncodeLauncherOptionText(const char* text, malloc_i* out, uint8_t** data, uint32_t* size);

// What a packed launcher carries: its options (every OPTION resource by name, its text as UTF-8
// without the NUL) and whether it has a user-text script, and how long it is.
struct LauncherSetting {
  std::string name;
  std::string text;
};
struct LauncherSettings {
  std::vector<LauncherSetting> options;
  std::string manifestLevel;  // what the manifest asks for; empty without a level
  uint32_t iconImages = 0;    // RT_ICON resources
  uint16_t subsystem = 0;     // the header's: 2 Windows (no console), 3 console
  bool hasUsertext = false;
  uint64_t usertextLength = 0;  // the script's length as its header gives it
};

// Reads the settings of the launcher whose headers and sections are `exe`. 11 when it is no
// executable or its resources are malformed, 14.
Status ReadLauncherSettings(const uint8_t* exe, size_t length, LauncherSettings* settings);
