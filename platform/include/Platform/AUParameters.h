// A unit's parameters: a tree (here a flat list in a fixed order) of
// parameters, each with an address, a name, a unit, a range and a value that
// any thread may read or set without locks. A unit's render thread reads the
// values it uses once per render call, so a value set on any other thread acts
// from the next render on; nothing allocates or waits on either side.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using AUParameterAddress = uint64_t;
using AUValue = float;

// What a parameter's number means, for display.
enum AudioUnitParameterUnit : uint32_t {
    kAudioUnitParameterUnit_Generic = 0,
    kAudioUnitParameterUnit_Indexed = 1,
    kAudioUnitParameterUnit_Boolean = 2,
    kAudioUnitParameterUnit_Percent = 3,
    kAudioUnitParameterUnit_Seconds = 4,
    kAudioUnitParameterUnit_Hertz = 8,
    kAudioUnitParameterUnit_Cents = 9,
    kAudioUnitParameterUnit_RelativeSemiTones = 10,
    kAudioUnitParameterUnit_Decibels = 13,
    kAudioUnitParameterUnit_LinearGain = 14,
    kAudioUnitParameterUnit_Pan = 18,
    kAudioUnitParameterUnit_Milliseconds = 24,
    kAudioUnitParameterUnit_Ratio = 25,
};

class AUParameter {
public:
    // Made by AUParameterTree::createParameterWithIdentifier.
    AUParameter(std::string identifier, std::string displayName, AUParameterAddress address, AUValue minValue,
                AUValue maxValue, AudioUnitParameterUnit unit, AUValue value);

    // A stable key for the parameter (kept in presets), and its name for people.
    const std::string& identifier() const { return identifier_; }
    const std::string& displayName() const { return displayName_; }
    AUParameterAddress address() const { return address_; }
    AudioUnitParameterUnit unit() const { return unit_; }
    AUValue minValue() const { return minValue_; }
    AUValue maxValue() const { return maxValue_; }

    // Any thread, lock-free.
    AUValue value() const noexcept { return value_.load(std::memory_order_relaxed); }
    // Any thread, lock-free. The value is clamped into [minValue, maxValue];
    // a NaN is ignored (the parameter keeps its value).
    void setValue(AUValue value) noexcept;

private:
    static_assert(std::atomic<AUValue>::is_always_lock_free);
    std::string identifier_, displayName_;
    AUParameterAddress address_;
    AUValue minValue_, maxValue_;
    AudioUnitParameterUnit unit_;
    std::atomic<AUValue> value_;
};
using AUParameterPtr = std::shared_ptr<AUParameter>;

class AUParameterTree {
public:
    // The starting value is taken as given, unclamped (a unit may start a
    // parameter outside its range, even at NaN, as units on the platform can).
    static AUParameterPtr createParameterWithIdentifier(std::string identifier, std::string name,
                                                        AUParameterAddress address, AUValue min, AUValue max,
                                                        AudioUnitParameterUnit unit, AUValue value);
    // A tree over the parameters in this order; addresses need not be unique.
    static std::shared_ptr<AUParameterTree> createTreeWithChildren(std::vector<AUParameterPtr> children);

    explicit AUParameterTree(std::vector<AUParameterPtr> parameters) : parameters_(std::move(parameters)) {}

    // Every parameter, always in the same order.
    const std::vector<AUParameterPtr>& allParameters() const { return parameters_; }
    // The first parameter with this address, or null.
    AUParameterPtr parameterWithAddress(AUParameterAddress address) const;

private:
    std::vector<AUParameterPtr> parameters_;
};
using AUParameterTreePtr = std::shared_ptr<AUParameterTree>;
