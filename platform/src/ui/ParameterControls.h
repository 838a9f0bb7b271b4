// Labelled sliders bound to a unit's parameters, shared by the generic
// parameter editor and the built-in instruments' panel. Main thread.
#pragma once

#include <Platform/AUParameters.h>

#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

// A grid with one row per parameter: its name, a slider over its range, the
// current value with its unit, and the range. Moving a slider sets
// the parameter at once; values set elsewhere reach the sliders within a
// fifth of a second. The grid holds the parameters for as long as it lives.
// Returns a floating widget.
GtkWidget* makeParameterGrid(const std::vector<AUParameterPtr>& parameters);

// What a value of this unit is written with ("dB", "%", ...); empty when the
// number stands alone.
std::string parameterUnitText(AudioUnitParameterUnit unit);
