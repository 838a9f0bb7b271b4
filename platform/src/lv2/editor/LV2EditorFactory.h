// An LV2 plugin's own editor is built on the window system, which lives in a
// library of its own (SorvanePlatformUI): that library installs its editor
// factory when it is loaded (editing/LV2EditorModel.h). Without it (or when
// the plugin ships no editor that can be shown) an LV2 instrument answers a
// request for its view controller with none, and editors fall back to the
// generic one.
#pragma once

#include <functional>
#include <memory>

class NSViewController;
class LV2InstrumentUnit;

// Called on a thread of its own, never the main thread; answers the
// plugin's editor or nothing.
using LV2EditorFactory = std::function<std::shared_ptr<NSViewController>(std::shared_ptr<LV2InstrumentUnit> unit)>;

// The installed editor factory, as a factory for a unit, or an empty function.
LV2EditorFactory lv2EditorFactory();
