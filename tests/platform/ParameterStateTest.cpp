// Parameter trees and full states as units hand them to hosts: the base
// unit, the test units built to reach every path of a host, and the
// platform's exception.
#include "PlatformTestSupport.h"

#include <Platform/NSPropertyListSerialization.h>

#include <TestUnits.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

// Instantiates the "aumu" test unit of manufacturer "Test" with the given subtype and waits for
// it; if none is made, the failure is recorded with the subtype and null is returned, so callers
// stop at their ASSERT_TRUE.
AUAudioUnitPtr testUnit(const char (&subtype)[5]) {
    Instantiation made = instantiate(describe("aumu", subtype, "Test"));
    EXPECT_TRUE(made.unit) << subtype;
    return made.unit ? made.unit->auAudioUnit() : nullptr;
}

// Pairs each parameter's address with its current value in the tree's own order, repeats included;
// it dereferences parameterTree(), so the unit must have a tree.
std::vector<std::pair<AUParameterAddress, AUValue>> addressesAndValues(const AUAudioUnitPtr& unit) {
    std::vector<std::pair<AUParameterAddress, AUValue>> result;
    for (const AUParameterPtr& parameter : unit->parameterTree()->allParameters())
        result.emplace_back(parameter->address(), parameter->value());
    return result;
}

} // namespace

TEST(Parameters, SettingClampsIntoTheRangeAndIgnoresNaN) {
    const AUParameterPtr parameter = AUParameterTree::createParameterWithIdentifier(
        "gain", "Gain", 3, -10.0f, 10.0f, kAudioUnitParameterUnit_Decibels, 0.0f);
    EXPECT_EQ(parameter->identifier(), "gain");
    EXPECT_EQ(parameter->displayName(), "Gain");
    EXPECT_EQ(parameter->address(), 3u);
    EXPECT_EQ(parameter->unit(), kAudioUnitParameterUnit_Decibels);
    EXPECT_EQ(parameter->minValue(), -10.0f);
    EXPECT_EQ(parameter->maxValue(), 10.0f);
    parameter->setValue(4.5f);
    EXPECT_EQ(parameter->value(), 4.5f);
    // 99 lies above the maximum of 10, so it is clamped to 10; negative infinity likewise becomes
    // the minimum, -10.
    parameter->setValue(99.0f);
    EXPECT_EQ(parameter->value(), 10.0f);
    parameter->setValue(-std::numeric_limits<float>::infinity());
    EXPECT_EQ(parameter->value(), -10.0f);
    // NaN is ignored rather than clamped: the value stays at the -10 the previous call left.
    parameter->setValue(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(parameter->value(), -10.0f);

    // A unit may start a parameter anywhere, even at NaN.
    const AUParameterPtr odd = AUParameterTree::createParameterWithIdentifier(
        "odd", "Odd", 0, 0.0f, 1.0f, kAudioUnitParameterUnit_Generic, std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(odd->value()));
}

// The tree is sorted neither by address nor by identifier; of the two children at address 9, the
// lookup returns the one listed first, and an unused address gives null.
TEST(Parameters, TreeKeepsItsOrderAndFindsTheFirstOfAnAddress) {
    const auto make = [](const char* identifier, AUParameterAddress address) {
        return AUParameterTree::createParameterWithIdentifier(identifier, identifier, address, 0, 1,
                                                              kAudioUnitParameterUnit_Generic, 0);
    };
    const auto tree = AUParameterTree::createTreeWithChildren({make("c", 9), make("a", 1), make("b", 9)});
    ASSERT_EQ(tree->allParameters().size(), 3u);
    EXPECT_EQ(tree->allParameters()[0]->identifier(), "c");
    EXPECT_EQ(tree->allParameters()[1]->identifier(), "a");
    EXPECT_EQ(tree->allParameters()[2]->identifier(), "b");
    EXPECT_EQ(tree->parameterWithAddress(9)->identifier(), "c");
    EXPECT_EQ(tree->parameterWithAddress(2), nullptr);
}

TEST(Parameters, ValuesSetOnManyThreadsAreNeverTorn) {
    const AUParameterPtr parameter = AUParameterTree::createParameterWithIdentifier(
        "p", "P", 0, 0.0f, 1000.0f, kAudioUnitParameterUnit_Generic, 0.0f);
    std::atomic<bool> stop{false};
    std::vector<std::jthread> writers;
    // Each writer stores its own value, 111.125, 222.25 or 333.375, all exact in a float, so a
    // read matching none of them nor the starting 0 was torn.
    for (int w = 1; w <= 3; ++w)
        writers.emplace_back([&, w] {
            while (!stop) parameter->setValue(float(w) * 111.125f);
        });
    for (int i = 0; i < 200000; ++i) {
        const float value = parameter->value();
        ASSERT_TRUE(value == 0.0f || value == 111.125f || value == 222.25f || value == 333.375f) << value;
    }
    // The writers loop on this flag, not on their jthread stop tokens, so it must be set before
    // the jthreads join at scope end.
    stop = true;
}

TEST(FullState, TheBaseUnitHasNoParametersAndNoState) {
    const auto unit = AUAudioUnit::create<AUAudioUnit>(describe("aumu", "base", "Test"), 0, nullptr);
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->parameterTree(), nullptr);
    EXPECT_FALSE(unit->fullState());
    EXPECT_NO_THROW(unit->setFullState({}));
}

