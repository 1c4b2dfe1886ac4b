// The extraction to disk: copies the whole file tree of an opened media into a folder.
//
// `ExtractMedia` first plans: one walk of the media's main root that finds every problem the
// writing would meet (unsafe names, names equal without regard to case, entries too deep,
// directories reached twice, data outside the image, an image shorter than its volumes declare) and
// the space the files take (each rounded up to the volume's allocation unit, with an allowance
// for each entry's record), which must fit in the free space. Only a sound plan is written: the
// second walk creates every directory and keeps every file it finds; then every file is created,
// new and never through a link, in the order of its data in the image (files without data first),
// so that the image is read forward once, however its names and data are ordered (a compressed
// image then decodes each block once). Each file goes to at most four pooled worker threads that
// close it and read its first 4096 bytes back once (extract/finish_queue.h says why). A file of up
// to 8 MiB goes to them with its data, read by the file pass, and the worker writes it in 256 KiB
// pieces with its times, so that the pass goes on meanwhile; a larger one the pass writes itself,
// and so it does every file with kExtractKeepGoing. The directories get their times once every file
// is written, deepest first. The first error ends the whole extraction (a failed write on a worker
// ends the pass at its next file); a file whose writing failed is removed, files written before it
// stay where they are (the caller deletes the folder).
//
// Names come from the image, which is outside input: before a name becomes part of a path it
// must pass `IsSafeEntryName`, on every platform, so that no entry can reach outside the folder
// or onto a device and a tree extracts the same everywhere (with kExtractHostNames the host's
// rule, which still keeps every entry inside the folder). A refused name ends the extraction
// with 123 before anything is written, unless kExtractKeepGoing leaves it out.
//
// Failures are Status values (base/status.h) with the Windows error numbers of base/error.h; one
// that belongs to an entry names it as context ("'docs/a.txt': " before the words of the media or
// of the file system). The walk runs on the caller's thread; the media is used from that thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/files.h"
#include "base/owned.h"
#include "base/pool.h"
#include "base/status.h"
#include "extract/finish_queue.h"
#include "extract/links.h"
#include "extract/plan.h"
#include "media/media.h"

namespace Extract {

// How the extraction asks for the free space under a folder and the allocation unit of its volume
// (0: not told): QueryFreeSpace (base/files.h) unless a test replaces it to see a full or a small
// disk (and restores it).
using FreeSpaceQuery = Status (*)(const char16_t* path, uint64_t* bytes, uint32_t* unit);
extern FreeSpaceQuery g_free_space;

// Where a failure of the write pass arose, which tells whose words it carries and whether its
// path is one in the image or one in the folder.
enum FailureOrigin : uint8_t {
  kFailedInFolder,  // the folder: making a directory or a file, writing it, free space, memory
  kFailedInImage,   // the media: opening, listing or reading an entry; or an unusable name in it
};

// What the tool wants to see of an extraction; the launcher passes none. Called on the
// extracting thread. The declaration order is the interface's slot order.
class ExtractionObserver {
 public:
  // The plan is made; nothing is written when it lists a problem.
  virtual void Planned(const ExtractionPlan* plan) = 0;
  // `bytes` more bytes of file data were written.
  virtual void Written(uint64_t bytes) = 0;
  // The write pass stops with `failure` at the entry at `path` (UTF-8, from the main root; "" is
  // the folder itself), which arose in `origin`. `failure` is as it arose, with the words of the
  // media or of the file system if they gave any; ExtractMedia's result adds the entry's path in
  // front as context ("'docs/a.txt': ..."). Called once, for the first failure of the write pass;
  // with kExtractKeepGoing once for every entry that could not be written.
  virtual void Failed(const char* path, const Status& failure, FailureOrigin origin) = 0;
  // The entry at `path` (UTF-8, from the main root) is written: a folder made, or a file's data
  // and times written.
  virtual void Extracted(const char* path, const IsoFs::NodeEntry& entry) {
    (void)path;
    (void)entry;
  }
  // Asked between entries and between pieces of a file: true stops the extraction (an
  // interrupt). The file being written is removed; files written before it stay, each whole.
  virtual bool Stopped() { return false; }
  // The extraction is over: `files` files were written whole under their own names.
  virtual void Ended(uint64_t files) { (void)files; }

