// An LV2 instrument unit as its own editor sees it (the model the UI library's
// editors are made for, editing/LV2EditorModel.h): the plugin's declared
// editors read from lilv, its ports, and the port traffic through the unit's
// LV2UIPortBridge. Keeps the unit alive while the editor lives.
#pragma once

#include "editing/LV2EditorModel.h"

#include <memory>
#include <string>
#include <vector>

class LV2InstrumentUnit;

class LV2UnitEditorModel : public LV2EditorModel {
public:
    explicit LV2UnitEditorModel(std::shared_ptr<LV2InstrumentUnit> unit);

    const std::string& name() const override;
    const std::string& pluginURI() const override;
    std::vector<LV2EditorDescription> editors() const override;
    const std::vector<LV2EditorPort>& ports() const override { return ports_; }
    double sampleRate() const override;
    AUParameterTreePtr parameterTree() const override;

    LV2_URID mapURI(const char* uri) override;
    LV2_URID_Map* uridMap() override;
    LV2_URID_Unmap* uridUnmap() override;

    void attachEditor() override;
    void detachEditor() override;
    bool sendToPlugin(uint32_t port, const LV2_Atom* atom) override;
    float outputValue(uint32_t port) const override;
    void drainFromPlugin(const std::function<void(uint32_t port, const LV2_Atom* atom)>& deliver) override;

private:
    std::shared_ptr<LV2InstrumentUnit> unit_;
    std::vector<LV2EditorPort> ports_;
};
