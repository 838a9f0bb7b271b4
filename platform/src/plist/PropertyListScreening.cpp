#include "PropertyListScreening.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace {

constexpr size_t kHeaderSize = 8, kTrailerSize = 32;
constexpr uint64_t kValueWeight = 64;    // what one value costs beyond its bytes
constexpr uint64_t kReferenceWeight = 8; // every reference examined, even a broken one

uint64_t readBigEndian(const uint8_t* bytes, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value = value << 8 | bytes[i];
    return value;
}

// An object of a binary property list: its kind (high nibble of its marker),
// its count (low nibble, or the integer object after the marker) and where
// its contents start, with the bytes left before the trailer.
struct Body {
    uint8_t kind = 0xFF; // 0xFF: unreadable
    uint64_t count = 0;
    const uint8_t* first = nullptr;
    uint64_t room = 0;

    bool isContainer() const { return kind == 0xA || kind == 0xB || kind == 0xC || kind == 0xD; }
    uint64_t referenceCount() const { return kind == 0xD ? count * 2 : count; }
    // Bytes of text or data that libplist copies for it.
    uint64_t payload() const {
        if (kind == 0x4 || kind == 0x5) return std::min(count, room);
        if (kind == 0x6) return std::min(count, room / 2) * 2;
        return 0;
    }
    bool holdsNulUnit() const {
        if (kind != 0x6) return false;
        for (uint64_t i = 0; i < payload(); i += 2)
            if (first[i] == 0 && first[i + 1] == 0) return true;
        return false;
    }
};

// The layout a binary property list declares in its trailer, checked to lie
// inside the data.
class BinaryLayout {
public:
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

    Body bodyOf(uint64_t object) const {
        const uint64_t offset = readBigEndian(table_ + object * offsetSize_, offsetSize_);
        const uint64_t end = data_.size() - kTrailerSize;
        if (offset >= end) return {};
        const uint8_t marker = data_[offset];
        uint64_t count = marker & 0x0F;
        uint64_t position = offset + 1;
        if (count == 0x0F) { // the count follows as an integer object
            if (position >= end || (data_[position] >> 4) != 0x1) return {};
            const size_t size = size_t(1) << (data_[position] & 0x0F);
            if (size > 8 || end - position - 1 < size) return {};
            count = readBigEndian(&data_[position + 1], size);
            position += 1 + size;
        }
        return {uint8_t(marker >> 4), count, data_.data() + position, end - position};
    }

    // The index-th reference of a container, or count() when it lies outside the data.
    uint64_t reference(const Body& body, uint64_t index) const {
        if (index >= body.room / refSize_) return count_;
        return readBigEndian(body.first + index * refSize_, refSize_);
    }

private:
    std::span<const uint8_t> data_;
    const uint8_t* table_ = nullptr;
    size_t offsetSize_ = 0, refSize_ = 0;
    uint64_t count_ = 0, top_ = 0;
    bool valid_ = false;
};

std::string tooDeep(size_t maximumDepth) {
    return "containers nested deeper than " + std::to_string(maximumDepth) + " levels";
}

std::string tooLarge(uint64_t maximum) {
    return "values expanding to more than " + std::to_string(maximum >> 20) + " MiB";
}

const char* const kNulString = "a string holds a NUL character";

// Walks the objects as libplist will, depth first without recursion, adding
// up what the expansion costs. A container reached again is not walked
// again: its height (container levels from it down) and its cost are kept.
class BinaryWalk {
public:
    BinaryWalk(const BinaryLayout& layout, const PropertyListLimits& limits)
        : layout_(layout), limits_(limits), state_(layout.count(), kUnvisited), height_(layout.count()),
          cost_(layout.count()) {}

    std::string fault() {
        const Body top = layout_.bodyOf(layout_.top());
        if (!top.isContainer()) return spend(kValueWeight + top.payload()) ? nulIn(top) : tooLarge(limits_.maximumExpandedSize);
        enter(layout_.top(), top);
        while (!path_.empty()) {
            Frame& frame = path_.back();
            if (frame.next == frame.body.referenceCount()) {
                leave();
                continue;
            }
            if (!spend(kReferenceWeight)) return tooLarge(limits_.maximumExpandedSize);
            const uint64_t child = layout_.reference(frame.body, frame.next++);
            if (child >= layout_.count()) continue;
            const Body body = layout_.bodyOf(child);
            if (!body.isContainer()) {
                const uint64_t cost = kValueWeight + body.payload();
                if (!spend(cost)) return tooLarge(limits_.maximumExpandedSize);
                frame.cost += cost;
                if (const std::string fault = nulIn(body); !fault.empty()) return fault;
            } else if (state_[child] == kOnPath) {
                return "a container holds itself";
            } else if (state_[child] == kDone) {
                if (path_.size() + height_[child] > limits_.maximumDepth) return tooDeep(limits_.maximumDepth);
                if (!spend(cost_[child])) return tooLarge(limits_.maximumExpandedSize);
                frame.height = std::max(frame.height, height_[child] + 1);
                frame.cost += cost_[child];
            } else {
                if (path_.size() + 1 > limits_.maximumDepth) return tooDeep(limits_.maximumDepth);
                if (!spend(kValueWeight)) return tooLarge(limits_.maximumExpandedSize);
                enter(child, body);
            }
        }
        return {};
    }

private:
    enum State : uint8_t { kUnvisited, kOnPath, kDone };
    struct Frame {
        uint64_t object;
        Body body;
        uint64_t next = 0;
        uint32_t height = 1;
        uint64_t cost = kValueWeight;
    };

