/*
 * Links the panel's patch list to the unit's channel setup. Patches are indexed by their place in
 * the synth's patch table. A bank and program are matched to a patch by comparing the addresses
 * that patchFor and patchAt return, so both lookups must hand out the same patch objects.
 */
#include "PlatformSynthPanelModel.h"

#include "PlatformSynthUnit.h"
#include "SynthPatch.h"

namespace {

// The first program of the base bank that plays each patch.
uint8_t programForPatch(size_t patch) {
    // Scans programs 0 to 127 of bank 121/0 and returns the first one whose patch is the same
    // object; a patch that no program reaches falls back to program 0.
    for (int program = 0; program < 128; ++program)
        if (&patchFor(121, 0, uint8_t(program)) == &patchAt(patch)) return uint8_t(program);
    return 0;
}

// A setup whose patch is not found in the table gives index 0, so the panel then shows the first
// patch.
size_t patchIndexOf(const SynthEngine::ChannelSetup& setup) {
    const SynthPatch& patch = patchFor(setup.bankMSB, setup.bankLSB, setup.program);
    for (size_t i = 0; i < patchCount(); ++i)
        if (&patchAt(i) == &patch) return i;
    return 0;
}

} // namespace

PlatformSynthPanelModel::PlatformSynthPanelModel(std::shared_ptr<PlatformSynthUnit> unit) : unit_(std::move(unit)) {}

std::optional<std::string> PlatformSynthPanelModel::name() const { return unit_->audioUnitName(); }

AUParameterTreePtr PlatformSynthPanelModel::parameterTree() const { return unit_->parameterTree(); }

std::vector<std::string> PlatformSynthPanelModel::patchNames() const {
    std::vector<std::string> names;
    for (size_t i = 0; i < patchCount(); ++i) names.emplace_back(patchAt(i).name);
    return names;
}

size_t PlatformSynthPanelModel::currentPatch() const { return patchIndexOf(unit_->channelSetup(kPanelChannel)); }

// Out-of-range indices are ignored; otherwise the panel channel is moved to bank 121/0 whatever
// bank it had before.
void PlatformSynthPanelModel::choosePatch(size_t patch) {
    if (patch >= patchCount()) return;
    unit_->setChannelSetup(kPanelChannel, SynthEngine::ChannelSetup{121, 0, programForPatch(patch)});
}
