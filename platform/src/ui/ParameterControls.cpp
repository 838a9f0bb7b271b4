// Sliders bound to parameters.
#include "ParameterControls.h"

#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace {

// Period of the polling in refreshGrid, so a value set elsewhere shows on its slider after at most
// this delay (plus one refresh pass).
constexpr guint kRefreshIntervalMs = 200;

// One shown parameter: its slider and its value label, the id of the slider's value-changed
// handler (blocked while a refresh moves the slider), and the decimal places and unit text both
// the slider and the label use.
struct ParameterRow {
    AUParameterPtr parameter;
    GtkWidget* scale = nullptr;
    GtkWidget* valueLabel = nullptr;
    gulong changedHandler = 0;
    int digits = 0;
    std::string unit;
};

// Lives as long as the grid; the refresh timer goes with it.
struct ParameterGrid {
    // Rows are held through unique_ptr because each row's address is the user data of its slider's
    // signal handler; growing the vector moves only the pointers, never the rows.
    std::vector<std::unique_ptr<ParameterRow>> rows;
    guint refresh = 0;
    // Also runs when the grid's data is freed; the destroy handler normally has already removed
    // the timer and zeroed refresh.
    ~ParameterGrid() {
        if (refresh) g_source_remove(refresh);
    }
};

// A range a slider can show: finite, with its upper end above the lower.
bool usableRange(AUValue minimum, AUValue maximum) {
    // NaN or infinite ends fail isfinite; an empty range such as 0..0 fails the comparison.
    return std::isfinite(minimum) && std::isfinite(maximum) && maximum > minimum;
}

// Decimal places from the range's span: 0..1 (span 1) gives 3, -12..12 (span 24) gives 1,
// 20..20000 gives 0; indexed and boolean units always get 0, so their slider steps by whole
// numbers.
int digitsFor(const AUParameter& parameter) {
    if (parameter.unit() == kAudioUnitParameterUnit_Indexed || parameter.unit() == kAudioUnitParameterUnit_Boolean)
        return 0;
    const double span = double(parameter.maxValue()) - double(parameter.minValue());
    if (span <= 2) return 3;
    if (span <= 20) return 2;
    if (span <= 200) return 1;
    return 0;
}

std::string number(double value) {
    char text[32];
    // %g keeps up to six significant digits and drops trailing zeros: 0.5 gives "0.5", 20000 gives
    // "20000".
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string rangeText(const AUParameter& parameter, const std::string& unit) {
    // For example "-96 … 12 dB"; with no unit text the range stands alone.
    std::string text = number(parameter.minValue()) + " \u2026 " + number(parameter.maxValue());
    return unit.empty() ? text : text + " " + unit;
}

// The slider's value as the value column shows it, with its unit.
void showSliderValue(const ParameterRow& row) {
    const double value = gtk_range_get_value(GTK_RANGE(row.scale));
    char text[64];
    // With 2 digits, value 0.5 and unit "s" the label reads "0.50 s".
    if (row.unit.empty())
        std::snprintf(text, sizeof text, "%.*f", row.digits, value);
    else
        std::snprintf(text, sizeof text, "%.*f %s", row.digits, value, row.unit.c_str());
    gtk_label_set_text(GTK_LABEL(row.valueLabel), text);
}

void onValueChanged(GtkRange* range, gpointer data) {
    auto* row = static_cast<ParameterRow*>(data);
    // Writes straight to the parameter on every slider move; refreshes do not come through here,
    // since showCurrentValue blocks this handler.
    row->parameter->setValue(AUValue(gtk_range_get_value(range)));
    showSliderValue(*row);
}

void showCurrentValue(ParameterRow& row) {
    const AUValue value = row.parameter->value();
    // A NaN or infinite parameter value leaves the slider where it is.
    if (!std::isfinite(value)) return;
    // Skips values the slider already shows, so unchanged parameters cost no slider update or
    // label redraw each tick.
    if (std::fabs(gtk_range_get_value(GTK_RANGE(row.scale)) - double(value)) < 1e-6) return;
    g_signal_handler_block(row.scale, row.changedHandler);
    gtk_range_set_value(GTK_RANGE(row.scale), value);
    g_signal_handler_unblock(row.scale, row.changedHandler);
    showSliderValue(row);
}

gboolean refreshGrid(gpointer data) {
    // Runs every kRefreshIntervalMs over all rows until the source is removed by the destroy
    // handler or the destructor.
    for (auto& row : static_cast<ParameterGrid*>(data)->rows) showCurrentValue(*row);
    return G_SOURCE_CONTINUE;
}

GtkWidget* makeScale(ParameterRow& row) {
    const AUParameter& parameter = *row.parameter;
    // A parameter without a usable range gets a placeholder 0..1 slider that is made insensitive
    // below.
    const bool usable = usableRange(parameter.minValue(), parameter.maxValue());
    const double minimum = usable ? parameter.minValue() : 0.0;
    const double maximum = usable ? parameter.maxValue() : 1.0;
    row.digits = digitsFor(parameter);
    // The step matches the shown precision: 2 digits gives a step of 0.01.
    GtkWidget* scale = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, minimum, maximum,
                                                std::pow(10.0, -row.digits));
    gtk_scale_set_digits(GTK_SCALE(scale), row.digits);
    // The value is drawn by the separate value label instead, so it can carry the unit.
    gtk_scale_set_draw_value(GTK_SCALE(scale), FALSE);
    gtk_widget_set_size_request(scale, 240, -1);
    gtk_widget_set_hexpand(scale, TRUE);
    const AUValue value = parameter.value();
    // GTK clamps a value outside the range to its ends; a non-finite value starts at the minimum.
    gtk_range_set_value(GTK_RANGE(scale), std::isfinite(value) ? value : minimum);
    gtk_widget_set_sensitive(scale, usable);
    AtkObject* accessible = gtk_widget_get_accessible(scale);
    atk_object_set_name(accessible, parameter.displayName().c_str());
    // Needs row.unit already set, which makeParameterGrid does before calling this.
    atk_object_set_description(accessible, rangeText(parameter, row.unit).c_str());
    // Connected only after the initial value is set, so building the slider never writes back to
    // the parameter.
    row.changedHandler = g_signal_connect(scale, "value-changed", G_CALLBACK(onValueChanged), &row);
    row.scale = scale;
    // The caller attaches this label after makeScale returns, so the grid's value column depends
    // on this call coming first.
    row.valueLabel = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(row.valueLabel), 1.0f);
    // A fixed width keeps the column from resizing as values with more or fewer characters come
    // and go.
    gtk_label_set_width_chars(GTK_LABEL(row.valueLabel), 13);
    showSliderValue(row);
    return scale;
}

