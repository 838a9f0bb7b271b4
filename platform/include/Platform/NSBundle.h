// Loadable bundles and the classes they hold.
//
// A bundle here is a shared object. Loading it is dlopen; a class is a
// factory function the bundle exports under the class's name,
// `extern "C" NSObject* <ClassName>()`, which makes one instance that the
// caller owns (delete it through NSObject). Bundles stay loaded for the life
// of the process, as their classes may be in use anywhere.
#pragma once

#include <Platform/AVAudioUnit.h>

#include <memory>
#include <optional>
#include <string>

// Root of the objects that bundles make.
class NSObject {
public:
    virtual ~NSObject();
};

extern "C" {
typedef NSObject* (*NSClassFactory)();
}

class NSBundle {
public:
    // The bundle at a file URL, or nothing when there is no file there.
    static std::shared_ptr<NSBundle> bundleWithURL(CFURLRef url);

    const std::string& bundlePath() const { return path_; }
    // Loads the shared object; true when it is loaded (now or before).
    bool load();
    bool isLoaded() const { return handle_ != nullptr; }
    // The class of that name, or nothing (not loaded, no such symbol).
    NSClassFactory classNamed(const std::string& name) const;
    // Why the last load failed, as the loader put it.
    const std::string& loadError() const { return loadError_; }

    explicit NSBundle(std::string path) : path_(std::move(path)) {}

private:
    std::string path_;
    void* handle_ = nullptr;
    std::string loadError_;
};
using NSBundlePtr = std::shared_ptr<NSBundle>;