 protected:
  ~ExtractionObserver() = default;
};

// How the write pass treats what it finds in the folder.
enum : uint32_t {
  // An existing regular file of an entry's name is replaced; a link or a directory in its place
  // still fails the extraction.
  kExtractReplaceFiles = 0x1,
  // An entry that cannot be written (made, read or written) is reported to the observer and
  // left out; the pass goes on with the next entry and returns the first such error at the end.
  // A plan with problems is written too (unless its walk ran out of memory), without the entries
  // they concern (and all below them): refused names, names equal to an earlier one without
  // regard to case, entries too deep or reached twice, data outside the image; the first
  // problem is the result.
  kExtractKeepGoing = 0x2,
  // Each file is written under a temporary name in its folder (".NAME.korvo-XXXXXX", created
  // new) and given its own name once it is complete and read back, so that no name ever holds a
  // part of a file: the rename replaces nothing, unless kExtractReplaceFiles, and never follows a
  // link.
  kExtractThroughTemporaryNames = 0x4,
  // Symbolic links are made as links, after the files, where the system can make them
  // (SymbolicLinksWritable) and where the target resolves inside the tree (the plan refuses the
  // others). Without it every link is a problem of the plan.
  kExtractLinks = 0x8,
  // Names are taken by the host's rule (kNamesHost, extract/names.h) rather than the Windows one:
  // on POSIX every name the file system holds is written as it is, and names equal without regard
  // to case are both written where the target folder holds both (a probe there tells). On Windows
  // it changes nothing.
  kExtractHostNames = 0x10,
};

// A file found by the walk and a folder it made (write.cpp).
struct PendingFile;
struct MadeFolder;
// A file the extraction reads (the container and each of its parts), which it never replaces,
// whatever kExtractReplaceFiles says: an entry of the same name would destroy what is being read.
struct KeptFile {
  file_identity_t identity;
  const char* name;  // UTF-8, as the caller names it, for the words of the refusal
};

// The state of one extraction.
struct ExtractionContext {
  IsoFs::SeVolume* media;
  // Entry k names the entry at depth k + 1 on the current path.
  IsoFs::PathComponent components[kMaxDepth + 1];
  uint64_t counter;  // source of node ids and cursor values; raised before each use
  FinishQueue finishQueue;
  HeapPtr<uint8_t> piece;        // the transfer buffer, made for the first file
  ExtractionObserver* observer;  // may be null
  bool failed;                   // the first failure was reported to the observer
  Status firstError;             // the first failure of the write pass, with its entry's path
  uint32_t flags;                // kExtract flags
  // The files the walk found, written after it in the order of their data in the image (so
  // that every block of a compressed image is decoded once), and the folders it made, whose
  // times are set after that, deepest first. Their paths live in `pathPool`.
  PendingFile* files;
  size_t fileCount;
  size_t fileCapacity;
  MadeFolder* folders;
  size_t folderCount;
  size_t folderCapacity;
  zr_mp_c pathPool;
  const KeptFile* kept;  // files never replaced, `keptCount` of them
  size_t keptCount;
  const EntryFilter* filter;  // the entries taken; null: all
  NameRule names;             // the rule the plan used, checked again before a path is made
  // The paths (UTF-8, from the main root) of the entries the plan's problems concern, sorted, which
  // a pass that goes on past failures leaves out; `skippedCount` of them.
  const char** skipped;
  size_t skippedCount;
  bool stopped;       // the observer asked to stop
  uint64_t finished;  // files the walk finished itself (kExtractKeepGoing)
  uint64_t nameSeed;  // the source of temporary names
  LinkList links;     // made after the files (kExtractLinks)
};

// The listing receiver for one tree entry being extracted; owns the entry's names and target
// path in its pool. Takes one entry per listing call.
class File final : public IsoFs::SeListResult {
 public:
  explicit File(IsoFs::PathComponent* target) : component(target) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Refuses when the component holds a name already; otherwise stores the entry's UTF-16 and
  // UTF-8 names in the component and copies the entry. A name that cannot be stored for want of
  // memory is refused and leaves `error` at 14.
  bool AddEntry(const IsoFs::NodeEntry* entry, const char* name, uint8_t* more) override;
  // The caller sees the end of the listing by the component that stayed empty.
  void EndOfList() override {}

  zr_mp_c pool;
  uint64_t id = 0;      // the media id under which the entry is open
  uint64_t cursor = 0;  // for a directory: the cursor of its listing
  IsoFs::PathComponent* component;
  IsoFs::NodeEntry entry{};
  Status error;
};

}  // namespace Extract

// Extracts the media's main root into `folder` (created with any missing parents; an existing
// folder is used as it is, a directory below it must be a real directory, not a link). Returns
// the first problem of the plan as PlanExtraction does (2 when the media has no main root), 112
// when the plan's total does not fit in the free space, or the first failure of the write pass:
// of creating a directory, of the media's operations, of creating or writing a file (80 when
// something is in its place; a file cut short for want of space gives 112), with the entry's
// path as context; with kExtractKeepGoing the plan's first refused name when it left names out,
// else the first of the failures the pass went on past. Every written file is closed and read
// back before it returns. An entry whose place holds one of the `keptCount` files of `kept` fails
// with 5 and is never written, whatever the flags say. With a `filter` only the entries it wants
// are planned and written (the main root is always made). 1223 when the observer stopped it.
Status ExtractMedia(const char16_t* folder, IsoFs::SeVolume* media,
                    Extract::ExtractionObserver* observer = nullptr, uint32_t flags = 0,
                    const Extract::KeptFile* kept = nullptr, size_t keptCount = 0,
                    const Extract::EntryFilter* filter = nullptr);
