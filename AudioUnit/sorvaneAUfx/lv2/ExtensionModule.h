// The effect's extension module as the LV2 entry reaches it: loaded from the
// bundle once per process, its principal view controller made through the
// module's extension entry, as the platform's extension host does.
#pragma once

#include <Platform/AUViewController.h>

#include <memory>
#include <string>

class ExtensionModule {
public:
    // The module at `path`, loaded on first use. It is never unloaded: units,
    // and their registration completions still pending on the URL session's
    // thread, run its code after the instance that made them is gone.
    // Returns null with *error set when it cannot be loaded.
    static const ExtensionModule* load(const std::string& path, std::string* error);

    // A new principal controller (owned by the caller), or null.
    std::unique_ptr<AUViewController> makePrincipalController() const;

private:
    explicit ExtensionModule(AUExtensionEntryFunction entry) : entry_(entry) {}
    AUExtensionEntryFunction entry_;
};
