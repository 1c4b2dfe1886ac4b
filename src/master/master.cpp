#include "master/master.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "base/error.h"
#include "base/files.h"
#include "base/text_codec.h"
#include "base/text_util.h"
#include "extract/names.h"
#include "extract/plan.h"
#include "extract/tree_path.h"
#include "master/master_tree.h"

namespace Master {

namespace {

// FILETIME (100 ns units since 1601) to whole seconds since 1970.
constexpr int64_t kFileTimeUnitsPerSecond = 10000000;
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;

int64_t UnixSeconds(uint64_t fileTime) {
  return static_cast<int64_t>(fileTime / kFileTimeUnitsPerSecond) - kSecondsFrom1601To1970;
}

std::string Utf8(const std::u16string& text) {
  const size_t n = utf16_to_utf8(nullptr, 0, text.data(), text.size());
  std::string out(n + 1, '\0');
  utf16_to_utf8(out.data(), out.size(), text.data(), text.size());
  out.resize(n);
  return out;
}

// The entry's path from the root, for problems.
std::string PathOf(const MasterNode* node) {
  std::string path;
  for (const MasterNode* n = node; n != nullptr && n->parent != nullptr; n = n->parent) {
    path = path.empty() ? Utf8(n->name) : Utf8(n->name) + "/" + path;
  }
  return path;
}

// The name as UDF records it (OSTA compressed Unicode): one byte a unit when every unit is below
// 256, else two, big-endian, after the compression id.
std::vector<uint8_t> UdfName(const std::u16string& name) {
  bool wide = false;
  for (char16_t c : name) wide = wide || c > 0xFF;
  std::vector<uint8_t> out;
  out.push_back(wide ? 16 : 8);
  for (char16_t c : name) {
    if (wide) out.push_back(static_cast<uint8_t>(c >> 8));
    out.push_back(static_cast<uint8_t>(c));
  }
  return out;
}

// Bytes of a UDF file identifier.
constexpr size_t kMaxUdfIdentifierBytes = 255;

class Walk {
 public:
  Walk(MasterTree* tree, std::vector<MasterProblem>* problems) : t_(tree), problems_(problems) {}

  void Problem(MasterNode* node, uint32_t error, std::string words) {
    node->refused = true;
    problems_->push_back({PathOf(node), error, std::move(words)});
  }

  // Reads the directory's entries into nodes, checks their names and walks the directories
  // among them.
  void Directory(MasterNode* dir, size_t depth) {
    dir_enum_t* e = nullptr;
    Status s = OpenDirectoryEnum(dir->hostPath.c_str(), kEnumLinkItself, &e);
    if (s) {
      Problem(dir, s.code(), s.Describe("cannot list the folder"));
      return;
    }
    for (;;) {
      const char16_t* full = nullptr;
      size_t namePos = 0;
      const file_info_t* info = nullptr;
      s = NextDirectoryEntry(e, &full, &namePos, &info);
      if (s == kErrorNoMoreFiles) break;
      if (s) {
        Problem(dir, s.code(), s.Describe("cannot list the folder"));
        break;
      }
      MasterNode* n = new (std::nothrow) MasterNode;
      if (n == nullptr) {
        outOfMemory_ = true;
        break;
      }
      dir->children.push_back(n);
      n->parent = dir;
      n->hostPath = full;
      n->name = full + namePos;
      if (info != nullptr) {
        n->directory = info->is_directory;
        n->size = info->is_directory ? 0 : info->size;
        n->mtime = UnixSeconds(info->write_time);
        n->link = info->is_link;
      }
    }
    ReleaseDirectoryEnum(e);
    std::sort(dir->children.begin(), dir->children.end(),
              [](const MasterNode* a, const MasterNode* b) { return a->name < b->name; });
    Check(dir, depth);
    for (MasterNode* c : dir->children) {
      t_->all.push_back(c);
      if (c->directory && !c->refused) Directory(c, depth + 1);
    }
  }

  bool outOfMemory_ = false;

