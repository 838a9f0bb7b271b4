// Property-list serialisation: libplist for the binary and XML formats, our
// own reader for the older text format.
#include <Platform/NSPropertyListSerialization.h>

#include "OldStylePropertyListReader.h"
#include "PropertyListScreening.h"

#include <plist/plist.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

namespace {

// Deleter so that a libplist tree owned by a PlistNode is released with plist_free, which also
// releases every child already appended to it.
struct PlistFree {
    void operator()(void* node) const { plist_free(node); }
};
using PlistNode = std::unique_ptr<void, PlistFree>;

// One depth limit is shared by writing, screening, conversion from libplist and the text reader,
// so a list written here is not refused for depth when read back.
constexpr size_t kMaximumDepth = NSPropertyListSerialization::kMaximumNestingDepth;
constexpr std::string_view kBinaryMagic = "bplist";

// Both builders prefix the message, so callers pass a bare reason such as tooDeep() or a screening
// fault.
NSErrorPtr readError(const std::string& what) {
    return makeError(NSCocoaErrorDomain, NSPropertyListReadCorruptError, "Cannot read the property list: " + what);
}

NSErrorPtr writeError(const std::string& what) {
    return makeError(NSCocoaErrorDomain, NSPropertyListWriteInvalidError, "Cannot write the property list: " + what);
}

std::string tooDeep() { return "containers nested deeper than " + std::to_string(kMaximumDepth) + " levels"; }

// Building libplist nodes from our values; the first fault is kept in `fault`.
class NodeWriter {
public:
    // Dispatches on the held alternative to the matching make overload; depth is that of the
    // enclosing container, 0 for the root value.
    PlistNode node(const PropertyList& value, size_t depth) {
        return std::visit([&](const auto& v) { return make(v, depth); }, value.value());
    }
    const std::string& fault() const { return fault_; }

private:
    // Records only the first reason. When a nested make fails, the outer levels see nullptr and
    // return it without calling refuse, so the reported fault names the innermost cause.
    PlistNode refuse(std::string what) {
        if (fault_.empty()) fault_ = std::move(what);
        return nullptr;
    }
    // libplist keeps strings as C strings.
    bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

    PlistNode make(const std::string& text, size_t) {
        if (holdsNul(text)) return refuse("a string holds a NUL character");
        return PlistNode(plist_new_string(text.c_str()));
    }
    PlistNode make(int64_t number, size_t) { return PlistNode(plist_new_uint(uint64_t(number))); }
    PlistNode make(double number, size_t) { return PlistNode(plist_new_real(number)); }
    PlistNode make(bool flag, size_t) { return PlistNode(plist_new_bool(flag)); }
    PlistNode make(const PropertyList::Date& date, size_t) {
        // Splits the date into whole seconds and microseconds, the form plist_new_date takes.
        // Flooring means -1.25 becomes -2 with 0.75 s left over. The range test is negated so that
        // a NaN also fails it.
        const double seconds = std::floor(date.secondsSinceReferenceDate);
        if (!(seconds >= std::numeric_limits<int32_t>::min() && seconds <= std::numeric_limits<int32_t>::max()))
            return refuse("a date lies outside the years 1933 to 2069");
        // Rounding can reach 1000000, for example with a fraction of 0.9999996 s, and the min
        // below keeps it within one second.
        const auto micros = int32_t(std::lround((date.secondsSinceReferenceDate - seconds) * 1e6));
        return PlistNode(plist_new_date(int32_t(seconds), std::min(micros, 999999)));
    }
    PlistNode make(const PropertyList::Data& data, size_t) {
        return PlistNode(plist_new_data(reinterpret_cast<const char*>(data.data()), data.size()));
    }
    PlistNode make(const PropertyList::Array& array, size_t depth) {
        // The root container counts as depth 1: with a limit of 2, an array inside an array is
        // written, and a third level is refused.
        if (depth + 1 > kMaximumDepth) return refuse(tooDeep());
        PlistNode node(plist_new_array());
        for (const PropertyList& item : array) {
            PlistNode child = this->node(item, depth + 1);
            if (!child) return nullptr;
            // release hands the child to its parent. If a later child fails, destroying node frees
            // the partly built tree together with everything already appended.
            plist_array_append_item(node.get(), child.release());
        }
        return node;
    }
    PlistNode make(const PropertyList::Dictionary& dictionary, size_t depth) {
        if (depth + 1 > kMaximumDepth) return refuse(tooDeep());
        PlistNode node(plist_new_dict());
        for (const auto& [key, item] : dictionary) {
            if (holdsNul(key)) return refuse("a dictionary key holds a NUL character");
            PlistNode child = this->node(item, depth + 1);
            if (!child) return nullptr;
            plist_dict_set_item(node.get(), key.c_str(), child.release());
        }
        return node;
    }
    PlistNode make(const PropertyList::ForeignObject& object, size_t) {
        return refuse("property lists cannot hold objects of class '" + object.className + "'");
    }

