// Units for the platform benchmarks, made synchronously.
#pragma once

#include <Platform/AVAudioUnit.h>

#include <condition_variable>
#include <mutex>

// A new instance of the platform's DLS instrument (render resources not
// allocated), or null.
inline AUAudioUnitPtr instantiateDLSInstrument() {
    // The completion handler may run on another thread; the caller waits on finished rather than
    // on made, since made stays null when instantiation fails.
    std::mutex mutex;
    std::condition_variable done;
    AVAudioUnitPtr made;
    bool finished = false;
    AudioComponentDescription description{kAudioUnitType_MusicDevice, kAudioUnitSubType_DLSSynth,
                                          kAudioUnitManufacturer_Apple, 0, 0};
    AVAudioUnit::instantiateWithComponentDescription(description, kAudioComponentInstantiation_LoadInProcess,
                                                     [&](AVAudioUnitPtr unit, NSErrorPtr) {
                                                         std::lock_guard lock(mutex);
                                                         made = unit;
                                                         finished = true;
                                                         done.notify_one();
                                                     });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
    // Null when instantiation produced no unit; render resources are left for the caller to
    // allocate.
    return made ? made->auAudioUnit() : nullptr;
}
