// Core Foundation references that cross the low-level unit interface: strings
// and file URLs handed to a caller that owns them (the "Create" rule: a
// reference returned by a Create function, or placed in a record a property
// read fills, is the caller's and is given back with CFRelease).
#pragma once

#include <Platform/AVAudioUnit.h>

#include <string>

struct __CFString {
    std::string text;
};
using CFStringRef = const __CFString*;

inline constexpr uint32_t kCFStringEncodingUTF8 = 0x08000100;

// A new string holding a copy of the UTF-8 text; nothing for a null pointer.
CFStringRef CFStringCreateWithCString(const char* text, uint32_t encoding = kCFStringEncodingUTF8);
// The text of a string (empty for a null reference).
std::string CFStringGetString(CFStringRef string);
void CFRelease(CFStringRef string);

// A new file URL for a path.
CFURLRef CFURLCreateWithFileSystemPath(const std::string& path);
// Only for references the caller owns (from a Create function or a record).
void CFRelease(CFURLRef url);