 private:
  // The rule of extraction for each name, then what the volumes cannot hold.
  void Check(MasterNode* dir, size_t depth) {
    std::vector<MasterNode*> folded(dir->children);
    std::sort(folded.begin(), folded.end(), [](const MasterNode* a, const MasterNode* b) {
      return wtext_cmp_fold_n(a->name.data(), a->name.size(), b->name.data(), b->name.size()) < 0;
    });
    for (size_t i = 1; i < folded.size(); ++i) {
      const std::u16string& a = folded[i - 1]->name;
      const std::u16string& b = folded[i]->name;
      if (wtext_cmp_fold_n(a.data(), a.size(), b.data(), b.size()) == 0) {
        Problem(folded[i], kErrorAlreadyExists,
                "its name differs from another name in its folder only in case ('" + Utf8(a) + "')");
      }
    }
    for (MasterNode* c : dir->children) {
      if (c->link) {
        Problem(c, kErrorNotSupported, "it is a link: an image holds files and folders only");
        continue;
      }
      const bool mediaName =
          depth == 0 && text_cmp_ascii_i(Utf8(c->name).c_str(), Extract::kMediaFolderName) == 0;
      if (!Extract::IsSafeEntryName(c->name.data(), c->name.size()) || mediaName) {
        Problem(c, kErrorInvalidName, "its name cannot be used as a file name");
        continue;
      }
      if (depth + 1 > Extract::kMaxDepth) {
        Problem(c, kErrorFilenameExcedRange,
                "it lies more than " + std::to_string(Extract::kMaxDepth) + " folders below the top");
        continue;
      }
      c->udfName = UdfName(c->name);
      if (c->udfName.size() > kMaxUdfIdentifierBytes) {
        Problem(c, kErrorFilenameExcedRange,
                "its name is too long for UDF (254 characters below U+0100, else 127)");
        continue;
      }
      if (!c->directory && c->size > MaxUdfFileBytes()) {
        Problem(c, kErrorFileTooLarge,
                "it is larger than an image holds (" + std::to_string(MaxUdfFileBytes()) + " bytes)");
      }
    }
  }

