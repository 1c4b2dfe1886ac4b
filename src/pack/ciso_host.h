// Host files for the first part of a container: the bytes that come before its part header.
//
// A Windows executable carries the container right after its sections, where the loader never
// looks and where signing leaves appended data in place: a signing tool puts the certificate table
// at the end of the file (on a multiple of 8), so a container that ends on a multiple of 32 is then
// followed directly by the certificate table, which is where readers look for the region's end.
// A cabinet-format stub is a small empty cabinet whose reserved header area marks it as a stub;
// the container follows it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"
#include "image/ciso_format.h"

struct malloc_i;

enum class CisoPackHost : uint8_t {
  kNone,         // the first part stands alone in its file
  kExecutable,   // after the sections of a Windows executable
  kCabinetStub,  // behind a cabinet-format stub
};

// Size of the cabinet stub; the first part header follows it directly.
constexpr uint32_t kCisoCabinetStubSize = kCisoCabStubSize;

// Writes the cabinet stub: a cabinet header with no folders and no files whose reserved area
// carries the stub tag, with no region end (the container runs to the end of the file) and no
// secondary container.
void BuildCisoCabinetStub(uint8_t stub[kCisoCabinetStubSize]);

// Makes the host prefix from an executable's bytes: the file up to the end of its sections, padded
// with zeros to a multiple of 32, so that the first part header follows at once. Whatever the file
// held after its sections (an old certificate table, a symbol table, other appended data) is
// dropped, and the header fields that pointed there are cleared, as is the image checksum, which
// appending the container makes stale. Refuses (11) a file that is not an executable whose
// container a reader would find: the header checks of the region locator, sections that end
// inside the file, a certificate table that does not lie behind the sections, and an unstripped
// file whose section names are kept in the string table of its symbol table, which goes (its
// words say so). The prefix is taken from `pool`: 14 when that fails.
Status PrepareCisoExecutableHost(const uint8_t* exe, size_t length, malloc_i* pool,
                                 uint8_t** prefix, size_t* prefixLength);
