#include "SharedRingSink.h"

#include "AUHostEngine.h"
#include "MappingFaultGuard.h"

#include <csetjmp>

std::shared_ptr<SharedRingSink> SharedRingSink::initWithBridge(SharedMemoryBridgePtr bridge, uint32_t channels) {
    if (!bridge || channels == 0) return nullptr;
    return std::make_shared<SharedRingSink>(std::move(bridge), channels);
}

void SharedRingSink::begin() {
    writeCursor_ = 0;
    framesWritten_ = 0;
}

NSErrorPtr SharedRingSink::ringError(const std::string& reason) const {
    return AUHostEngineError(AUHostEngineErrorRingWriteFailed, "Could not write ring at " + bridge_->path() + ": " + reason);
}

NSErrorPtr SharedRingSink::writeBlock(const AudioBufferList* bufferList, uint32_t frameCount, double) {
    if (frameCount == 0 || !bridge_->buffer() || bridge_->bufferSize() == 0) return nullptr;

    // Another process may have cut the file since the last block: writing
    // into pages past its end would fault.
    const auto fileBytes = bridge_->currentFileBytes();
    if (!fileBytes) return ringError("its length cannot be read");
    if (*fileBytes < bridge_->mappedBytes())
        return ringError("the file was cut to " + std::to_string(*fileBytes) + " bytes");

    // It may still be cut while this block is written, or its file system may
    // have no room for a page of a file with holes.
    if (!copyFrames(bufferList, frameCount))
        return ringError("the file was cut short or its file system is full");
    framesWritten_ += frameCount;
    return nullptr;
}

bool SharedRingSink::copyFrames(const AudioBufferList* bufferList, uint32_t frameCount) {
    float* const ring = bridge_->buffer();
    const uint64_t ringLength = bridge_->bufferSize();
    // A missing buffer, a buffer without data and samples beyond a buffer's
    // byte size all read as silence.
    const uint32_t listed = bufferList ? bufferList->mNumberBuffers : 0;
    auto sample = [&](uint32_t channel, uint32_t frame) -> float {
        if (channel >= listed) return 0.0f;
        const AudioBuffer& b = bufferList->mBuffers[channel];
        if (!b.mData || frame >= b.mDataByteSize / sizeof(float)) return 0.0f;
        return static_cast<const float*>(b.mData)[frame];
    };

    MappingFaultGuard guard(ring, ringLength * sizeof(float));
    if (sigsetjmp(guard.recoveryPoint(), 0) != 0) return false;
    uint64_t c = writeCursor_ % ringLength;
    for (uint32_t i = 0; i < frameCount; ++i) {
        for (uint32_t j = 0; j < channels_; ++j) {
            ring[c] = sample(j, i);
            if (++c == ringLength) c = 0;
        }
    }
    writeCursor_ = c;
    return true;
}

NSErrorPtr SharedRingSink::end() { return nullptr; }
