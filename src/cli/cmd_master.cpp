// korvo master: makes a disc image of a folder (ISO 9660, Joliet and UDF over the same data),
// written under a temporary name beside the output and put in its place when whole.
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/pool.h"
#include "base/text_util.h"
#include "cli/cli.h"
#include "cli/cli_text.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/master_folder.h"
#include "cli/progress.h"
#include "master/master.h"
#include "pack/pack_platform.h"

namespace cli {

namespace {

// Turns a folder into a disc image without touching an existing output until the new one is
// complete. RunMaster checks the operands and plans the image first, so a refusal there creates no
// file; CreateTemporary then opens a fresh file beside the output, WriteImage fills it, and a
// rename puts it in place. Any failure after the temporary file exists goes through one cleanup
// branch that deletes it.
const char kCommand[] = "master";

const Option kOptions[] = {
    {"output", 'o', "IMAGE", "the image to write", false, nullptr},
};

// Has to stay a multiple of 2048: WriteImage tests whole 2048-byte blocks, and this keeps each
// test inside the buffer.
constexpr uint32_t kChunk = 1u << 20;
// The create-new flag makes the open fail on a name already taken, which CreateTemporary answers
// with another name.
constexpr uint32_t kOpenNewFile = kOpenWriteData | kOpenWriteAttributes | kOpenCreateNew;

bool AllZero(const uint8_t* p, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Creates ".NAME.korvo-XXXXXX" beside `out`, a new file only.
Status CreateTemporary(malloc_i* pool, const char16_t* out, const char16_t** name,
                       FileHandle* file) {
  const char16_t* full = FullPath(pool, nullptr, out);
  if (full == nullptr) return kErrorInvalidName;
  const char16_t* slash = wtext_find_last(full, kUntilNul, u'\\');
  // Length of the folder part with its backslash: for C:\out\a.iso it is 7, and the name becomes
  // C:\out\.a.iso.korvo- plus six characters. Staying in the same folder lets the final step be a
  // plain rename.
  const size_t folder = slash != nullptr ? static_cast<size_t>(slash + 1 - full) : 0;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  Status s;
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t random[6];
    if (Status r = PackRandomBytes(random, sizeof random)) return r;
    char16_t suffix[7];
    // There are 36 letters and digits, so a byte of 40 picks index 4, 'e'.
    for (size_t k = 0; k < 6; ++k) suffix[k] = static_cast<char16_t>(kLetters[random[k] % 36]);
    suffix[6] = 0;
    *name = wtext_format_alloc(pool, u"%.*s.%s.korvo-%s", static_cast<int>(folder), full,
                               full + folder, suffix);
    if (*name == nullptr) return kErrorOutOfMemory;
    s = OpenFileByPath(*name, kOpenNewFile, file);
    if (!s) return s;
    // Only a name collision is worth another try; any other error would repeat and ends the loop.
    // After 100 collisions that error is what gets returned.
    if (s != kErrorFileExists) break;
  }
  return s.Context("creating a temporary file beside it");
}

// Writes the whole image into `file`; blocks of zeros are skipped over, so that where the file
// system keeps holes the image takes no room for them.
Status WriteImage(Master::MasterImage* image, FileHandle file, ProgressBar* bar) {
  std::vector<uint8_t> buffer(kChunk);
  const uint64_t size = image->Size();
  uint64_t written = 0;  // the file's position
  for (uint64_t at = 0; at < size;) {
    // Checked once per chunk, so an interrupt takes effect after at most 1 MiB more is written.
    if (Interrupted()) return kErrorCancelled;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, size - at));
    if (Status s = image->Read(at, buffer.data(), n)) return s;
    // Splits the chunk into runs of blocks that are all zero or all not. Two zero blocks and then
    // two of data give the runs 0-4096 and 4096-8192: the first is skipped, the second starts with
    // a seek from 0 to 4096 and leaves `written` at 8192. The steps count on an image length in
    // whole 2048-byte blocks.
    for (uint32_t from = 0; from < n;) {
      uint32_t to = from;
      const bool zero = AllZero(buffer.data() + from, 2048);
      while (to < n && AllZero(buffer.data() + to, 2048) == zero) to += 2048;
      if (!zero) {
        if (written != at + from) {
          uint64_t position = 0;
          if (Status s = SetFilePosition(file, at + from, &position)) return s;
        }
        size_t done = 0;
        if (Status s = WriteFileBytes(file, buffer.data() + from, to - from, &done)) return s;
        // A short write that reports no error is taken as a full disk.
        if (done != to - from) return kErrorDiskFull;
        written = at + to;
      }
      from = to;
    }
    at += n;
    bar->Update(at, size);
  }
  // The image ends with an anchor block, never with zeros: the file has its whole length.
  return written == size ? Status() : Status(kErrorInvalidData, "the image ends in zeros");
}