TEST(TestUnits, RecordingUnitStoresAnyStateAndRecordsIt) {
    char path[] = "/tmp/platform-state-XXXXXX";
    // Only the unique file's path is needed, so the descriptor mkstemp opened is closed at once.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The path reaches the unit through the environment only while it is instantiated, yet the
    // file is read after unsetenv, so the unit keeps the path it read at creation.
    setenv("SORVANE_TEST_UNIT_LOG", path, 1);
    const AUAudioUnitPtr unit = testUnit("rec ");
    unsetenv("SORVANE_TEST_UNIT_LOG");
    ASSERT_TRUE(unit);

    ASSERT_TRUE(unit->parameterTree());
    ASSERT_EQ(unit->parameterTree()->allParameters().size(), 2u);
    EXPECT_EQ(unit->parameterTree()->allParameters()[0]->identifier(), "level");
    EXPECT_EQ(addressesAndValues(unit), (std::vector<std::pair<AUParameterAddress, AUValue>>{{0, 0.5f}, {1, 0.0f}}));

    PropertyList::Dictionary initial;
    // Type, subtype and manufacturer are joined with slashes, keeping the subtype's trailing
    // space.
    initial.emplace("identifier", "aumu/rec /Test");
    initial.emplace("version", 1);
    EXPECT_EQ(unit->fullState(), initial);

    PropertyList::Dictionary other;
    other.emplace("anything", PropertyList::Array{"goes", 1});
    other.emplace("here", true);
    other.emplace("too", 2.5);
    // Any dictionary is accepted whatever its keys and value types, and fullState() hands it back
    // unchanged.
    unit->setFullState(other);
    EXPECT_EQ(unit->fullState(), other);

    std::ifstream in(path);
    // Only the file's last line is compared; earlier lines the unit wrote do not matter.
    std::string line, last;
    while (std::getline(in, line)) last = line;
    EXPECT_EQ(last, "fullstate 3 1");
    unlink(path);
}

TEST(TestUnits, UnitsWithoutParametersOrState) {
    const AUAudioUnitPtr noParameters = testUnit("nopa");
    ASSERT_TRUE(noParameters);
    EXPECT_EQ(noParameters->parameterTree(), nullptr);
    // "nopa" has no tree yet still reports a state; "nost" has no state, and setting an empty one
    // is accepted and leaves none.
    EXPECT_TRUE(noParameters->fullState());

    const AUAudioUnitPtr noState = testUnit("nost");
    ASSERT_TRUE(noState);
    EXPECT_FALSE(noState->fullState());
    EXPECT_NO_THROW(noState->setFullState({}));
    EXPECT_FALSE(noState->fullState());
}

TEST(TestUnits, AddressUnitCoversZeroLargeAndSharedAddresses) {
    const AUAudioUnitPtr unit = testUnit("addr");
    ASSERT_TRUE(unit);
    // Covers address 0, 2^32 just past 32 bits, two parameters sharing 7, and UINT64_MAX; the
    // order is the unit's, so 7 follows 2^32.
    EXPECT_EQ(addressesAndValues(unit), (std::vector<std::pair<AUParameterAddress, AUValue>>{
                                            {0, 1.5f}, {4294967296ULL, 2.5f}, {7, 3.0f}, {7, 4.0f}, {UINT64_MAX, 5.0f}}));
}

TEST(TestUnits, NonFiniteUnitHoldsNaNAndInfinities) {
    const AUAudioUnitPtr unit = testUnit("nanv");
    ASSERT_TRUE(unit);
    const auto values = addressesAndValues(unit);
    ASSERT_EQ(values.size(), 4u);
    // NaN never equals itself, so isnan checks it.
    EXPECT_TRUE(std::isnan(values[0].second));
    EXPECT_EQ(values[1].second, std::numeric_limits<float>::infinity());
    EXPECT_EQ(values[2].second, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(values[3], (std::pair<AUParameterAddress, AUValue>{3, 0.25f}));
}

TEST(TestUnits, RejectingUnitsThrowThePlatformExceptionAndKeepTheirState) {
    struct Case {
        const char (&subtype)[5];
        const char* name;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {"rjrs", NSInvalidArgumentException, "Test unit rejects every state"},
        {"rjnr", NSInternalInconsistencyException, std::nullopt},
    };
    for (const Case& c : cases) {
        const AUAudioUnitPtr unit = testUnit(c.subtype);
        ASSERT_TRUE(unit);
        const auto before = unit->fullState();
        ASSERT_TRUE(before);
        PropertyList::Dictionary offered;
        offered.emplace("new", 1);
        try {
            unit->setFullState(offered);
            // Reached only when setFullState did not throw; the loop still goes on to the state
            // check.
            ADD_FAILURE() << c.subtype << " accepted a state";
        } catch (const NSException& exception) {
            EXPECT_EQ(exception.name(), c.name);
            EXPECT_EQ(exception.reason(), c.reason);
            // what() gives the reason when there is one and the name otherwise, so for "rjnr" it
            // equals the exception's name.
            EXPECT_STREQ(exception.what(), c.reason ? c.reason->c_str() : c.name);
        }
        // A rejected state leaves the previous state in place.
        EXPECT_EQ(unit->fullState(), before);
    }
}

TEST(TestUnits, UnserialisableStateCannotBeWritten) {
    const AUAudioUnitPtr unit = testUnit("unsr");
    ASSERT_TRUE(unit);
    const auto state = unit->fullState();
    ASSERT_TRUE(state);
    NSErrorPtr error;
    // The state exists but cannot be encoded as a binary property list; the call fails and fills
    // the error, whose description names NSURL.
    EXPECT_FALSE(NSPropertyListSerialization::dataWithPropertyList(*state, NSPropertyListBinaryFormat_v1_0, 0, &error));
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription.find("NSURL"), std::string::npos);
}
