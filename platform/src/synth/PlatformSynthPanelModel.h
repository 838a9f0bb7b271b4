// A platform instrument as its panel sees it (editing/InstrumentPanelModel.h):
// the eight patches, and the program of the panel's channel (the first MIDI
// channel) as the patch it plays. Keeps the unit alive while the panel lives.
#pragma once

#include "editing/InstrumentPanelModel.h"

#include <memory>

class PlatformSynthUnit;

class PlatformSynthPanelModel : public InstrumentPanelModel {
public:
    static constexpr size_t kPanelChannel = 0;

    explicit PlatformSynthPanelModel(std::shared_ptr<PlatformSynthUnit> unit);

    std::optional<std::string> name() const override;
    AUParameterTreePtr parameterTree() const override;
    std::vector<std::string> patchNames() const override;
    size_t currentPatch() const override;
    // As a program change of the base bank (121/0) to the first program that plays the patch.
    void choosePatch(size_t patch) override;

private:
    std::shared_ptr<PlatformSynthUnit> unit_;
};
