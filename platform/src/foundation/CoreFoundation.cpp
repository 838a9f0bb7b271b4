// Strings and file URLs owned by whoever created them.
#include <Platform/CoreFoundation.h>

// The encoding argument is ignored, and null text gives null; the caller owns the result until
// CFRelease.
CFStringRef CFStringCreateWithCString(const char* text, uint32_t) {
    if (!text) return nullptr;
    return new __CFString{text};
}

// A null string reads as empty.
std::string CFStringGetString(CFStringRef string) { return string ? string->text : std::string(); }

void CFRelease(CFStringRef string) { delete string; }

CFURLRef CFURLCreateWithFileSystemPath(const std::string& path) { return new NSURL{path}; }

void CFRelease(CFURLRef url) { delete url; }