    std::string fault_;
};

// Our values from libplist nodes, which are already bounded in depth.
std::optional<PropertyList> valueOf(plist_t node, size_t depth) {
    // Checked again although the input was screened, so this recursion never goes past the limit.
    if (depth > kMaximumDepth) return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t flag = 0;
        plist_get_bool_val(node, &flag);
        return PropertyList(flag != 0);
    }
    case PLIST_UINT: {
        uint64_t number = 0;
        plist_get_uint_val(node, &number);
        return PropertyList(int64_t(number));
    }
    case PLIST_REAL: {
        double number = 0;
        plist_get_real_val(node, &number);
        return PropertyList(number);
    }
    case PLIST_STRING: {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        // A null pointer from libplist becomes an empty string rather than a failure.
        return PropertyList(text ? std::string(text, length) : std::string());
    }
    case PLIST_DATE: {
        int32_t seconds = 0, micros = 0;
        plist_get_date_val(node, &seconds, &micros);
        // Rebuilds seconds plus fraction since the reference date, the inverse of make(Date).
        return PropertyList(PropertyList::Date{seconds + micros / 1e6});
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        PropertyList::Data data(reinterpret_cast<uint8_t*>(bytes), reinterpret_cast<uint8_t*>(bytes) + length);
        // plist_get_data_val hands back a buffer the caller frees; its bytes are copied into Data
        // first.
        std::free(bytes);
        return PropertyList(std::move(data));
    }
    case PLIST_UID: { // keyed archives: written as Foundation shows them
        uint64_t uid = 0;
        plist_get_uid_val(node, &uid);
        return PropertyList(PropertyList::Dictionary{{"CF$UID", int64_t(uid)}});
    }
    case PLIST_ARRAY: {
        PropertyList::Array array;
        const uint32_t size = plist_array_get_size(node);
        array.reserve(size);
        for (uint32_t i = 0; i < size; ++i) {
            std::optional<PropertyList> item = valueOf(plist_array_get_item(node, i), depth + 1);
            if (!item) return std::nullopt;
            array.push_back(std::move(*item));
        }
        return PropertyList(std::move(array));
    }
    case PLIST_DICT: {
        PropertyList::Dictionary dictionary;
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        while (true) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iterator, &key, &item);
            // A null item ends the iteration; the key from that last call is still freed.
            if (!item) {
                std::free(key);
                break;
            }
            std::optional<PropertyList> value = valueOf(item, depth + 1);
            std::string name(key ? key : "");
            std::free(key);
            if (!value) {
                std::free(iterator);
                return std::nullopt;
            }
            // When a key appears twice, the later value replaces the earlier one.
            dictionary.insert_or_assign(std::move(name), std::move(*value));
        }
        std::free(iterator);
        return PropertyList(std::move(dictionary));
    }
    // Node types with no counterpart here make the whole read fail.
    default: return std::nullopt;
    }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

NSPropertyListFormat formatOf(std::string_view text) {
    // The binary magic is tested before anything is skipped, so binary data must start with it
    // exactly. Only the XML openings may follow the three-byte prefix and white space. Any other
    // text, empty input included, is taken as the old text format.
    if (text.starts_with(kBinaryMagic)) return NSPropertyListBinaryFormat_v1_0;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    for (const std::string_view opening : {"<?xml", "<!DOCTYPE", "<plist", "<!--"})
        if (text.starts_with(opening)) return NSPropertyListXMLFormat_v1_0;
    return NSPropertyListOpenStepFormat;
}

