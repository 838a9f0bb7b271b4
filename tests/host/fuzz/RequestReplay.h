// Feeds request lines to the host's command handlers the way a connection
// does (one line in, one reply out), without a socket, for the request fuzzer
// and for replaying its corpus in the test suite. Paths in requests are
// turned into a few files of a scratch directory, so that nothing outside it
// is ever written, and the host's limits are lowered so that no input can
// render for long.
#pragma once

#include "AUHostLimits.h"
#include "ControlCommands.h"
#include "TempDir.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class RequestReplay {
public:
    // The limits the replayed host runs with.
    static AUHostLimits lowLimits();

    // Makes the scratch directory (removed with the object); the test units
    // must already be on the component path (see installTestUnits).
    RequestReplay();
    ~RequestReplay();

    // Puts the test units' module directory on the component path; call it
    // before anything asks for the component registry.
    static void installTestUnits();

    // Replays each line of the input (split at line feeds; a last line without
    // one too), then unloads everything, as if the host had been shut down.
    // Returns what was wrong with the replies (a reply that is not an object
    // with "status" "ok" or "error", an error without a message, a reply that
    // cannot be written); empty when every reply was sound.
    std::vector<std::string> replay(std::string_view input);

    const std::string& scratch() const { return scratch_; }

private:
    std::string confinePaths(std::string_view line) const;
    void clearScratch() const;

    testsupport::TempDir scratchDir_;
    std::string scratch_ = scratchDir_.path().string();
    std::shared_ptr<AUHostEngine> engine_;
    std::unique_ptr<ControlCommands> commands_;
};