  MasterTree* t_;
  std::vector<MasterProblem>* problems_;
};

}  // namespace

MasterTree::~MasterTree() {
  if (handle != kInvalidFile) CloseFileHandle(handle).Ignore();
  for (MasterNode* n : all) delete n;
}

MasterImage::MasterImage(MasterTree* tree) : tree_(tree) {}
MasterImage::~MasterImage() { delete tree_; }

Status MasterImage::Plan(const char16_t* folder, const MasterOptions& options,
                         std::unique_ptr<MasterImage>* image,
                         std::vector<MasterProblem>* problems) {
  image->reset();
  problems->clear();
  MasterTree* tree = new (std::nothrow) MasterTree;
  if (tree == nullptr) return kErrorOutOfMemory;
  std::unique_ptr<MasterImage> made(new (std::nothrow) MasterImage(tree));
  if (made == nullptr) {
    delete tree;
    return kErrorOutOfMemory;
  }
  tree->options = options;
  tree->root = new (std::nothrow) MasterNode;
  if (tree->root == nullptr) return kErrorOutOfMemory;
  tree->all.push_back(tree->root);
  tree->root->directory = true;
  file_info_t info{};
  if (Status s = QueryFileInfo(folder, true, &info)) return s.Context("reading the folder");
  if (!info.is_directory) return Status(kErrorDirectory, "is not a folder");
  tree->root->mtime = UnixSeconds(info.write_time);
  tree->root->hostPath = folder;
  Walk walk(tree, problems);
  walk.Directory(tree->root, 0);
  if (walk.outOfMemory_) return kErrorOutOfMemory;
  for (MasterNode* n : tree->all) {
    if (n->directory) {
      ++tree->directoryCount;
    } else {
      ++tree->fileCount;
      tree->dataBytes += n->size;
    }
  }
  if (problems->empty()) tree->Lay(problems);
  if (!problems->empty()) {
    const MasterProblem& first = problems->front();
    return Status(first.error, first.words)
        .Context(first.path.empty() ? std::string() : "'" + first.path + "'");
  }
  *image = std::move(made);
  return Status();
}

uint64_t MasterImage::Size() const { return uint64_t{tree_->totalBlocks} * kBlock; }
uint64_t MasterImage::FileCount() const { return tree_->fileCount; }
uint64_t MasterImage::DirectoryCount() const { return tree_->directoryCount; }
uint64_t MasterImage::DataBytes() const { return tree_->dataBytes; }

bool MasterImage::IsFile(const std::vector<std::string>& names) const {
  const MasterNode* n = tree_->root;
  for (const std::string& name : names) {
    if (n == nullptr || !n->directory) return false;
    const size_t units = utf8_to_utf16(nullptr, 0, name.data(), name.size());
    std::u16string wide(units + 1, u'\0');
    utf8_to_utf16(wide.data(), wide.size(), name.data(), name.size());
    wide.resize(units);
    const MasterNode* next = nullptr;
    for (const MasterNode* c : n->children) {
      if (wtext_cmp_fold_n(c->name.data(), c->name.size(), wide.data(), wide.size()) == 0) {
        next = c;
      }
    }
    n = next;
  }
  return n != nullptr && !n->directory;
}

Status MasterImage::Read(uint64_t offset, void* buffer, uint32_t length) {
  MasterTree& t = *tree_;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (offset > Size() || length > Size() - offset) return kErrorHandleEof;
  const uint64_t dataStart = uint64_t{t.dataStart} * kBlock;
  const uint64_t tailStart = uint64_t{t.tailBlock} * kBlock;
  while (length > 0) {
    uint32_t n = 0;
    const uint64_t entryStart = uint64_t{t.entryStart} * kBlock;
    const uint64_t entryEnd = uint64_t{t.entryEnd} * kBlock;
    if (offset < entryStart) {
      n = static_cast<uint32_t>(std::min<uint64_t>(length, entryStart - offset));
      std::memcpy(out, t.meta.data() + offset, n);
    } else if (offset < entryEnd) {
      const uint32_t block = static_cast<uint32_t>(offset / kBlock);
      const uint32_t within = static_cast<uint32_t>(offset % kBlock);
      n = std::min(length, kBlock - within);
      uint8_t entry[kBlock];
      t.EntryBlock(block, entry);
      std::memcpy(out, entry + within, n);
    } else if (offset < dataStart) {
      n = static_cast<uint32_t>(std::min<uint64_t>(length, dataStart - offset));
      std::memcpy(out, t.metaAfterEntries.data() + (offset - entryEnd), n);
    } else if (offset >= tailStart) {
      n = length;
      std::memcpy(out, t.tail + (offset - tailStart), n);
    } else {
      // The file whose blocks hold the offset: the last one starting at or before it.
      const uint32_t block = static_cast<uint32_t>(offset / kBlock);
      auto it = std::upper_bound(t.files.begin(), t.files.end(), block,
                                 [](uint32_t b, const MasterNode* f) { return b < f->dataBlock; });
      const size_t index = static_cast<size_t>(it - t.files.begin()) - 1;
      const MasterNode* f = t.files[index];
      const uint64_t start = uint64_t{f->dataBlock} * kBlock;
      const uint64_t end = index + 1 < t.files.size()
                               ? uint64_t{t.files[index + 1]->dataBlock} * kBlock
                               : tailStart;
      n = static_cast<uint32_t>(std::min<uint64_t>(length, end - offset));
      const uint64_t within = offset - start;
      uint32_t fromFile = 0;
      if (within < f->size) fromFile = static_cast<uint32_t>(std::min<uint64_t>(n, f->size - within));
      if (fromFile > 0) {
        if (t.openIndex != index) {
          if (t.handle != kInvalidFile) CloseFileHandle(t.handle).Ignore();
          t.handle = kInvalidFile;
          t.openIndex = SIZE_MAX;
          if (Status s = OpenFileByPath(f->hostPath.c_str(), kOpenProbe, &t.handle)) {
            return s.Context("opening '" + Utf8(f->hostPath) + "'");
          }
          t.openIndex = index;
          t.position = 0;
        }
        if (t.position != within) {
          uint64_t at = 0;
          if (Status s = SetFilePosition(t.handle, within, &at)) {
            return s.Context("reading '" + Utf8(f->hostPath) + "'");
          }
          t.position = within;
        }
        uint32_t got = 0;
        while (got < fromFile) {
          size_t read = 0;
          if (Status s = ReadFileBytes(t.handle, out + got, fromFile - got, &read)) {
            return s.Context("reading '" + Utf8(f->hostPath) + "'");
          }
          if (read == 0) {
            return Status(kErrorHandleEof, "the file became shorter while the image was made")
                .Context("reading '" + Utf8(f->hostPath) + "'");
          }
          got += static_cast<uint32_t>(read);
        }
        t.position += fromFile;
      }
      std::memset(out + fromFile, 0, n - fromFile);
    }
    out += n;
    offset += n;
    length -= n;
  }
  return Status();
}

}  // namespace Master
