// Editors of the test units (see TestUnits.h): how each one answers a request
// for its view controller, and the Cocoa view description (property 31) of
// those with a legacy view.
#pragma once

#include <Platform/AUAudioUnit.h>
#include <Platform/AudioTypes.h>

#include <cstdint>

enum class TestViewKind {
    Platform,       // the base unit's answer: no view controller, at once
    Late,           // a view controller, 6 s after the request, from another thread
    Never,          // never answers
    Nil,            // no view controller, from another thread
    NoRequest,      // does not answer view-controller requests at all
    PreferredSize,  // preferred 640 x 420
    FittingSize,    // preferred 0 x 0; contents that ask for 300 x 150
    FrameSize,      // preferred 0 x 0; a view with frame 350 x 250 and no contents
    NoSize,         // preferred 0 x 0; a view with neither
    Growing,        // preferred 300 x 200; its "Grow" button asks for 420 x 260
    Viewless,       // a view controller without a view
    Legacy,         // no view controller; a legacy view in a bundle
    LegacyNotAView, // no view controller; its legacy class makes no views
    WindowError,    // its "Bad request" button causes an X error on the host's connection
};

bool answersViewRequests(TestViewKind kind);
void answerViewRequest(TestViewKind kind, AUViewControllerCompletionHandler handler);

bool hasCocoaViewInfo(TestViewKind kind);
// kAudioUnitProperty_CocoaUI: the record's size, and the record itself (new
// references, the reader's to release).
OSStatus cocoaViewInfoSize(TestViewKind kind, uint32_t* outDataSize);
OSStatus cocoaViewInfo(TestViewKind kind, void* outData, uint32_t* ioDataSize);
