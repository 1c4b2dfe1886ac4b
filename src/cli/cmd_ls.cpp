// korvo ls: one directory of a container's, launcher's or plain image's file tree, read through
// the same media the launcher uses.
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/error_detail.h"
#include "base/files.h"
#include "base/text_codec.h"
#include "cli/cli.h"
#include "cli/cli_text.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/tree.h"
#include "media/media.h"

namespace cli {

namespace {

const char kCommand[] = "ls";
constexpr uint64_t kListId = 1;

const Option kOptions[] = {
    {"long", 'l', nullptr, "adds type, attributes, size and times (UTC)", false, nullptr},
    {"json", 0, nullptr, "prints the listing as JSON", false, nullptr},
};

std::string Two(unsigned v) {
  return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10);
}

// A FILETIME as "YYYY-MM-DD HH:MM:SS" in UTC (separator 'T' and a 'Z' with the fraction of a
// second, when there is one, for JSON).
std::string FormatTime(uint64_t filetime, bool iso) {
  const uint64_t seconds = filetime / 10000000;
  const uint32_t fraction = static_cast<uint32_t>(filetime % 10000000);
  // Days since 1970-01-01 (negative before it), then the civil date of that day.
  const int64_t unixSeconds = static_cast<int64_t>(seconds) - 11644473600LL;
  int64_t days = unixSeconds >= 0 ? unixSeconds / 86400 : (unixSeconds - 86399) / 86400;
  const int64_t secondOfDay = unixSeconds - days * 86400;
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  const unsigned day = static_cast<unsigned>(dayOfYear - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  std::string out = std::to_string(year) + "-" + Two(month) + "-" + Two(day) + (iso ? "T" : " ") +
                    Two(static_cast<unsigned>(secondOfDay / 3600)) + ":" +
                    Two(static_cast<unsigned>(secondOfDay / 60 % 60)) + ":" +
                    Two(static_cast<unsigned>(secondOfDay % 60));
  if (iso) {
    if (fraction != 0) {
      std::string digits = std::to_string(fraction);
      out += "." + std::string(7 - digits.size(), '0') + digits;
    }
    out += "Z";
  }
  return out;
}

std::string Pad(std::string s, size_t width, bool right) {
  if (s.size() >= width) return s;
  const std::string fill(width - s.size(), ' ');
  return right ? fill + s : s + fill;
}

// "d" or "-", then r h s a for the read-only, hidden, system and archive bits.
std::string Mode(const IsoFs::NodeEntry& e) {
  std::string m = e.type == IsoFs::kNodeDirectory ? "d" : "-";
  m += (e.attributes & kFileAttributeReadOnly) ? 'r' : '-';
  m += (e.attributes & kFileAttributeHidden) ? 'h' : '-';
  m += (e.attributes & kFileAttributeSystem) ? 's' : '-';
  m += (e.attributes & kFileAttributeArchive) ? 'a' : '-';
  return m;
}

std::string LongLine(const TreeEntry& t) {
  const IsoFs::NodeEntry& e = t.entry;
  const bool dir = e.type == IsoFs::kNodeDirectory;
  auto time = [](uint64_t ft) { return ft == 0 ? Pad("-", 19, false) : FormatTime(ft, false); };
  return Mode(e) + " " + Pad(dir ? "-" : std::to_string(e.size), 12, true) + "  " +
         time(e.modificationTime) + "  " + time(e.creationTime) + "  " + t.name + (dir ? "/" : "") +
         "\n";
}

std::string JsonEntry(const TreeEntry& t) {
  const IsoFs::NodeEntry& e = t.entry;
  auto time = [](uint64_t ft) {
    return ft == 0 ? std::string("null") : "\"" + FormatTime(ft, true) + "\"";
  };
  return "{\"name\": " + JsonString(t.name) + ", \"type\": \"" +
         (e.type == IsoFs::kNodeDirectory ? "directory" : "file") +
         "\", \"attributes\": " + std::to_string(e.attributes) +
         ", \"size\": " + std::to_string(e.size) + ", \"modified\": " + time(e.modificationTime) +
         ", \"created\": " + time(e.creationTime) + "}";
}

// The entries of the directory (or the one file) at `names`; its error.
uint32_t ListPath(IsoFs::Media* media, const std::vector<std::string>& names,
                  std::vector<TreeEntry>* entries) {
  const std::vector<IsoFs::PathComponent> components = PathComponents(names);
  IsoFs::NodeInfo info{};
  char16_t* ownName = nullptr;
  uint32_t error = media->OpenPath(components.data(), components.size(), kListId, &info, &ownName);
  if (error != kErrorSuccess) return error;
  if (info.entry.type == IsoFs::kNodeDirectory) {
    error = ListWhole(media, info.id, 1, entries);
  } else {
    entries->push_back(TreeEntry{Narrow(ownName), info.entry});
  }
  media->FreeName(ownName);
  media->Close(info.id, kCloseCompletely);
  return error;
}

std::string Listing(const std::string& treePath, const std::vector<TreeEntry>& entries, bool json,
                    bool longForm) {
  std::string out;
  if (json) {
    out = "{\"path\": " + JsonString(treePath) + ", \"entries\": [";
    for (size_t i = 0; i < entries.size(); ++i) {
      out += (i == 0 ? "\n  " : ",\n  ") + JsonEntry(entries[i]);
    }
    out += entries.empty() ? "]}\n" : "\n]}\n";
  } else {
    for (const TreeEntry& t : entries) {
      if (longForm) {
        out += LongLine(t);
      } else {
        out += t.name + (t.entry.type == IsoFs::kNodeDirectory ? "/\n" : "\n");
      }
    }
  }
  return out;
}

int RunLs(const Arguments& args) {
  const std::vector<std::string>& operands = args.operands();
  if (operands.size() > 2) return UsageError("unexpected argument '" + operands[2] + "'", kCommand);
  const std::string file = operands.empty() ? std::string() : operands[0];
  const std::string treePath = operands.size() > 1 ? operands[1] : std::string();
  if (file.empty()) return UsageError("no file given", kCommand);

  int code = kExitOk;
  const RefPtr<IsoFs::Media> media = OpenMediaForReading(file, &code);
  if (media == nullptr) return code;
  const std::vector<std::string> names = TreePathNames(treePath);
  std::vector<TreeEntry> entries;
  ClearErrorDetail();
  const uint32_t error = ListPath(media.get(), names, &entries);
  if (error != kErrorSuccess) {
    if (names.empty()) return Fail(file, "holds no file tree", error);
    return Fail(file + ": '" + treePath + "'", NotReadable(error), error);
  }
  Write(Stream::kOut, Listing(treePath, entries, args.Has("json"), args.Has("long")));
  return kExitOk;
}

}  // namespace

const Command kLsCommand = {
    kCommand,
    "ls [-l] [--json] FILE [PATH]",
    "lists a directory of the file tree (the main root, or a path such as .$media/volume01);\n"
    "      -l adds type, attributes, size and times (UTC)",
    {kOptions, std::size(kOptions)},
    RunLs};

}  // namespace cli
