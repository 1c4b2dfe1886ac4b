// The volume parser interface, and the two entry points with which the media finds its volumes.
//
// A volume is one file system found in the image (an ISO 9660 primary, Joliet or enhanced
// volume, or a UDF file set). It owns nothing of the tree: it fills the media's nodes
// (media/media.h) when the media asks it to read a directory or to finish a deferred work item.
// The media owns every volume it adopted and deletes it through the virtual destructor when it
// is destroyed.
#pragma once

#include <cstdint>

#include "image/media_heap.h"
#include "media/media.h"

namespace IsoFs {

// Volumes are created with new (std::nothrow); their memory comes from MediaAlloc.
class Volume : public MediaHeapObject {
 public:
  // Slot 0.
  virtual ~Volume() = default;
  // Slot 1: finishes a deferred item that this volume queued for item->node, using `scratch`
  // (`scratchSize` bytes, four blocks, given by the media). The item is dropped on return unless
  // the volume queues it again.
  virtual void ExpandWork(WorkPtr item, uint8_t* scratch, uint32_t scratchSize) = 0;
  // Slot 2: reads the directory that `node` describes and adds one child per entry. Sets
  // *runWork to 1 when it queued work that must run before anybody looks at the children.
  // Returns kErrorSuccess or an error; the children added before an error stay.
  [[nodiscard]] virtual uint32_t ReadDirectory(MediaNode* node, uint8_t* runWork) = 0;
  // Slot 3: the volume's creation time (FILETIME, 0 = unknown) and a copy of its label in a
  // MediaAlloc block that the caller releases with MediaFree. Returns kErrorSuccess (14 when the
  // copy cannot be had).
  [[nodiscard]] virtual uint32_t GetVolumeInfo(uint64_t* creationTime, char16_t** label) = 0;
  // Slot 4: what file system the volume is, for the tool's description of an image.
  virtual void DescribeVolume(VolumeKind* kind) = 0;

  // Used by the media only: the next volume it owns.
  Volume* ownedNext = nullptr;
};

// The ISO 9660 descriptor scan (media/iso9660_volume.cpp), run once while the media opens:
// reads the volume descriptors of every session with `scratch` (2048 bytes), creates one volume
// and volume root per ISO 9660 primary, supplementary or enhanced descriptor (the last one
// created becomes media->mainRoot) and sets *udfPresent when UDF descriptors were seen. Returns
// 0 when media->mainRoot is set, else the last volume creation error (0 when there was none).
[[nodiscard]] uint32_t ScanVolumeDescriptors(Media* media, uint8_t* scratch, bool* udfPresent);

// The UDF parser (media/udf_volume.cpp), run while the media opens when the scan saw UDF
// descriptors: finds the anchor, reads the descriptor sequence and the file set, and adds the
// volume root "udf" (which becomes media->mainRoot) and any metadata files to the hidden folder.
// `scratch` holds at least 2048 bytes. The media runs its queued work afterwards. Returns 0 or
// an error; a volume that made nodes is adopted by the media whatever the outcome.
[[nodiscard]] uint32_t OpenUdfVolume(Media* media, uint8_t* scratch);

}  // namespace IsoFs
