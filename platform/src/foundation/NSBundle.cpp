// Bundles: shared objects loaded with dlopen, classes as factory symbols.
#include <Platform/NSBundle.h>

#include <dlfcn.h>
#include <sys/stat.h>

NSObject::~NSObject() = default;

std::shared_ptr<NSBundle> NSBundle::bundleWithURL(CFURLRef url) {
    if (!url || url->path.empty()) return nullptr;
    struct stat info {};
    if (::stat(url->path.c_str(), &info) != 0) return nullptr;
    return std::make_shared<NSBundle>(url->path);
}

// Local binding keeps a view bundle's own symbols from replacing anyone else's.
bool NSBundle::load() {
    if (handle_) return true;
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* error = ::dlerror();
        loadError_ = error ? error : "cannot be loaded";
    }
    return handle_ != nullptr;
}

NSClassFactory NSBundle::classNamed(const std::string& name) const {
    if (!handle_ || name.empty()) return nullptr;
    return reinterpret_cast<NSClassFactory>(::dlsym(handle_, name.c_str()));
}
