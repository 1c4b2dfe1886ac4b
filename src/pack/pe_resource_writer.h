// The resource writer: sets resources of a Windows executable after it was linked.
//
// It reads the executable's resource tree, drops every language of each resource it is told to
// set, adds the new data (language 1033 unless told otherwise, names stored in upper case, because the loader upper-cases
// a query and then compares exactly), keeps every other resource (manifest, version information,
// icons), and writes the tree again in the layout that loaders and tools expect. The tree goes
// into the `.rsrc` section rewritten in place, with a `.reloc` section behind it moved up, or into
// a new last section when the executable has no resource section of its own. The headers are
// fixed up and the image checksum is recomputed over the new file.
//
// Only executables whose layout makes this safe are taken: not signed (a signature would no longer
// match), nothing after the sections (it would have to move, and whatever points at it with it;
// an unstripped file's symbol table is named as such), and no section after `.rsrc` but `.reloc`.
// Each refusal has its own `PeResourceProblem`.
//
// Failures are Status values (base/status.h): Windows error numbers with their words; a refusal's
// words are its problem's sentence, after the section or request it concerns. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_reader.h"
#include "base/status.h"

struct malloc_i;
class zr_mp_c;

// Why an executable or a request was refused.
enum class PeResourceProblem : uint8_t {
  kNone,
  kNotExecutable,          // not a PE32/PE32+ image whose sections lie inside the file, in order
  kSigned,                 // the certificate table is set
  kSymbolTable,            // a COFF symbol table follows the sections (linked without -s)
  kDataAfterSections,      // the file holds bytes after its last section
  kSectionAfterResources,  // a section other than .reloc follows .rsrc
  kReferencesIntoMoved,    // relocations or directories point into the sections that would move
  kNoRoomForSection,       // no room for one more section header before the first section
  kBadResourceTree,        // the existing resource tree is malformed
  kBadName,                // a type or name is empty, not printable ASCII, or starts with '#'
  kTooLarge,               // the result would not fit 32-bit sizes
};

// A short English description of the problem, for the tool's error line.
const char* PeResourceProblemText(PeResourceProblem problem);

// A resource to set. Type and name are ASCII (stored upper case), or, when null, the numeric ids
// `typeId` and `nameId` (1-65535); every language of an existing resource of that type and name
// (names compared without regard to ASCII case) is replaced. With `wholeType` every resource of
// the type goes first, whatever its name (an icon's images, whose ids the new group renumbers).
struct PeResourceUpdate {
  const char* type;
  const char* name;
  const uint8_t* data;
  uint32_t size;
  uint16_t typeId = 0;
  uint16_t nameId = 0;
  bool wholeType = false;
  uint16_t language = 1033;  // US English
};

// Writes `exe` with the resources set into a new buffer taken from `out`. On success *result and
// *resultLength hold it. Refusals are 11 (the executable) or 87 (a name) with *problem saying why
// (may be null) and the words saying it; 14 when an allocation fails.
Status WritePeResources(const uint8_t* exe, size_t length, const PeResourceUpdate* updates,
                        size_t updateCount, malloc_i* out, uint8_t** result, size_t* resultLength,
                        PeResourceProblem* problem);

// ---- The tree itself, for the writer and its fuzz target
// -----------------------------------------

// A directory entry's key: a name (UTF-16 units, `name` not null) or a numeric id.
struct PeResourceKey {
  const char16_t* name;
  uint16_t length;
  uint32_t id;
};

// One resource: the three keys of its path (type, name, language) and its data.
struct PeResourceLeaf {
  PeResourceKey key[3];
  uint32_t codePage;
  const uint8_t* data;
  uint32_t size;
  PeResourceLeaf* next;
};

struct PeResourceTree {
  PeResourceLeaf* first = nullptr;
  uint32_t count = 0;
};

// Reads the tree whose root directory is at `root` in `view`, a section's bytes that are mapped at
// `viewRva`. Data entries must point inside the view; the tree must be three levels deep with at
// most 65536 entries visited. Leaves and names come from `pool`; data points into the view.
// 11 (with kBadResourceTree) or 14.
Status ReadPeResourceTree(ByteReader view, uint32_t viewRva, uint32_t root, zr_mp_c* pool,
                          PeResourceTree* tree, PeResourceProblem* problem);

// Lays the tree out for the RVA `rva`: the number of bytes it takes (0 when a key repeats or the
// size does not fit 31 bits), and, when `writer` is not null, the bytes themselves. The leaves are
// put in loader order first (`order`, `count` pointers from the caller).
uint32_t LayOutPeResourceTree(const PeResourceTree& tree, PeResourceLeaf** order, uint32_t rva,
                              ByteWriter* writer);

// Reads the resource tree of the executable whose headers and sections are `exe` (what follows
// the sections, such as a container or a signature, need not be given). An executable without
// resources gives an empty tree. 11 when `exe` is no executable or its tree is malformed, 14.
Status ReadExecutableResources(const uint8_t* exe, size_t length, zr_mp_c* pool,
                               PeResourceTree* tree);
