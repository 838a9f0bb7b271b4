/*
 * Reads an integer or a real value as a double; other kinds give nothing.
 */
#include <Platform/PropertyList.h>

std::optional<double> PropertyList::number() const {
    if (const int64_t* value = integer()) return double(*value);
    if (const double* value = real()) return *value;
    return std::nullopt;
}
