#pragma once
// A caller's bytes seen as a block without a copy, for a VrMemReader: the block never owns,
// frees, grows or writes them, and must not outlive them.
#include "VrMemBlock.h"

class VrBorrowedMemBlock : public VrMemBlock {
public:
    VrBorrowedMemBlock(const uint8_t* data, size_t size) {
        _data = const_cast<uint8_t*>(data);
        _size = data != NULL ? size : 0;
    }
    ~VrBorrowedMemBlock() override {
        // Not ours to free or wipe.
        _data = NULL;
        _size = 0;
    }
    VrBorrowedMemBlock(const VrBorrowedMemBlock&) = delete;
    VrBorrowedMemBlock& operator=(const VrBorrowedMemBlock&) = delete;

    // 2030: the bytes are the caller's.
    VrResultCode resize(size_t) override { return VrError::eWriteProtect; }
    VrResult allocate(size_t, uint8_t*& out) override {
        out = NULL;
        return VrResult(VrError::eWriteProtect);
    }
    VrResult freeBuffer() override { return VrResult(VrError::eWriteProtect); }
};
