// Property-list values: what a unit's full state and a preset are made of.
// A value is a string, a signed 64-bit integer, a real, a boolean, a date,
// data, an array or a dictionary with string keys. ForeignObject stands for
// an object of another class that a unit may put in its state and that no
// property-list format can hold: writing it fails.
#pragma once

#include <Platform/NSData.h>

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class PropertyList {
public:
    using Array = std::vector<PropertyList>;
    // Keys in byte order, so a dictionary is always written the same way.
    using Dictionary = std::map<std::string, PropertyList, std::less<>>;
    using Data = NSData;
    struct Date {
        double secondsSinceReferenceDate = 0; // since 2001-01-01 00:00:00 UTC
        bool operator==(const Date&) const = default;
    };
    struct ForeignObject {
        std::string className;
        bool operator==(const ForeignObject&) const = default;
    };
    using Value = std::variant<std::string, int64_t, double, bool, Date, Data, Array, Dictionary, ForeignObject>;

    PropertyList() = default; // the empty string
    PropertyList(std::string text) : value_(std::move(text)) {}
    PropertyList(const char* text) : value_(std::string(text)) {}
    PropertyList(bool flag) : value_(flag) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    PropertyList(T number) : value_(int64_t(number)) {}
    template <std::floating_point T>
    PropertyList(T number) : value_(double(number)) {}
    PropertyList(Date date) : value_(date) {}
    PropertyList(Data data) : value_(std::move(data)) {}
    PropertyList(Array array) : value_(std::move(array)) {}
    PropertyList(Dictionary dictionary) : value_(std::move(dictionary)) {}
    PropertyList(ForeignObject object) : value_(std::move(object)) {}

    const Value& value() const { return value_; }

    // The value of one kind, or null when the value is of another kind.
    const std::string* string() const { return std::get_if<std::string>(&value_); }
    const int64_t* integer() const { return std::get_if<int64_t>(&value_); }
    const double* real() const { return std::get_if<double>(&value_); }
    const bool* boolean() const { return std::get_if<bool>(&value_); }
    const Date* date() const { return std::get_if<Date>(&value_); }
    const Data* data() const { return std::get_if<Data>(&value_); }
    const Array* array() const { return std::get_if<Array>(&value_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value_); }
    // An integer or a real, as a double.
    std::optional<double> number() const;

    // Structural equality (a real NaN equals nothing, as in C++).
    bool operator==(const PropertyList&) const = default;

private:
    Value value_;
};
