// korvo info: what a file holds: a container (its host, parts, geometry, method, hash, records and
// patches) or a plain disc image.
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/pool.h"
#include "base/text_codec.h"
#include "cli/cli.h"
#include "cli/cli_text.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/read_file.h"
#include "cli/tree.h"
#include "image/ciso_reader.h"
#include "image/iso_reader.h"
#include "image/media_heap.h"
#include "media/media.h"
#include "pack/launcher_pack.h"

namespace cli {

namespace {

// Used both as the name in the command table at the end and as the second argument of the usage
// errors in RunInfo, so the two stay the same word.
const char kCommand[] = "info";

const Option kOptions[] = {
    {"json", 0, nullptr, "prints the description as JSON", false, nullptr},
};

// A part's path as the user's system writes it (the reader keeps Windows syntax).
std::string DisplayPath(const char16_t* path) {
  // The returned std::string is built before the locals are destroyed, so the text is copied while
  // the pool still exists. Returning the char pointer itself would tie the result to the pool's
  // lifetime. When the conversion fails or gives null, the path is shown as the reader keeps it.
  zr_mp_c pool;
  char* native = nullptr;
  if (Status s = ToPosixPath(&pool, path, &native); s.ok() && native != nullptr) return native;
  return Narrow(path);
}

std::string N(uint64_t v) {
  return std::to_string(v);
}

// The length of the file at `path`, or UINT64_MAX when it cannot be told.
uint64_t FileLength(const char16_t* path) {
  FileHandle f = kInvalidFile;
  // UINT64_MAX stands for an unknown length and is chosen to work with Bound: no 64-bit offset is
  // greater than it, so offsets are then shown as named and none is reported as past the end. A
  // null path, which a missing part has, takes the same way out.
  uint64_t length = UINT64_MAX;
  if (path == nullptr) return length;
  if (Status s = OpenFileByPath(path, kOpenProbe, &f)) return length;
  // The length is set again on failure, so the result does not depend on what the call left in it.
  if (Status s = GetFileLength(f, &length)) length = UINT64_MAX;
  CloseFileHandle(f).Ignore();  // only read
  return length;
}

// A file offset that a host structure or a part names, bounded by the file it lies in: a region
// is never shown reaching past the end of its file.
struct Bounded {
  // The offset to show: the one named, or the file's length when that is smaller.
  uint64_t value;
  bool past;  // the structure named an offset past the end of the file
};
// With a file of 4096 bytes, offset 5000 gives {4096, true}, while 4096 gives {4096, false}: an
// offset equal to the length is still within bounds, as the end of a region that fills the file
// must be.
Bounded Bound(uint64_t offset, uint64_t fileLength) {
  return offset > fileLength ? Bounded{fileLength, true} : Bounded{offset, false};
}
// Takes the offset as the structure named it, not the bounded one. For 5000 in a file of 4096
// bytes the caller writes 4096 and this adds " (the file's end; 5000 is named)".
std::string PastEndNote(uint64_t named) {
  return " (the file's end; " + N(named) + " is named)";
}

// Both the text and the JSON report print these words, so changing one changes the JSON values
// too. The argument is a plain byte, which can hold values outside the named constants; those come
// out as "unknown".
const char* MethodName(uint8_t m) {
  switch (m) {
    case kCisoMethodStore: return "store";
    case kCisoMethodDeflate: return "deflate";
    case kCisoMethodLzma: return "lzma";
    case kCisoMethodLzma2: return "lzma2";
    default: return "unknown";
  }
}

const char* HashName(uint8_t h) {
  switch (h) {
    case kCisoHashNone: return "none";
    case kCisoHashCrc32: return "crc32";
    case kCisoHashSha256: return "sha256";
    default: return "unknown";
  }
}

const char* HostName(CisoHostKind k) {
  switch (k) {
    case kCisoHostExecutable: return "executable";
    case kCisoHostCabinet: return "cabinet-stub";
    default: return "none";
  }
}

// The largest executable part whose resources are read.
constexpr uint64_t kMaxHostBytes = 256u << 20;

// The launcher settings of an executable host: its option resources and its user-text script.
bool ReadHostSettings(const std::string& file, const CisoInfo& info, LauncherSettings* settings) {
  // The executable is taken to be the bytes before the host region's start. They are read into
  // memory whole, hence the limit on that offset: 256 << 20 is 268435456 bytes. A false return is
  // no error for the callers; they leave the settings out of the report.
  if (info.host.kind != kCisoHostExecutable || info.host.start > kMaxHostBytes) return false;
  std::string exe;
  if (Status s = ReadFilePrefix(file, info.host.start, &exe)) return false;
  const Status read =
      ReadLauncherSettings(reinterpret_cast<const uint8_t*>(exe.data()), exe.size(), settings);
  return read.ok();
}

// Each label is padded to 14 columns, and further options go on lines indented by the same 14
// spaces. The text ends in a line feed, so TextReport can go straight on with the parts.
std::string TextSettings(const LauncherSettings& settings) {
  std::string t = "options       ";
  if (settings.options.empty()) t += "none";
  for (size_t i = 0; i < settings.options.size(); ++i) {
    if (i != 0) t += "\n              ";
    t += settings.options[i].name + " = " + Quoted(settings.options[i].text);
  }
  t += "\nuser texts    ";
  t += settings.hasUsertext ? "a script of " + N(settings.usertextLength) + " bytes" : "built in";
  t += "\nsubsystem     ";
  t += settings.subsystem == 2   ? std::string("windows (no console)")
       : settings.subsystem == 3 ? std::string("console")
                                 : N(settings.subsystem);
  t += "\nicon          ";
  t += settings.iconImages != 0 ? N(settings.iconImages) + " image(s)" : "none";
  t += "\nmanifest      ";
  t += settings.manifestLevel.empty() ? "no execution level" : settings.manifestLevel;
  return t + "\n";
}

// Gives a run of members, not a whole object: it begins with a comma because JsonReport inserts it
// after "signed" in the open "host" object, and JsonReport writes the closing brace.
std::string JsonSettings(const LauncherSettings& settings) {
  std::string j = ", \"options\": {";
  for (size_t i = 0; i < settings.options.size(); ++i) {
    if (i != 0) j += ", ";
    j += JsonString(settings.options[i].name) + ": " + JsonString(settings.options[i].text);
  }
  j += "}, \"usertext\": ";
  j += settings.hasUsertext ? "{\"length\": " + N(settings.usertextLength) + "}" : "null";
  j += ", \"subsystem\": " + N(settings.subsystem);
  j += ", \"icon_images\": " + N(settings.iconImages);
  j += ", \"manifest_level\": ";
  j += settings.manifestLevel.empty() ? "null" : JsonString(settings.manifestLevel);
  return j;
}

// Builds the report from what the reader could gather, even after a failed open. The host and the
// parts are shown in either case; the image, block, method, record and patch lines need both a
// found trailer and a successful open.
std::string TextReport(const std::string& file, const ImageContainerInfo& c,
                       const Status& openError) {
  const CisoInfo& info = c.info;
  std::string t = "file          " + file + "\nformat        container\n";
  t += std::string("host          ") + HostName(info.host.kind);
  if (info.host.kind != kCisoHostNone) {
    // The length is that of the file given on the command line, since the host's offsets are
    // bounded by it. The parts further down are each bounded by their own file.
    const uint64_t length = FileLength(Wide(file).c_str());
    const Bounded start = Bound(info.host.start, length), end = Bound(info.host.end, length);
    t += ", region from " + N(start.value) + (start.past ? PastEndNote(info.host.start) : "");
    // An end of 0 means that the region runs to the end of the file, so it is worded that way and
    // not printed as an offset.
    if (info.host.end == 0) {
      t += " to the end of the file";
    } else {
      t += " to " + N(end.value) + (end.past ? PastEndNote(info.host.end) : "");
    }
    if (info.isSigned) t += " (signed)";
    // An offset of 0 means there is no secondary region. One past the end is described with both
    // the named offset and the file's length, so that it does not read as a region that is there.
    if (info.host.secondary != 0) {
      t += Bound(info.host.secondary, length).past
               ? ", a secondary region named at " + N(info.host.secondary) +
                     ", past the end of the file at " + N(length)
               : ", secondary region at " + N(info.host.secondary);
    }
  }
  t += "\n";
  LauncherSettings settings;
  if (ReadHostSettings(file, info, &settings)) t += TextSettings(settings);
  t += "parts         " + N(info.partCount - info.missingParts) + " found, " +
       N(info.missingParts) + " missing\n";
  // The count and the vector are separate fields, so the loop stops at the smaller of the two and
  // cannot index past the entries gathered.
  for (uint32_t i = 0; i < info.partCount && i < c.parts.size(); ++i) {
    const CisoPartInfo& p = c.parts[i];
    t += "  " + N(i) + "  ";
    if (p.path == nullptr) {
      t += "missing";
    } else {
      const uint64_t length = FileLength(p.path);
      const Bounded start = Bound(p.dataStart, length), end = Bound(p.dataEnd, length);
      t += DisplayPath(p.path) + "  data " + N(start.value) + "-" + N(end.value);
      // One note serves both offsets, and the start's value is preferred. In a file of 4096 bytes,
      // data named as 5000 to 9000 is shown as 4096-4096 with the note naming 5000; data from 100
      // to 9000 gets the note naming 9000.
      if (start.past || end.past) t += PastEndNote(start.past ? p.dataStart : p.dataEnd);
    }
    t += "  logical offset " + N(p.logicalOffset) + "\n";
  }
  // The same condition guards the matching fields in JsonReport; change both together so that the
  // two forms tell the same things.
  if (info.trailerFound && openError.ok()) {
    t += "image size    " + N(info.imageSize) + " bytes\n";
    t += "blocks        " + N(info.blockCount) + " of " + N(info.blockSize) + " bytes (last " +
         N(info.lastBlockSize) + ")\n";
    t += std::string("method        ") + MethodName(info.method);
    if (info.method == kCisoMethodLzma) {
      // The LZMA properties byte packs three numbers as (pb * 5 + lp) * 9 + lc. For 93: 93 % 9
      // gives lc 3, 93 / 9 % 5 gives lp 0, and 93 / 45 gives pb 2.
      const unsigned p = info.lzmaProperties;
      t += " (lc=" + N(p % 9) + " lp=" + N(p / 9 % 5) + " pb=" + N(p / 45) + ")";
    }
    t += std::string("\nhash          ") + HashName(info.hashType) + "\n";
    t += "records       " + N(info.recordsSize) + " bytes, " + N(info.patchCount) +
         (info.patchCount == 1 ? " patch\n" : " patches\n");
    for (uint32_t i = 0; i < info.patchCount && i < c.patches.size(); ++i) {
      const CisoPatchInfo& p = c.patches[i];
      t += "  patch at " + N(p.imageOffset) + ", " + N(p.length) + " bytes\n";
    }
    t += "stream        " + N(info.logicalLength) + " bytes\n";
  }
  return t;
}

// Follows TextReport's order, but bounds offsets without a note, as a JSON field has room for the
// number alone. The result must end in "}\n", because RunInfo cuts exactly those two characters
// off to append the volumes.
std::string JsonReport(const std::string& file, const ImageContainerInfo& c,
                       const Status& openError) {
  const CisoInfo& info = c.info;
  std::string j = "{\"file\": " + JsonString(file) + ", \"format\": \"container\"";
  // Offsets past the end of the file are shown as the end; a secondary region there as none.
  const uint64_t length = FileLength(Wide(file).c_str());
  const Bounded secondary = Bound(info.host.secondary, length);
  // The "host" object is left open here so that the launcher settings can go into it when they can
  // be read; the brace after them closes it either way. An "end" of 0 keeps its meaning of the end
  // of the file.
  j += ", \"host\": {\"kind\": \"" + std::string(HostName(info.host.kind)) +
       "\", \"start\": " + N(Bound(info.host.start, length).value) +
       ", \"end\": " + N(Bound(info.host.end, length).value) +
       ", \"secondary\": " + N(secondary.past ? 0 : secondary.value) +
       ", \"signed\": " + (info.isSigned ? "true" : "false");
  LauncherSettings settings;
  if (ReadHostSettings(file, info, &settings)) j += JsonSettings(settings);
  j += "}";
  j += ", \"parts\": [";
  for (uint32_t i = 0; i < info.partCount && i < c.parts.size(); ++i) {
    const CisoPartInfo& p = c.parts[i];
    if (i != 0) j += ", ";
    // A missing part has a null path, for which FileLength gives UINT64_MAX, so its offsets go out
    // unchanged beside "path": null.
    j += "{\"index\": " + N(i) + ", \"path\": " +
         (p.path == nullptr ? std::string("null") : JsonString(DisplayPath(p.path))) +
         ", \"dataStart\": " + N(Bound(p.dataStart, FileLength(p.path)).value) +
         ", \"dataEnd\": " + N(Bound(p.dataEnd, FileLength(p.path)).value) +
         ", \"logicalOffset\": " + N(p.logicalOffset) + "}";
  }
  j += "], \"missingParts\": " + N(info.missingParts);
  j += std::string(", \"trailerFound\": ") + (info.trailerFound ? "true" : "false");
  if (info.trailerFound && openError.ok()) {
    j += ", \"imageSize\": " + N(info.imageSize) + ", \"blockCount\": " + N(info.blockCount) +
         ", \"blockSize\": " + N(info.blockSize) + ", \"lastBlockSize\": " + N(info.lastBlockSize) +
         ", \"method\": \"" + MethodName(info.method) + "\"";
    if (info.method == kCisoMethodLzma) {
      const unsigned p = info.lzmaProperties;
      j += ", \"lzma\": {\"lc\": " + N(p % 9) + ", \"lp\": " + N(p / 9 % 5) +
           ", \"pb\": " + N(p / 45) + "}";
    }
    j += ", \"hash\": \"" + std::string(HashName(info.hashType)) + "\"";
    j += ", \"recordsSize\": " + N(info.recordsSize) + ", \"patches\": [";
    for (uint32_t i = 0; i < info.patchCount && i < c.patches.size(); ++i) {
      const CisoPatchInfo& p = c.patches[i];
      if (i != 0) j += ", ";
      j += "{\"offset\": " + N(p.imageOffset) + ", \"length\": " + N(p.length) + "}";
    }
    j += "], \"logicalLength\": " + N(info.logicalLength);
  }
  // The failure is part of the document as well as of the exit code, so a reader of the JSON can
  // tell why the image fields are absent.
  if (openError) j += ", \"error\": " + N(openError.code());
  return j + "}\n";
}

// ---- The volumes ---------------------------------------------------------------------------

// One volume of the image: its root in the hidden folder and what it holds.
struct VolumeReport {
  std::string root;  // ".$media/volume01"
  IsoFs::VolumeKind kind{};
  // While this is false, kind holds only its zero value and must not be read; the reports then
  // write "unknown" or null for what comes from it.
  bool known = false;  // kind was told
  std::string label;
  uint64_t created = 0;
  bool main = false;
  uint64_t files = 0, directories = 0;  // below the root
  Status failure;                       // of reading its tree; the counts are of what was read
};

constexpr char kMediaFolder[] = ".$media";

// The volumes of the image in `file`, in the hidden folder's order; false when its media cannot be
// opened.
bool ReadVolumes(const std::string& file, std::vector<VolumeReport>* volumes, uint64_t* declared) {
  *declared = 0;
  // The volumes are read through a media object of their own, apart from the reader RunInfo holds.
  // Failures after this open do not make the function return false: they leave the list empty or
  // mark a single volume.
  IsoFs::Media* opened = nullptr;
  if (Status s = IsoFs::Media::OpenMedia(&opened, Wide(file).c_str(), kInvalidFile, kInvalidFile)) {
    return false;
  }
  const RefPtr<IsoFs::Media> media(opened);
  uint64_t held = 0;
  // 0 stands for a size that was not told. RawReport then writes null for it, and as 0 is not
  // greater than any size, the image does not count as truncated.
  if (Status s = media->QueryImageExtent(&held, declared)) *declared = 0;
  IsoFs::NodeInfo info{};
  // An empty path opens the root of the main tree. Only its key is kept, to be compared with the
  // key of each volume's root below; 0 means that it could not be had.
  uint64_t mainKey = 0;
  if (Status s = media->OpenPath(nullptr, 0, 1, &info, nullptr); s.ok()) {
    mainKey = info.entry.key;
    CloseNode(media.get(), info.id);
  }
  std::vector<std::string> names = {kMediaFolder};
  std::vector<IsoFs::PathComponent> components = PathComponents(names);
  std::vector<TreeEntry> roots;
  if (Status s = media->OpenPath(components.data(), components.size(), 1, &info, nullptr)) {
    return true;
  }
  const Status listed = ListWhole(media.get(), info.id, 1, &roots);
  // Closed before the listing's status is looked at, so the node is released whether or not the
  // listing succeeded.
  CloseNode(media.get(), info.id);
  if (listed) return true;
  for (const TreeEntry& root : roots) {
    if (root.entry.type != IsoFs::kNodeDirectory) continue;  // the image, metadata files
    VolumeReport v;
    names = {kMediaFolder, root.name};
    v.root = JoinNames(names);
    // The test for 0 keeps a volume whose key is also 0 from being taken for the main one when the
    // main root could not be opened.
    v.main = mainKey != 0 && root.entry.key == mainKey;
    // Built again because names now holds two parts, the hidden folder and this volume's root; the
    // earlier components lead to the folder alone.
    components = PathComponents(names);
    if (Status s = media->OpenPath(components.data(), components.size(), 1, &info, nullptr);
        s.ok()) {
      // The kind and the label are asked for separately, and neither failure drops the volume:
      // without a kind it is shown as unknown, without a label its label stays empty.
      const Status kind = media->QueryVolumeKind(info.id, &v.kind);
      v.known = kind.ok();
      char16_t* label = nullptr;
      if (Status t = media->QueryVolumeInfo(info.id, &v.created, &label);
          t.ok() && label != nullptr) {
        v.label = Narrow(label);
        // The label is the caller's to free, which can be done at once because Narrow has already
        // copied it into a std::string.
        MediaFree(label);
      }
      CloseNode(media.get(), info.id);
    }
    std::vector<TreeEntry> entries;
    std::string failedPath;
    // A failed walk is stored with the volume and the loop goes on to the next one. The entries
    // reached before the failure are still counted, so the counts can be lower than what the
    // volume holds.
    v.failure = WalkTree(media.get(), names, &entries, &failedPath);
    for (const TreeEntry& e : entries) {
      // The conditional picks one of the two counters and the increment applies to it. Whatever is
      // not a directory, a link included, counts as a file.
      ++(e.entry.type == IsoFs::kNodeDirectory ? v.directories : v.files);
    }
    volumes->push_back(v);
  }
  return true;
}

// "ISO 9660", "Joliet", "UDF 2.01", ... and the same as a JSON key.
std::string FormatName(const VolumeReport& v, bool json) {
  if (!v.known) return json ? "unknown" : "unknown file system";
  switch (v.kind.format) {
    case IsoFs::kVolumeIso9660: return json ? "iso9660" : "ISO 9660";
    case IsoFs::kVolumeJoliet: return json ? "joliet" : "Joliet";
    case IsoFs::kVolumeIsoSupplementary:
      return json ? "iso9660-supplementary" : "ISO 9660 supplementary";
    case IsoFs::kVolumeIsoEnhanced: return json ? "iso9660-enhanced" : "ISO 9660 enhanced";
    case IsoFs::kVolumeUdf: return json ? "udf" : "UDF";
    default: return "unknown";
  }
}

// A UDF revision as it is written: 0x0201 is "2.01".
std::string Revision(uint16_t revision) {
  static const char kHex[] = "0123456789abcdef";
  // The low byte is written as two hex digits so that a leading zero is kept: 0x0102 gives "1.02"
  // and 0x0250 gives "2.50". The high byte is written in decimal.
  std::string minor;
  minor += kHex[(revision >> 4) & 15];
  minor += kHex[revision & 15];
  return std::to_string(revision >> 8 & 0xFF) + "." + minor;
}

std::string Count(uint64_t n, const char* one, const char* many) {
  return N(n) + " " + (n == 1 ? one : many);
}

std::string VolumesText(const std::vector<VolumeReport>& volumes) {
  if (volumes.empty()) return "volumes       none that the tool reads\n";
  std::string t = "volumes       " + N(volumes.size());
  for (const VolumeReport& v : volumes) {
    if (v.main) t += ", the main tree is " + v.root;
  }
  t += "\n";
  // The longest root sets the column where the descriptions begin. With ".$media/volume01" (16
  // characters) and ".$media/udf" (11), the first is followed by 2 spaces and the second by 16 -
  // 11 + 2 = 7.
  size_t width = 0;
  for (const VolumeReport& v : volumes) width = v.root.size() > width ? v.root.size() : width;
  for (const VolumeReport& v : volumes) {
    t += "  " + v.root + std::string(width - v.root.size() + 2, ' ') + FormatName(v, false);
    // A revision of 0 means none was told, so the format's name stands alone; VolumesJson writes
    // null in that case.
    if (v.known && v.kind.format == IsoFs::kVolumeUdf && v.kind.udfRevision != 0) {
      t += " " + Revision(v.kind.udfRevision);
    }
    if (v.known && v.kind.rockRidge != 0) t += " with Rock Ridge";
    if (v.known) t += ", " + N(v.kind.blockSize) + "-byte blocks";
    t += ", label " + Quoted(v.label) + ", " + Count(v.files, "file", "files") + ", " +
         Count(v.directories, "folder", "folders");
    if (v.failure) t += " (reading its tree failed, error " + N(v.failure.code()) + ")";
    if (v.main) t += " (main)";
    t += "\n";
  }
  return t;
}

// Like JsonSettings, gives members that begin with a comma and closes no outer brace; RunInfo puts
// them into a finished report and closes it.
std::string VolumesJson(const std::vector<VolumeReport>& volumes) {
  std::string j = ", \"volumes\": [";
  // Holds a ready JSON value, either null or a quoted root, as it is found during the loop but
  // written only after the array.
  std::string main = "null";
  for (size_t i = 0; i < volumes.size(); ++i) {
    const VolumeReport& v = volumes[i];
    if (v.main) main = JsonString(v.root);
    const bool udf = v.known && v.kind.format == IsoFs::kVolumeUdf && v.kind.udfRevision != 0;
    // The std::string in the middle is needed: without it the separator and the literal after it
    // would be two character pointers, which cannot be added.
    j += (i == 0 ? "" : ", ") + std::string("{\"root\": ") + JsonString(v.root) +
         ", \"format\": \"" + FormatName(v, true) + "\", \"udfRevision\": " +
         (udf ? "\"" + Revision(v.kind.udfRevision) + "\"" : std::string("null")) +
         ", \"blockSize\": " + (v.known ? N(v.kind.blockSize) : std::string("null")) +
         ", \"label\": " + JsonString(v.label) + ", \"created\": " + JsonTime(v.created) +
         ", \"rockRidge\": " + (v.known && v.kind.rockRidge != 0 ? "true" : "false") +

         ", \"main\": " + (v.main ? "true" : "false") + ", \"files\": " + N(v.files) +
         ", \"directories\": " + N(v.directories) +
         ", \"error\": " + (v.failure.ok() ? std::string("null") : N(v.failure.code())) + "}";
  }
  return j + "], \"mainTree\": " + main;
}

// A plain image: its size, and the size its volumes declare when it is shorter (truncated).
std::string RawReport(const std::string& file, uint64_t size, uint64_t declared, bool json) {
  // An image of 700 bytes whose volumes declare 1000 is truncated; one of 1000 that declares 700
  // merely has bytes after its volumes and is not.
  const bool truncated = declared > size;
  if (json) {
    return "{\"file\": " + JsonString(file) + ", \"format\": \"raw\", \"imageSize\": " + N(size) +
           ", \"declaredSize\": " + (declared != 0 ? N(declared) : std::string("null")) +
           ", \"truncated\": " + (truncated ? "true" : "false") + "}\n";
  }
  return "file          " + file + "\nformat        raw disc image\nimage size    " + N(size) +
         " bytes\n" +
         (truncated ? "truncated     " + N(size) + " of " + N(declared) + " bytes\n" : "");
}

int RunInfo(const Arguments& args) {
  const std::vector<std::string>& operands = args.operands();
  if (operands.size() > 1) return UsageError("unexpected argument '" + operands[1] + "'", kCommand);
  if (operands.empty() || operands[0].empty()) return UsageError("no file given", kCommand);
  const std::string& file = operands[0];
  // The file is opened by its path several times over, by the reader, by ReadVolumes and by the
  // host checks, so input that can be read only once would not do.
  if (const int code = CheckSeekableInput(file); code != kExitOk) return code;
  const bool json = args.Has("json");

  const std::u16string path = Wide(file);
  IsoReader* raw = nullptr;
  Status err = OpenImageReader(&raw, path.c_str(), kInvalidFile, nullptr, 0);
  // Takes ownership before the status is checked, so every return below frees the reader.
  std::unique_ptr<IsoReader> reader(raw);
  if (err == kErrorBadFormat) return Fail(file, "is neither a container nor a disc image", err);
  if (err) return Fail(file, "cannot open", err);

  // A failure here is kept and not returned at once. It decides whether volumes are read, which
  // fields the container report shows, and at the end the exit code.
  err = reader->Open(nullptr);
  std::vector<VolumeReport> volumes;
  // An image whose file systems cannot be read has none to show.
  const bool hasVolumes = err.ok();
  uint64_t declared = 0;  // the image size the volumes declare, 0 when they do not tell
  // The result is not needed: on false the list is empty and declared is 0, which the reports show
  // as an image without volumes and without a declared size.
  if (hasVolumes) ReadVolumes(file, &volumes, &declared);
  // The volumes go last: into the document before its closing brace, or as the last lines.
  auto withVolumes = [&](std::string report) {
    if (!hasVolumes) return report;
    if (!json) return report + VolumesText(volumes);
    // Relies on both JsonReport and RawReport ending in exactly these two characters. Any other
    // ending would leave a stray brace or cut into a value, and the document would no longer
    // parse.
    report.resize(report.size() - 2);  // "}\n"
    return report + VolumesJson(volumes) + "}\n";
  };
  ImageContainerInfo container;
  // A false return means a plain image. A container returns inside this branch, so the raw report
  // and the truncation check below are for plain images alone.
  if (reader->DescribeContainer(&container)) {
    // What was gathered is worth showing even when the open failed (a part missing, say).
    Write(Stream::kOut,
          withVolumes(json ? JsonReport(file, container, err) : TextReport(file, container, err)));
    if (err != kErrorSuccess) return Fail(file, "cannot open the container", err);
    return kExitOk;
  }
  if (err != kErrorSuccess) return Fail(file, "cannot open", err);
  Write(Stream::kOut, withVolumes(RawReport(file, reader->Size(), declared, json)));
  // The report has already gone to standard output when this fails, so a truncated image is still
  // described in full while the exit code tells a script that it is incomplete.
  if (declared > reader->Size()) {
    return Fail(file, Status(kErrorHandleEof,
                             "truncated: " + N(reader->Size()) + " of " + N(declared) + " bytes"));
  }
  return kExitOk;
}

}  // namespace

const Command kInfoCommand = {
    kCommand,
    "info FILE [--json]",
    "shows a container's host, parts, blocks, method, hash and patches, or a plain image's\n"
    "      size; then the volumes the image holds, their labels and which one is the main tree",
    {kOptions, std::size(kOptions)},
    RunInfo,
    "Each volume is shown by its root in the hidden folder (.$media/volume01, .$media/udf),\n"
    "its file system (ISO 9660, with Rock Ridge where it has it, Joliet, UDF with its revision),\n"
    "block size, label and the files and folders below its root. The main tree is the one plain\n"
    "paths name.\n"
    "\n"
    "--json prints one document: the container's fields (\"format\": \"container\", \"host\",\n"
    "\"parts\", \"imageSize\", \"blockCount\", \"blockSize\", \"method\", \"hash\", \"patches\",\n"
    "...) or a plain image's (\"format\": \"raw\", \"imageSize\"), then\n"
    "  \"volumes\": [{\"root\", \"format\": \"iso9660\"|\"joliet\"|\"iso9660-supplementary\"|\n"
    "    \"iso9660-enhanced\"|\"udf\", \"udfRevision\": \"2.01\" or null, \"blockSize\",\n"
    "    \"label\", \"created\": time or null, \"rockRidge\": true|false, \"main\": true|false,\n"
    "    \"files\", \"directories\", \"error\": N or null}], \"mainTree\": the main volume's root "
    "or null\n"
    "  (no \"volumes\" when the image cannot be opened).\n"};

}  // namespace cli
