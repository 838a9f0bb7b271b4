// Views for audio units: the platform's generic parameter editor, and the
// protocol of the view factories that version-2 units name in their Cocoa
// view description (property kAudioUnitProperty_CocoaUI).
#pragma once

#include <Platform/AUAudioUnit.h>
#include <Platform/AVAudioUnit.h>
#include <Platform/CoreFoundation.h>
#include <Platform/NSBundle.h>
#include <Platform/NSView.h>

#include <memory>

// A parameter editor for any unit: one labelled slider per parameter of the
// unit's tree (its name, its range and unit beside it, its current value on
// the slider), in tree order. Moving a slider sets the parameter at once;
// values set elsewhere show within a fifth of a second. A unit without
// parameters gets a line that says so. It names no preferred size: its
// window takes the size its rows ask for.
class AUGenericViewController : public NSViewController {
public:
    // Nothing when the window system cannot be used. Main thread.
    static std::shared_ptr<AUGenericViewController> init();

    void setAuAudioUnit(AUAudioUnitPtr unit) { unit_ = std::move(unit); }
    const AUAudioUnitPtr& auAudioUnit() const { return unit_; }

protected:
    void loadView() override;

private:
    AUAudioUnitPtr unit_;
};
using AUGenericViewControllerPtr = std::shared_ptr<AUGenericViewController>;

// The Cocoa view description of a version-2 unit (property
// kAudioUnitProperty_CocoaUI, global scope, element 0): the URL of the view
// bundle, then one or more class names, each an 8-byte reference; a record of
// N bytes holds (N - 8) / 8 names. Every reference in a record that a read
// filled is the reader's to release.
struct AudioUnitCocoaViewInfo {
    CFURLRef mCocoaAUViewBundleLocation;
    CFStringRef mCocoaAUViewClass[1];
};

// What the view class of a legacy unit's view bundle implements. Main thread.
class AUCocoaUIBase {
public:
    virtual ~AUCocoaUIBase();
    // A view for the unit behind the handle, at about the size given
    // (width × height); nothing when it has none.
    virtual NSViewPtr uiViewForAudioUnit(AudioUnit audioUnit, NSSize preferredSize) = 0;
};
