// What a host reads from the editor channel of a plugin process: only the
// messages it knows, with every member present, of its type and in range.
#include "pluginprocess/PluginProcessEditorMessages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using plugineditor::readMessage;
using Dictionary = PropertyList::Dictionary;

constexpr size_t kParameters = 4;

TEST(PluginEditorMessages, WhatTheProcessWritesReadsBack) {
    const auto size = readMessage(plugineditor::sizeMessage(400, 260), kParameters);
    ASSERT_TRUE(size && std::holds_alternative<plugineditor::Size>(*size));
    EXPECT_EQ(std::get<plugineditor::Size>(*size).width, 400);
    EXPECT_EQ(std::get<plugineditor::Size>(*size).height, 260);

    const auto parameter = readMessage(plugineditor::parameterMessage(3, 0.75f), kParameters);
    ASSERT_TRUE(parameter && std::holds_alternative<plugineditor::Parameter>(*parameter));
    EXPECT_EQ(std::get<plugineditor::Parameter>(*parameter).index, 3u);
    EXPECT_EQ(std::get<plugineditor::Parameter>(*parameter).value, 0.75f);
}

TEST(PluginEditorMessages, AnythingElseIsRefused) {
    const double nan = std::nan(""), infinity = std::numeric_limits<double>::infinity();
    const struct {
        const char* what;
        Dictionary message;
    } cases[] = {
        {"no op", {{"width", 1.0}}},
        {"an unknown op", {{"op", "resizeHost"}, {"width", 10.0}, {"height", 10.0}}},
        {"an op that is no string", {{"op", int64_t(1)}}},
        {"a size without its height", {{"op", "size"}, {"width", 10.0}}},
        {"a size of text", {{"op", "size"}, {"width", "10"}, {"height", 10.0}}},
        {"a size below one point", {{"op", "size"}, {"width", 0.5}, {"height", 10.0}}},
        {"a negative size", {{"op", "size"}, {"width", 10.0}, {"height", -10.0}}},
        {"a size beyond any screen", {{"op", "size"}, {"width", 16385.0}, {"height", 10.0}}},
        {"a size that is not a number", {{"op", "size"}, {"width", nan}, {"height", 10.0}}},
        {"an infinite size", {{"op", "size"}, {"width", 10.0}, {"height", infinity}}},
        {"a parameter past the tree", {{"op", "parameter"}, {"index", int64_t(kParameters)}, {"value", 0.5}}},
        {"a negative index", {{"op", "parameter"}, {"index", int64_t(-1)}, {"value", 0.5}}},
        {"an index that is no integer", {{"op", "parameter"}, {"index", 1.0}, {"value", 0.5}}},
        {"a parameter without its value", {{"op", "parameter"}, {"index", int64_t(0)}}},
        {"a value that is not a number", {{"op", "parameter"}, {"index", int64_t(0)}, {"value", nan}}},
        {"a value beyond a float", {{"op", "parameter"}, {"index", int64_t(0)}, {"value", 1e300}}},
    };
    for (const auto& c : cases) EXPECT_FALSE(readMessage(c.message, kParameters)) << c.what;
    EXPECT_FALSE(readMessage(plugineditor::parameterMessage(0, 0.5f), 0)) << "a unit without parameters";
}

}  // namespace
