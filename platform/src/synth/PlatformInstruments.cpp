// Installation of the platform's own instruments.
#include "components/ComponentRegistry.h"
#include "PlatformSynthUnit.h"

namespace {

// Both registered subtypes share this factory; the unit tells them apart later only by its
// component subtype, in takesPreload.
AUAudioUnitPtr makeSynth(const AudioComponentDescription& description, uint32_t options, NSErrorPtr* outError) {
    return AUAudioUnit::create<PlatformSynthUnit>(description, options, outError);
}

// Manufacturer and the "Apple" string are the same for every instrument, so only the subtype and
// the name tell two registrations apart.
void registerInstrument(uint32_t subtype, const char* name) {
    AudioComponentDescription description{};
    description.componentType = kAudioUnitType_MusicDevice;
    description.componentSubType = subtype;
    description.componentManufacturer = kAudioUnitManufacturer_Apple;
    AudioComponentRegister(description, name, "Apple", makeSynth, true);
}

} // namespace

// Registers two music devices, the DLS and the MIDI synth subtypes, both built by makeSynth.
void registerPlatformInstruments() {
    registerInstrument(kAudioUnitSubType_DLSSynth, "DLSMusicDevice");
    registerInstrument(kAudioUnitSubType_MIDISynth, "AUMIDISynth");
}
