// Consumer of rendered blocks: offline rendering writes them to a WAV file,
// ring streaming copies them into the shared ring. Writing can fail (a full
// disk, a ring file cut short by another process): the failure comes back as
// an error value, and the render that feeds the sink stops at the first one.
#pragma once

#include <Platform/AudioTypes.h>
#include <Platform/Foundation.h>

#include <cstdint>
#include <memory>

class AURenderSink {
public:
    virtual ~AURenderSink() = default;

    // Once before the first block.
    virtual void begin() = 0;
    // Once per block that rendered without error. The list is only read.
    // Nothing on success, else why the block could not be written.
    [[nodiscard]] virtual NSErrorPtr writeBlock(const AudioBufferList* bufferList, uint32_t frameCount,
                                                double sampleTime) = 0;
    // Once after the last block. Nothing on success, else why what was
    // written could not be completed.
    [[nodiscard]] virtual NSErrorPtr end() = 0;
};
using AURenderSinkPtr = std::shared_ptr<AURenderSink>;
