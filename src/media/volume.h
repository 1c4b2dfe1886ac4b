// The volume parser interface, and the two entry points with which the media finds its volumes.
//
// A volume is one file system found in the image (an ISO 9660 primary, Joliet or enhanced
// volume, or a UDF file set). It owns nothing of the tree: it fills the media's nodes
// (media/media.h) when the media asks it to read a directory or to finish a deferred work item.
// The media owns every volume it adopted and deletes it through the virtual destructor when it
// is destroyed.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "image/media_heap.h"
#include "media/media.h"

namespace IsoFs {

// Volumes are created with new (std::nothrow); their memory comes from MediaAlloc. The
// declaration order is the contract's slot order.
class Volume : public MediaHeapObject {
 public:
  virtual ~Volume() = default;
  // Finishes a deferred item that this volume queued for item->node, using `scratch`
  // (`scratchSize` bytes, four blocks, given by the media). The item is dropped on return unless
  // the volume queues it again.
  virtual void ExpandWork(WorkPtr item, uint8_t* scratch, uint32_t scratchSize) = 0;
  // Reads the directory that `node` describes and adds one child per entry. Sets *runWork to 1
  // when it queued work that must run before anybody looks at the children. The children added
  // before a failure stay.
  virtual Status ReadDirectory(MediaNode* node, uint8_t* runWork) = 0;
  // The volume's creation time (FILETIME, 0 = unknown) and a copy of its label in a MediaAlloc
  // block that the caller releases with MediaFree. Fails only with 14, when the copy cannot be
  // had.
  virtual Status GetVolumeInfo(uint64_t* creationTime, char16_t** label) = 0;
  // What file system the volume is, for the tool's description of an image.
  virtual void DescribeVolume(VolumeKind* kind) = 0;

  // Bytes of the blocks that the extents of the volume's nodes count (the media's own 2048 unless
  // the volume says otherwise).
  uint32_t blockBytes = 2048;
  // Used by the media only: the next volume it owns.
  Volume* ownedNext = nullptr;
};

// The ISO 9660 descriptor scan (media/iso9660_volume.cpp), run once while the media opens:
// reads the volume descriptors of every session with `scratch` (2048 bytes), creates one volume
// and volume root per ISO 9660 primary, supplementary or enhanced descriptor (the last one
// created becomes media->mainRoot) and sets *udfPresent when UDF descriptors were seen. Succeeds
// when media->mainRoot is set, else fails with the volume creation error that ended the scan
// (succeeds when there was none).
Status ScanVolumeDescriptors(Media* media, uint8_t* scratch, bool* udfPresent);

// The UDF parser (media/udf_volume.cpp), run while the media opens when the scan saw UDF
// descriptors: finds the anchor, reads the descriptor sequence and the file set, and adds the
// volume root "udf" (which becomes media->mainRoot) and any metadata files to the hidden folder.
// `scratch` holds at least 2048 bytes. The media runs its queued work afterwards. A volume that
// made nodes is adopted by the media whatever the outcome.
Status OpenUdfVolume(Media* media, uint8_t* scratch);

// Whether the extended area holds a UDF descriptor (NSR02, NSR03) where blocks of more than
// 2048 bytes put it: one descriptor a block from byte 32768 on. `scratch` holds 2048 bytes.
bool UdfRecognizedInLargeBlocks(Media* media, uint8_t* scratch);

}  // namespace IsoFs
