// korvo extract: the launcher's extraction of the whole file tree into a folder, optionally after
// its verification pass, with a progress bar on a terminal.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/text_codec.h"
#include "cli/cli.h"
#include "cli/cli_text.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "media/media.h"
#include "launcher/extract.h"

namespace cli {

namespace {

const char kCommand[] = "extract";
constexpr uint64_t kCloseCompletely = ~uint64_t{0};

// The default folder: the file's name without its last extension, in the current directory. A
// name without one gets "_extracted", since the name itself is taken by the file when it lies in
// the current directory.
std::string DefaultFolder(const std::string& file) {
  const size_t slash = file.find_last_of("/\\");
  std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) return name.substr(0, dot);
  return name + "_extracted";
}

class VerifyProgress final : public IsoFs::SeVerifyProgress {
 public:
  explicit VerifyProgress(ProgressBar* bar) : bar_(bar) {}
  bool Progress(uint64_t done, uint64_t total) override {
    bar_->Update(done, total);
    return false;
  }
  void Finished() override { bar_->Finish(); }

 private:
  ProgressBar* bar_;
};

class Observer final : public Extract::ExtractionObserver {
 public:
  Observer(ProgressBar* bar, uint64_t total) : bar_(bar), total_(total) {}
  void Written(uint64_t bytes) override {
    written += bytes;
    if (total_ != 0) bar_->Update(written, total_);
  }
  void Failed(const IsoFs::PathComponent* components, size_t count, uint32_t) override {
    for (size_t i = 0; i < count; ++i) {
      if (i != 0) failedPath += "/";
      failedPath.append(components[i].name, components[i].length);
    }
  }
  uint64_t written = 0;
  std::string failedPath;

 private:
  ProgressBar* bar_;
  uint64_t total_;
};

// Bytes of file data the extraction will write, for the progress bar: the same walk, reading only
// the listings (depth limit included).
struct Walk {
  IsoFs::SeVolume* media;
  uint64_t nextId = 1;
  uint64_t bytes = 0;

  void Directory(std::vector<std::string>* names) {
    if (names->size() >= Extract::kMaxDepth) return;
    std::vector<IsoFs::PathComponent> components;
    for (const std::string& n : *names) {
      components.push_back(
          IsoFs::PathComponent{nullptr, 0, n.c_str(), static_cast<uint32_t>(n.size())});
    }
    IsoFs::NodeInfo info{};
    if (media->OpenPath(components.data(), components.size(), nextId++, &info, nullptr) != 0) {
      return;
    }
    std::vector<TreeEntry> entries;
    ListWhole(media, info.id, 1, &entries);
    media->Close(info.id, kCloseCompletely);
    for (const TreeEntry& t : entries) {
      if (t.entry.type == IsoFs::kNodeFile) {
        bytes += t.entry.size;
      } else if (t.entry.type == IsoFs::kNodeDirectory) {
        names->push_back(t.name);
        Directory(names);
        names->pop_back();
      }
    }
  }
};

}  // namespace

int RunExtract(const Args& args) {
  std::string file;
  std::string folder;
  bool verify = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--verify") {
      verify = true;
    } else if (a == "-o" || a == "--output") {
      if (i + 1 >= args.size()) return UsageError("'" + a + "' needs a folder", kCommand);
      folder = args[++i];
      if (folder.empty()) return UsageError("an empty folder name", kCommand);
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError("unknown option '" + a + "'", kCommand);
    } else if (file.empty()) {
      file = a;
    } else {
      return UsageError("unexpected argument '" + a + "'", kCommand);
    }
  }
  if (file.empty()) return UsageError("no file given", kCommand);
  const bool defaultFolder = folder.empty();
  if (defaultFolder) folder = DefaultFolder(file);
  const std::u16string target = Wide(folder);
  if (defaultFolder && QueryPathExists(target.c_str(), nullptr) == kErrorSuccess) {
    return Fail("'" + folder + "' exists already; name another folder with -o",
                kErrorAlreadyExists);
  }

  int code = kExitOk;
  IsoFs::Media* media = OpenMediaForReading(file, &code);
  if (media == nullptr) return code;

  IsoFs::NodeInfo root{};
  uint32_t error = media->OpenPath(nullptr, 0, 1, &root, nullptr);
  if (error != kErrorSuccess) {
    media->Release();
    return Fail("'" + file + "' holds no file tree", error);
  }
  media->Close(root.id, kCloseCompletely);

  if (verify) {
    ProgressBar bar("verifying ");
    VerifyProgress progress(&bar);
    error = media->Verify(&progress);
    if (error == kErrorSuccess) bar.Update(1, 1);
    progress.Finished();
    if (error != kErrorSuccess) {
      media->Release();
      return Fail("'" + file + "' failed verification", error);
    }
  }

  ProgressBar bar("extracting");
  uint64_t total = 0;
  if (IsTerminal(Stream::kErr)) {
    Walk walk{media};
    std::vector<std::string> names;
    walk.Directory(&names);
    total = walk.bytes;
  }
  Observer observer(&bar, total);
  error = ExtractMedia(target.c_str(), media, &observer);
  if (error == kErrorSuccess) bar.Update(1, 1);
  bar.Finish();
  media->Release();
  if (error != kErrorSuccess) {
    if (observer.failedPath.empty()) return Fail("cannot extract into '" + folder + "'", error);
    if (error == kErrorInvalidName) {
      return Fail(
          "cannot extract '" + observer.failedPath + "': its name cannot be used as a file name",
          error);
    }
    return Fail("cannot extract '" + observer.failedPath + "'", error);
  }
  Write(Stream::kOut,
        "extracted " + std::to_string(observer.written) + " bytes into " + folder + "\n");
  return kExitOk;
}

}  // namespace cli
