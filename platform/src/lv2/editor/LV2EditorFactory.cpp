#include "LV2EditorFactory.h"

#include "LV2UnitEditorModel.h"

// The editor sees the unit through its model.
LV2EditorFactory lv2EditorFactory() {
    LV2EditorViewFactory viewFactory = lv2EditorViewFactory();
    if (!viewFactory) return {};
    return [viewFactory = std::move(viewFactory)](std::shared_ptr<LV2InstrumentUnit> unit) {
        return viewFactory(std::make_shared<LV2UnitEditorModel>(std::move(unit)));
    };
}
