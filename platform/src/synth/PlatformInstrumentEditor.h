// The editor of the platform's own instruments is built on the window system,
// which lives in a library of its own (SorvanePlatformUI): that library
// installs the editor's factory when it is loaded. In a process without it
// the instruments have no editor of their own.
#pragma once

#include <functional>
#include <memory>

class NSViewController;
class PlatformSynthUnit;

using PlatformInstrumentEditorFactory =
    std::function<std::shared_ptr<NSViewController>(std::shared_ptr<PlatformSynthUnit> unit)>;

void setPlatformInstrumentEditorFactory(PlatformInstrumentEditorFactory factory);
// The installed factory, or an empty function.
PlatformInstrumentEditorFactory platformInstrumentEditorFactory();
