/*
 * Measures how deeply containers nest in binary and XML property lists without building them and
 * without recursion. The binary check reads the trailer's object table and walks containers depth
 * first, remembering each object's height; the XML check counts array and dict tags in one scan.
 * Both answer true when the data cannot be read far enough to judge, so only nesting they can see
 * refuses the input.
 */
#include "PropertyListNesting.h"

#include <algorithm>
#include <vector>

namespace {

// A binary list opens with an 8-byte magic and ends with a 32-byte trailer.
constexpr size_t kHeaderSize = 8, kTrailerSize = 32;

uint64_t readBigEndian(const uint8_t* bytes, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value = value << 8 | bytes[i];
    return value;
}

// The layout a binary property list declares in its trailer, checked to lie
// inside the data.
class BinaryLayout {
public:
    // Trailer bytes 6 and 7 give offset and reference widths, 8-15 the object count, 16-23 the top
    // object, 24-31 the table's position. The count check divides so it cannot overflow: 100
    // bytes, table at 50, 2-byte offsets leave 18 bytes, so at most 9 objects.
    explicit BinaryLayout(std::span<const uint8_t> data) : data_(data) {
        if (data.size() < kHeaderSize + kTrailerSize) return;
        const uint8_t* trailer = data.data() + data.size() - kTrailerSize;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        count_ = readBigEndian(trailer + 8, 8);
        top_ = readBigEndian(trailer + 16, 8);
        const uint64_t table = readBigEndian(trailer + 24, 8);
        const uint64_t tableRoom = data.size() - kTrailerSize;
        valid_ = offsetSize_ >= 1 && offsetSize_ <= 8 && refSize_ >= 1 && refSize_ <= 8 && count_ > 0 &&
                 top_ < count_ && table <= tableRoom && count_ <= (tableRoom - table) / offsetSize_;
        table_ = data.data() + table;
    }

    bool valid() const { return valid_; }
    uint64_t count() const { return count_; }
    uint64_t top() const { return top_; }

    // The references an object holds (none for scalars and for objects whose
    // bytes do not fit the data).
    struct References {
        const uint8_t* first = nullptr;
        uint64_t count = 0;
    };
    // High nibble 0xA to 0xD marks a container; the low nibble is its count, 0xF meaning an
    // integer object of 2^n bytes follows. A dictionary lists key then value references, so marker
    // 0xD3 gives six; testing count against end first keeps count * 2 from overflowing.
    References referencesOf(uint64_t object) const {
        const uint64_t offset = readBigEndian(table_ + object * offsetSize_, offsetSize_);
        const uint64_t end = data_.size() - kTrailerSize;
        if (offset >= end) return {};
        const uint8_t marker = data_[offset];
        const uint8_t kind = marker >> 4;
        if (kind != 0xA && kind != 0xB && kind != 0xC && kind != 0xD) return {};
        uint64_t count = marker & 0x0F;
        uint64_t position = offset + 1;
        if (count == 0x0F) { // the count follows as an integer object
            if (position >= end || (data_[position] >> 4) != 0x1) return {};
            const size_t size = size_t(1) << (data_[position] & 0x0F);
            if (size > 8 || end - position - 1 < size) return {};
            count = readBigEndian(&data_[position + 1], size);
            position += 1 + size;
        }
        const uint64_t references = kind == 0xD ? count * 2 : count;
        if (count > end || references > (end - position) / refSize_) return {};
        return {&data_[position], references};
    }

    uint64_t reference(const References& references, uint64_t index) const {
        return readBigEndian(references.first + index * refSize_, refSize_);
    }

