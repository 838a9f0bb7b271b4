/*
 * One parameter's identity, range and unit, with a value that setValue keeps inside the range as
 * an atomic readable from any thread.
 */
#include <Platform/AUParameters.h>

#include <algorithm>
#include <cmath>

AUParameter::AUParameter(std::string identifier, std::string displayName, AUParameterAddress address,
                         AUValue minValue, AUValue maxValue, AudioUnitParameterUnit unit, AUValue value)
    : identifier_(std::move(identifier)), displayName_(std::move(displayName)), address_(address),
      minValue_(minValue), maxValue_(maxValue), unit_(unit), value_(value) {}

void AUParameter::setValue(AUValue value) noexcept {
    // NaN is ignored, and the previous value stays.
    if (std::isnan(value)) return;
    // Clamped to the range, so with min 0 and max 1, 1.5 stores 1 and −2 stores 0. The relaxed
    // store orders no other memory.
    value_.store(std::max(minValue_, std::min(maxValue_, value)), std::memory_order_relaxed);
}
