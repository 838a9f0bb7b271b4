// The buses of one direction of a unit.
#include <Platform/AUAudioUnit.h>

// Adopts the buses and gives each one the array's owner and type and its position.
AUAudioUnitBusArray::AUAudioUnitBusArray(AUAudioUnit* owner, AUAudioUnitBusType busType,
                                         std::vector<AUAudioUnitBusPtr> busses)
    : owner_(owner), busType_(busType), busses_(std::move(busses)) {
    for (NSUInteger index = 0; index < busses_.size(); ++index) {
        // Null entries stay in place and keep their index, so later buses keep their positions.
        if (!busses_[index]) continue;
        busses_[index]->owner_ = owner;
        busses_[index]->busType_ = busType;
        busses_[index]->index_ = index;
    }
}

// An out-of-range index yields null instead of failing.
AUAudioUnitBusPtr AUAudioUnitBusArray::objectAtIndexedSubscript(NSUInteger index) const {
    return index < busses_.size() ? busses_[index] : nullptr;
}
