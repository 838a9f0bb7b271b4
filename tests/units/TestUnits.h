// Test units: a component module (libSorvaneTestUnits.so, CMake target
// SorvaneTestUnits) that installs instruments of manufacturer 'Test' so that
// tests can reach every path of a host. Put the directory of the module in
// AU_COMPONENT_PATH before the process first uses the component manager:
//
//     AU_COMPONENT_PATH=$<TARGET_FILE_DIR:SorvaneTestUnits>
//
// Installed components, in this order (identifier, name, what it does):
//
//   aumu/rec /Test  "RecordingUnit"      takes MIDI, renders the ramp below, records everything
//   aumu/nomi/Test  "NoMIDIUnit"         has no MIDI schedule block (and refuses MusicDeviceMIDIEvent)
//   aumu/rfl0/Test  "RenderFailsAt0"     its first render after allocation fails
//   aumu/rfl3/Test  "RenderFailsAt3"     renders blocks 0, 1, 2, then block 3 fails (and every later one)
//   aumu/ierr/Test  "InstantiateError"   instantiation fails with an error
//                                        (domain "com.sorvane.TestUnits", code 77,
//                                        "Test unit refused to instantiate")
//   aumu/inil/Test  "InstantiateNil"     instantiation fails without an error
//   aumu/aerr/Test  "AllocateError"      allocateRenderResources fails with NSOSStatusErrorDomain -10875,
//                                        "Test unit cannot allocate render resources"
//   aumu/anil/Test  "AllocateNil"        allocateRenderResources fails without an error
//   aumu/nohd/Test  "NoHandleUnit"       AVAudioUnit::audioUnit() is null
//   aumu/nobs/Test  "NoBusUnit"          has no output bus (outputBusses() is empty)
//   aumu/frmt/Test  "FormatRefusingUnit" refuses every format change (-10868)
//   aumu/dupl/Test  "DuplicateUnit"      installed twice: listed twice
//   aumu/z/Test     "ZeroByteUnit"       subtype 'z' followed by three zero bytes (0x7A000000)
//   aumu/anon/Test  (no name, no manufacturer name)
//   aumu/nopa/Test  "NoParameterUnit"    has no parameter tree (parameterTree() is null)
//   aumu/nost/Test  "NoStateUnit"        has no full state (fullState() is nothing);
//                                        setFullState accepts and ignores any state
//   aumu/addr/Test  "AddressUnit"        parameters, in this order: address 0 = 1.5,
//                                        4294967296 (2^32) = 2.5, 7 = 3, 7 again = 4,
//                                        18446744073709551615 (2^64-1) = 5
//   aumu/nanv/Test  "NonFiniteUnit"      parameters: address 0 = NaN, 1 = +infinity,
//                                        2 = -infinity, 3 = 0.25
//   aumu/rjrs/Test  "RejectsStateWithReason"     setFullState throws NSException
//                                        (NSInvalidArgumentException, reason
//                                        "Test unit rejects every state")
//   aumu/rjnr/Test  "RejectsStateWithoutReason"  setFullState throws NSException
//                                        (NSInternalInconsistencyException) without a reason
//   aumu/unsr/Test  "UnserialisableState"        its full state holds an object no
//                                        property list can hold (member "soundBank", a
//                                        ForeignObject of class NSURL): writing it fails
//
// Editors (TestViews.h). Every other unit answers a request for its view
// controller as the base unit does: with none, at once. The controllers below
// load their views on the main thread; a view's contents carry the accessible
// name "Test view" (a legacy view: "Legacy view"), so that tests can find them.
//
//   aumu/vlat/Test  "LateViewUnit"       a controller (preferred 640 x 420), 6 s after the
//                                        request, from another thread
//   aumu/vnvr/Test  "SilentViewUnit"     never answers
//   aumu/vnil/Test  "NilViewUnit"        answers with no controller, from another thread
//   aumu/vold/Test  "NoViewRequestUnit"  does not answer view-controller requests at all
//                                        (respondsToRequestViewController() is false)
//   aumu/vpre/Test  "PreferredSizeUnit"  preferred size 640 x 420, a label as view
//   aumu/vfit/Test  "FittingSizeUnit"    preferred 0 x 0; its view asks for 300 x 150
//   aumu/vfrm/Test  "FrameSizeUnit"      preferred 0 x 0; a view with frame 350 x 250 whose
//                                        contents ask for no size
//   aumu/vnsz/Test  "NoSizeUnit"         preferred 0 x 0; a view with neither (0 x 0 frame)
//   aumu/vgrw/Test  "GrowingViewUnit"    preferred 300 x 200; its view's "Grow" button makes
//                                        the controller ask for 420 x 260, from another thread
//   aumu/vnov/Test  "ViewlessControllerUnit"     a controller without a view
//   aumu/vleg/Test  "LegacyViewUnit"     no controller; property 31 (kAudioUnitProperty_CocoaUI)
//                                        names the bundle SorvaneTestLegacyView.so (built into
//                                        tests/units/viewbundles/) and the classes
//                                        "SorvaneTestLegacyView" (a view of the asked size: a
//                                        label "Legacy view") and "SorvaneTestNotAView"
//   aumu/vlgn/Test  "LegacyNotAViewUnit" no controller; its record names only
//                                        "SorvaneTestNotAView", whose instances make no views
//   aumu/vnoh/Test  "LegacyWithoutHandleUnit"    as vleg, but AVAudioUnit::audioUnit() is null
//   aumu/vxer/Test  "WindowErrorUnit"    its view's "Bad request" button maps a window that
//                                        does not exist, over the window system connection of
//                                        the host's windows (an X error BadWindow, X_MapWindow)
//
// Every unit except ierr/inil is a recording unit: one output bus, stereo
// 44100 Hz standard format (any standard format with 1 or 2 channels is
// accepted, except by frmt). Output: frame at absolute sample time t is
// ((t mod 100) / 1000) on both channels, so a reader can tell which frames
// of the timeline were rendered.
//
// Parameters and state of the recording units (they change nothing in the
// output): unless listed otherwise above, the parameter tree holds address 0
// "level" (0..1, 0.5, linear gain) and address 1 "detune" (-100..100, 0,
// cents); the parameters of addr and nanv range over -1000..1000. The full
// state starts as {identifier = "<type>/<subtype>/<manufacturer>"; version = 1}
// and setFullState stores any dictionary, which fullState then returns.
//
// Record file: the path in the environment variable SORVANE_TEST_UNIT_LOG at
// instantiation, or a path set later with the property
// kTestUnitProperty_RecordPath (global scope, element 0, data = the path's
// bytes, size = its length; size 0 stops recording). Lines are appended, each
// with one write call, space separated, numbers in decimal:
//
//   instantiate <identifier>                  when the unit is created
//   format <sampleRate> <channels> <interleaved 0|1>    output format accepted
//   allocate <ok 0|1>                         allocateRenderResources called
//   deallocate                                deallocateRenderResources called
//   block <sampleTime> <frames>               a render call that succeeds
//   midi <eventTime> <blockStart> <b0> <b1> <b2>       each MIDI event the block
//                                             received, at the time it acts (a time
//                                             already past is given as blockStart;
//                                             unused bytes 0)
//   fail <sampleTime> <frames> <status>       a render call that fails
//   property <id> <scope> <element> <size>    AudioUnitSetProperty on the unit
//                                             (accepted with status 0)
//   musicdevice <status> <data1> <data2> <offset>      MusicDeviceMIDIEvent on the unit
//                                             (the message then goes through the
//                                             schedule like an immediate event)
//   fullstate <members> <accepted 0|1>        setFullState with a dictionary of
//                                             that many top-level members
//
// The status of failing renders is -10863 (kAudioUnitErr_CannotDoInCurrentContext)
// unless SORVANE_TEST_RENDER_FAIL_STATUS (read at instantiation) gives another
// decimal value.
#pragma once

#include <cstdint>

inline constexpr uint32_t kTestUnitManufacturer = 0x54657374; // 'Test'
inline constexpr uint32_t kTestUnitProperty_RecordPath = 64001;
