/*
 * The process-wide editor view factory is held under a mutex; the setter replaces it, and the
 * getter returns a copy that stays usable after the lock is released.
 */
#include "EmbeddedEditorModel.h"

#include <mutex>

namespace {
std::mutex factoryMutex;
EmbeddedEditorViewFactory installedFactory;
}  // namespace

EmbeddedEditorModel::~EmbeddedEditorModel() = default;

void setEmbeddedEditorViewFactory(EmbeddedEditorViewFactory factory) {
    std::lock_guard lock(factoryMutex);
    installedFactory = std::move(factory);
}

EmbeddedEditorViewFactory embeddedEditorViewFactory() {
    std::lock_guard lock(factoryMutex);
    return installedFactory;
}