    void enter(uint64_t object, const Body& body) {
        state_[object] = kOnPath;
        path_.push_back({object, body});
    }

    void leave() {
        const Frame done = path_.back();
        path_.pop_back();
        state_[done.object] = kDone;
        height_[done.object] = done.height;
        cost_[done.object] = done.cost;
        if (path_.empty()) return;
        path_.back().height = std::max(path_.back().height, done.height + 1);
        path_.back().cost += done.cost;
    }

    // The whole expansion costs at least everything spent so far.
    bool spend(uint64_t cost) {
        spent_ = cost > limits_.maximumExpandedSize - std::min(spent_, limits_.maximumExpandedSize)
                     ? limits_.maximumExpandedSize + 1
                     : spent_ + cost;
        return spent_ <= limits_.maximumExpandedSize;
    }

    static std::string nulIn(const Body& body) { return body.holdsNulUnit() ? kNulString : std::string(); }

    const BinaryLayout& layout_;
    const PropertyListLimits& limits_;
    std::vector<State> state_;
    std::vector<uint32_t> height_;
    std::vector<uint64_t> cost_;
    std::vector<Frame> path_;
    uint64_t spent_ = 0;
};

bool startsWith(std::string_view text, size_t at, std::string_view prefix) {
    return text.substr(at, prefix.size()) == prefix;
}

bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of an <integer> as the reader takes it: white space around it,
// one sign, then digits in the base their start gives (0x hexadecimal, 0
// octal, else decimal); it has 64 bits of magnitude and a sign, so a value
// outside -2^63 to 2^64 - 1 would come out as another one. The fault naming
// it, or nothing (also for text that is no number at all).
std::string integerOutOfRange(std::string_view text) {
    while (!text.empty() && isXMLSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isXMLSpace(text.back())) text.remove_suffix(1);
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    } else if (digits.size() > 1 && digits[0] == '0') {
        base = 8;
    }
    unsigned long long magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    (void)end;
    const bool outOfRange = error == std::errc::result_out_of_range ||
                            (error == std::errc() && negative && magnitude > (1ULL << 63));
    if (!outOfRange) return {};
    constexpr size_t kShown = 64;
    const std::string shown = text.size() > kShown ? std::string(text.substr(0, kShown)) + "..." : std::string(text);
    return "the integer " + shown + " is out of range (-9223372036854775808 to 18446744073709551615)";
}

} // namespace

std::string screenBinaryPropertyList(std::span<const uint8_t> data, const PropertyListLimits& limits) {
    const BinaryLayout layout(data);
    if (!layout.valid()) return {};
    return BinaryWalk(layout, limits).fault();
}

std::string screenXMLPropertyList(std::string_view text, const PropertyListLimits& limits) {
    if (text.find('\0') != std::string_view::npos) return "the XML holds a NUL character";
    size_t depth = 0;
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
            if (end == std::string_view::npos) return {};
            at = end;
            continue;
        }
        const bool closing = startsWith(text, at, "</");
        const size_t nameStart = at + (closing ? 2 : 1);
        if (!closing && startsWith(text, nameStart, "integer>")) {
            const size_t contentStart = nameStart + std::string_view("integer>").size();
            const size_t contentEnd = text.find('<', contentStart);
            if (contentEnd == std::string_view::npos) return {};
            if (std::string fault = integerOutOfRange(text.substr(contentStart, contentEnd - contentStart));
                !fault.empty())
                return fault;
            at = contentEnd - 1;
            continue;
        }
        if (!startsWith(text, nameStart, "array") && !startsWith(text, nameStart, "dict")) continue;
        const size_t end = text.find('>', nameStart);
        if (end == std::string_view::npos) return {};
        if (closing) {
            if (depth > 0) --depth;
        } else if (text[end - 1] != '/' && ++depth > limits.maximumDepth) {
            return tooDeep(limits.maximumDepth);
        }
        at = end;
    }
    return {};
}