    bool isContainer(uint64_t object) const {
        const uint64_t offset = readBigEndian(table_ + object * offsetSize_, offsetSize_);
        if (offset >= data_.size() - kTrailerSize) return false;
        const uint8_t kind = data_[offset] >> 4;
        return kind == 0xA || kind == 0xB || kind == 0xC || kind == 0xD;
    }

private:
    std::span<const uint8_t> data_;
    const uint8_t* table_ = nullptr;
    size_t offsetSize_ = 0, refSize_ = 0;
    uint64_t count_ = 0, top_ = 0;
    bool valid_ = false;
};

bool startsWith(std::string_view text, size_t at, std::string_view prefix) {
    return text.substr(at, prefix.size()) == prefix;
}

} // namespace

// Depth-first over the containers, without recursion. An object shared by
// several containers is walked once: its height (container levels from it
// down) is kept and checked against the depth of every later path to it.
bool binaryPropertyListNestsWithin(std::span<const uint8_t> data, size_t maximumDepth) {
    const BinaryLayout layout(data);
    if (!layout.valid() || !layout.isContainer(layout.top())) return true;
    // kOnPath marks objects on the current path: meeting one again is a cycle and is refused. A
    // finished object keeps its height, so a shared one is checked at each path reaching it: three
    // frames plus a stored height of 2 make depth 5.
    constexpr uint32_t kUnvisited = UINT32_MAX, kOnPath = UINT32_MAX - 1;
    std::vector<uint32_t> height(layout.count(), kUnvisited);
    struct Frame {
        uint64_t object;
        BinaryLayout::References references;
        uint64_t next = 0;
        uint32_t height = 1;
    };
    std::vector<Frame> path;
    path.push_back({layout.top(), layout.referencesOf(layout.top())});
    height[layout.top()] = kOnPath;
    while (!path.empty()) {
        Frame& frame = path.back();
        if (frame.next == frame.references.count) {
            const uint32_t done = frame.height;
            height[frame.object] = done;
            path.pop_back();
            // The parent is one level above its tallest child.
            if (!path.empty()) path.back().height = std::max(path.back().height, done + 1);
            continue;
        }
        const uint64_t child = layout.reference(frame.references, frame.next++);
        // References past the object count and to scalars are skipped.
        if (child >= layout.count() || !layout.isContainer(child)) continue;
        if (height[child] == kOnPath) return false;
        if (height[child] != kUnvisited) {
            if (path.size() + height[child] > maximumDepth) return false;
            frame.height = std::max(frame.height, height[child] + 1);
            continue;
        }
        if (path.size() + 1 > maximumDepth) return false;
        height[child] = kOnPath;
        path.push_back({child, layout.referencesOf(child)});
    }
    return true;
}

bool xmlPropertyListNestsWithin(std::string_view text, size_t maximumDepth) {
    size_t depth = 0;
    // Comments, CDATA, processing instructions and declarations are skipped to their end so tags
    // inside them do not count; the longer openings are tested before plain "<!", which would stop
    // at the first '>'. An unterminated one ends the scan.
    for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        std::string_view skipTo;
        if (startsWith(text, at, "<!--"))
            skipTo = "-->";
        else if (startsWith(text, at, "<![CDATA["))
            skipTo = "]]>";
        else if (startsWith(text, at, "<?"))
            skipTo = "?>";
        else if (startsWith(text, at, "<!"))
            skipTo = ">";
        if (!skipTo.empty()) {
            const size_t end = text.find(skipTo, at);
            if (end == std::string_view::npos) return true;
            at = end;
            continue;
        }
        const bool closing = startsWith(text, at, "</");
        const size_t nameStart = at + (closing ? 2 : 1);
        // A self-closing tag such as <array/> adds no level, and a stray closing tag never takes
        // the depth below zero: <dict><array><array/></array></dict> reaches depth 2.
        const bool container = startsWith(text, nameStart, "array") || startsWith(text, nameStart, "dict");
        if (!container) continue;
        const size_t end = text.find('>', nameStart);
        if (end == std::string_view::npos) return true;
        if (closing) {
            if (depth > 0) --depth;
        } else if (text[end - 1] != '/' && ++depth > maximumDepth) {
            return false;
        }
        at = end;
    }
    return true;
}
