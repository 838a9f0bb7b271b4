// An LV2 instrument whose library cannot be loaded: it reads a variable that
// nothing defines, so the dynamic loader refuses the library ("undefined
// symbol: sorvane_test_missing_symbol") before any of its code runs.
#include <lv2/core/lv2.h>

extern "C" int sorvane_test_missing_symbol;

namespace {

LV2_Handle instantiate(const LV2_Descriptor*, double, const char*, const LV2_Feature* const*) {
    return sorvane_test_missing_symbol ? &sorvane_test_missing_symbol : nullptr;
}
void connectPort(LV2_Handle, uint32_t, void*) {}
void run(LV2_Handle, uint32_t) {}
void cleanup(LV2_Handle) {}

const LV2_Descriptor kDescriptor = {"urn:sorvane:test:lv2:unlinked", instantiate, connectPort, nullptr, run, nullptr,
                                    cleanup, nullptr};

} // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &kDescriptor : nullptr;
}
