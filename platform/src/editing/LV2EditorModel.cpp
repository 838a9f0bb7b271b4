/*
 * The LV2 editor view factory is held under a mutex and returned as a copy, and the base model's
 * editorWroteControl is defined here as doing nothing.
 */
#include "LV2EditorModel.h"

#include <mutex>

namespace {
std::mutex factoryMutex;
LV2EditorViewFactory installedFactory;
} // namespace

LV2EditorModel::~LV2EditorModel() = default;

void LV2EditorModel::editorWroteControl(uint32_t, float) {}

void setLV2EditorViewFactory(LV2EditorViewFactory factory) {
    std::lock_guard lock(factoryMutex);
    installedFactory = std::move(factory);
}

LV2EditorViewFactory lv2EditorViewFactory() {
    std::lock_guard lock(factoryMutex);
    return installedFactory;
}