GtkWidget* label(const std::string& text, bool dim) {
    GtkWidget* widget = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(widget), 0.0f);
    if (dim) gtk_style_context_add_class(gtk_widget_get_style_context(widget), "dim-label");
    return widget;
}

} // namespace

std::string parameterUnitText(AudioUnitParameterUnit unit) {
    // Any unit not listed gives empty text, so labels and ranges show the bare number.
    switch (unsigned(unit)) {
    case kAudioUnitParameterUnit_Percent: return "%";
    case kAudioUnitParameterUnit_Seconds: return "s";
    case 5: return "samples";
    case 6:
    case 15: return "\u00b0";
    case kAudioUnitParameterUnit_Hertz: return "Hz";
    case kAudioUnitParameterUnit_Cents:
    case 20: return "cents";
    case kAudioUnitParameterUnit_RelativeSemiTones: return "semitones";
    case kAudioUnitParameterUnit_Decibels: return "dB";
    case 19: return "m";
    case 21: return "octaves";
    case 22: return "BPM";
    case 23: return "beats";
    case kAudioUnitParameterUnit_Milliseconds: return "ms";
    default: return "";
    }
}

GtkWidget* makeParameterGrid(const std::vector<AUParameterPtr>& parameters) {
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    auto state = std::make_unique<ParameterGrid>();
    int line = 0;
    for (const auto& parameter : parameters) {
        // Null entries take no grid line, so line counts only shown rows.
        if (!parameter) continue;
        auto row = std::make_unique<ParameterRow>();
        row->parameter = parameter;
        row->unit = parameterUnitText(parameter->unit());
        const std::string& name = parameter->displayName().empty() ? parameter->identifier() : parameter->displayName();
        gtk_grid_attach(GTK_GRID(grid), label(name, false), 0, line, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), makeScale(*row), 1, line, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), row->valueLabel, 2, line, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), label(rangeText(*parameter, row->unit), true), 3, line, 1, 1);
        state->rows.push_back(std::move(row));
        ++line;
    }
    // The grid's object data owns the state from here; its destroy notify deletes it.
    ParameterGrid* attached = state.release();
    // Started only after every row exists, since each tick walks the whole rows vector.
    attached->refresh = g_timeout_add(kRefreshIntervalMs, refreshGrid, attached);
    g_object_set_data_full(G_OBJECT(grid), "sorvane-parameter-grid", attached,
                           [](gpointer data) { delete static_cast<ParameterGrid*>(data); });
    // The sliders go when the grid is destroyed, which may be well before
    // its last reference (and the rows) go.
    g_signal_connect(grid, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* state = static_cast<ParameterGrid*>(data);
                         // Zeroing refresh lets the destructor skip a second g_source_remove on an
                         // id already gone.
                         if (state->refresh) g_source_remove(state->refresh);
                         state->refresh = 0;
                     }),
                     attached);
    return grid;
}
