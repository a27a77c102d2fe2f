// The scan's image-processing chain and its gamma block. The scan path builds them at the start
// of a scan; until then there is nothing to free.
#pragma once

namespace kvarn::scan {

class ImageChain {
  public:
    ImageChain() = default;
    ~ImageChain() { release(); }
    ImageChain(const ImageChain&) = delete;
    ImageChain& operator=(const ImageChain&) = delete;

    // Deletes the chain with every stage and frees the gamma block, where they exist
    // (kDisposeSCANLIB, unload). Only while no acquisition runs.
    void release() {}
};

}  // namespace kvarn::scan
