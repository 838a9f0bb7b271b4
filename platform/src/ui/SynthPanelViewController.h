// The editor of the platform's own instruments: the program of the first
// MIDI channel, chosen from the eight patches, and a slider per parameter.
#pragma once

#include <Platform/NSView.h>

#include <memory>

class InstrumentPanelModel;

class SynthPanelViewController : public NSViewController {
public:
    // Preferred content size of the panel.
    static constexpr NSSize kPreferredSize{720, 300};

    // Any thread; the view is built on the main thread when first asked for.
    explicit SynthPanelViewController(std::shared_ptr<InstrumentPanelModel> model);

protected:
    void loadView() override;

private:
    std::shared_ptr<InstrumentPanelModel> model_;
};
