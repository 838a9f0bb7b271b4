#include "LV2EditorFactory.h"

#include <mutex>

namespace {
std::mutex factoryMutex;
LV2EditorFactory installedFactory;
} // namespace

void setLV2EditorFactory(LV2EditorFactory factory) {
    std::lock_guard lock(factoryMutex);
    installedFactory = std::move(factory);
}

LV2EditorFactory lv2EditorFactory() {
    std::lock_guard lock(factoryMutex);
    return installedFactory;
}
