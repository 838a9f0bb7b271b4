/*
 * The process-wide panel factory is held under a mutex; the setter replaces it, and the getter
 * returns a copy that stays usable after the lock is released.
 */
#include "InstrumentPanelModel.h"

#include <mutex>

namespace {
std::mutex factoryMutex;
InstrumentPanelFactory installedFactory;
} // namespace

InstrumentPanelModel::~InstrumentPanelModel() = default;

void setInstrumentPanelFactory(InstrumentPanelFactory factory) {
    std::lock_guard lock(factoryMutex);
    installedFactory = std::move(factory);
}

InstrumentPanelFactory instrumentPanelFactory() {
    std::lock_guard lock(factoryMutex);
    return installedFactory;
}