std::optional<PropertyList> readWithLibplist(std::string_view text, NSPropertyListFormat format, NSErrorPtr* outError) {
    const bool binary = format == NSPropertyListBinaryFormat_v1_0;
    const char* kind = binary ? "damaged binary property list" : "malformed XML property list";
    const auto fail = [&](const std::string& what) -> std::optional<PropertyList> {
        if (outError) *outError = readError(what);
        return std::nullopt;
    };
    // libplist takes the length as uint32_t, so longer input is refused before the casts below.
    if (text.size() > std::numeric_limits<uint32_t>::max()) return fail("more than 4 GiB of data");
    const PropertyListLimits limits{kMaximumDepth, NSPropertyListSerialization::kMaximumExpandedSize};
    // Screening with the depth and expanded-size limits runs before libplist parses anything; a
    // nonempty result is the reason for refusal.
    const std::string fault =
        binary ? screenBinaryPropertyList({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, limits)
               : screenXMLPropertyList(text, limits);
    if (!fault.empty()) return fail(fault);
    plist_t root = nullptr;
    if (binary)
        plist_from_bin(text.data(), uint32_t(text.size()), &root);
    else
        plist_from_xml(text.data(), uint32_t(text.size()), &root);
    // Owning the root at once frees it on every return below; a null root means libplist could not
    // parse the data.
    const PlistNode node(root);
    if (!node) return fail(kind);
    std::optional<PropertyList> value = valueOf(node.get(), 0);
    if (!value) return fail(kind);
    return value;
}

} // namespace

std::optional<NSData> NSPropertyListSerialization::dataWithPropertyList(const PropertyList& plist,
                                                                        NSPropertyListFormat format,
                                                                        NSPropertyListWriteOptions, NSErrorPtr* outError) {
    const auto fail = [&](NSErrorPtr error) -> std::optional<NSData> {
        if (outError) *outError = std::move(error);
        return std::nullopt;
    };
    // The old text format can only be read, and any other format value is refused as well.
    if (format != NSPropertyListBinaryFormat_v1_0 && format != NSPropertyListXMLFormat_v1_0)
        return fail(writeError("format " + std::to_string(format) + " can be read but not written"));
    NodeWriter writer;
    const PlistNode root = writer.node(plist, 0);
    // fault() holds the first refusal reason NodeWriter met.
    if (!root) return fail(writeError(writer.fault()));
    char* bytes = nullptr;
    uint32_t length = 0;
    if (format == NSPropertyListBinaryFormat_v1_0)
        plist_to_bin(root.get(), &bytes, &length);
    else
        plist_to_xml(root.get(), &bytes, &length);
    if (!bytes) return fail(writeError("libplist produced nothing"));
    // The bytes are copied into NSData before being freed with the function that matches the
    // serialiser that allocated them.
    NSData data(reinterpret_cast<uint8_t*>(bytes), reinterpret_cast<uint8_t*>(bytes) + length);
    if (format == NSPropertyListBinaryFormat_v1_0)
        plist_to_bin_free(bytes);
    else
        plist_to_xml_free(bytes);
    return data;
}

std::optional<PropertyList> NSPropertyListSerialization::propertyListWithData(std::span<const uint8_t> data,
                                                                              NSPropertyListReadOptions,
                                                                              NSPropertyListFormat* format,
                                                                              NSErrorPtr* outError) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    const NSPropertyListFormat detected = formatOf(text);
    std::optional<PropertyList> value;
    // Old-style text goes to this module's own reader with the same depth limit; the fault it
    // returns already names the line.
    if (detected == NSPropertyListOpenStepFormat) {
        std::string fault;
        value = readOldStylePropertyList(text, kMaximumDepth, &fault);
        if (!value && outError) *outError = readError(fault);
    } else {
        value = readWithLibplist(text, detected, outError);
    }
    // format is written only when reading succeeds.
    if (value && format) *format = detected;
    return value;
}