int RunMaster(const Arguments& args) {
  const std::vector<std::string>& operands = args.operands();
  if (operands.empty()) return UsageError("no folder given", kCommand);
  if (operands.size() > 1) return UsageError("unexpected argument '" + operands[1] + "'", kCommand);
  const std::string& folder = operands[0];
  std::string out;
  if (!args.Get("output", &out)) return UsageError("no output given (-o IMAGE)", kCommand);
  if (out == "-") {
    return UsageError("-o - is not taken: the image is written under a temporary name first",
                      kCommand);
  }
  if (!IsFolder(folder)) {
    return Fail(folder, Status(kErrorDirectory, "is not a folder"));
  }
  // Runs before planning, and so before any file is created.
  int code = CheckOutsideFolder(folder, out, kCommand);
  if (code != kExitOk) return code;
  std::unique_ptr<Master::MasterImage> image;
  code = PlanFolder(folder, kCommand, &image);
  if (code != kExitOk) return code;

  const std::u16string out16 = Wide(out);
  // The temporary name is allocated from this pool and is needed until the rename or the delete,
  // so the pool has to live as long as the function.
  zr_mp_c pool;
  const char16_t* temporary = nullptr;
  FileHandle file = kInvalidFile;
  if (Status s = CreateTemporary(&pool, out16.c_str(), &temporary, &file)) {
    return Fail(out, "cannot write the image", s);
  }
  ProgressBar bar("mastering");
  WatchInterrupts(true);
  Status s = WriteImage(image.get(), file, &bar);
  // Read before watching is switched off, for the choice of message below.
  const bool interrupted = Interrupted();
  WatchInterrupts(false);
  bar.Finish();
  // The file is closed whatever happened, ahead of the rename or delete. A close error counts only
  // if writing succeeded, so the first failure is the one reported.
  if (Status c = CloseFileHandle(file); !s && c) s = std::move(c);
  if (!s) s = RenameFileReplacing(temporary, out16.c_str());
  if (s) {
    DeleteFileByPath(temporary).Ignore();  // the temporary file is all there is to clean up
    // Both conditions matter: an interrupt after the last chunk check leaves the write successful,
    // and the finished image is still put in place.
    if (s == kErrorCancelled && interrupted) {
      Write(Stream::kErr, "korvo: interrupted: nothing written, '" + out + "' unchanged\n");
      return kExitInterrupted;
    }
    return Fail(out, "cannot write the image of '" + folder + "'", s);
  }
  Write(Stream::kOut, "mastered '" + folder + "' into '" + out + "': " +
                          std::to_string(image->Size()) + " bytes, " +
                          std::to_string(image->FileCount()) + " file(s) of " +
                          std::to_string(image->DataBytes()) + " bytes, " +
                          std::to_string(image->DirectoryCount()) + " folder(s)\n");
  return kExitOk;
}

}  // namespace

// No extended help text is given here, unlike for ls.
const Command kMasterCommand = {
    kCommand,
    "master DIR -o IMAGE",
    "makes a disc image of a folder: ISO 9660, Joliet and UDF over the same data, the\n"
    "      same bytes for the same folder and SOURCE_DATE_EPOCH",
    {kOptions, std::size(kOptions)},
    RunMaster};

}  // namespace cli
