/*
 * Maps a stream's control, outgoing and incoming files in that order and publishes each address
 * atomically for the render thread. Each mapped file overwrites ringLength_ with its own float
 * count. After a full map() it therefore holds the _in length, or the smaller of _out and _in when
 * they differ. A failed step stops the chain and leaves the earlier files mapped and published.
 * unmap() withdraws each address by exchanging it to null before unmapping it, rings first and
 * control last; the destructor calls it.
 */
#include "SharedExchangeFiles.h"

#include <Platform/Foundation.h>

#include <algorithm>

namespace {

// This is 12 bytes with 4-byte floats, and a control file must hold at least that much.
constexpr size_t kControlBytes = SharedExchangeFiles::kControlWordCount * sizeof(float);

// Joins one more component to a path, as the platform's path APIs do: the
// component never replaces the directory, even when it starts with "/".
std::string appendingPathComponent(const std::string& directory, const std::string& component) {
    if (directory.empty()) return component;
    if (directory.back() == '/') return directory + component;
    return directory + "/" + component;
}

} // namespace

SharedExchangeFiles::~SharedExchangeFiles() { unmap(); }

void SharedExchangeFiles::map(const std::string& location, const std::string& stream) {
    // Addresses the render thread may hold are never taken back while it runs.
    if (control_.load(std::memory_order_acquire)) {
        // Once control_ is non-null, every later call ends here, including when the rings were not
        // mapped.
        NSLog("[SORVANE] Shared memory already mapped; %s is not", stream.c_str());
        return;
    }
    if (!mapControl(appendingPathComponent(location, stream + "_ctl"))) return;
    if (!mapFromApplication(appendingPathComponent(location, stream + "_out"))) return;
    mapToApplication(appendingPathComponent(location, stream + "_in"));
}

SharedFileMapping SharedExchangeFiles::mapFile(const std::string& path) {
    SharedFileMapping mapping = SharedFileMapping::map(path);
    if (!mapping) return mapping;
    const uint64_t floats = mapping.floatCount();
    // A relaxed store is enough here. The release store of the address that follows makes this
    // value visible to a reader that acquires that address.
    ringLength_.store(floats, std::memory_order_relaxed);
    NSLog("[SORVANE] bufferSize = %lu", static_cast<unsigned long>(floats));
    return mapping;
}

bool SharedExchangeFiles::mapControl(const std::string& path) {
    SharedFileMapping mapping = mapFile(path);
    if (!mapping) return false;
    // Word 2 is read and word 0 written every cycle: a shorter file cannot be used.
    if (mapping.bytes() < kControlBytes) {
        NSLog("[SORVANE] Control memory too short: %lu bytes, %lu needed", static_cast<unsigned long>(mapping.bytes()),
              static_cast<unsigned long>(kControlBytes));
        return false;
    }
    controlMapping_ = std::move(mapping);
    // The address is published only after the size check and after the mapping was moved into its
    // member, so a reader never sees a short or unowned file.
    control_.store(controlMapping_.floats(), std::memory_order_release);
    NSLog("[SORVANE] Mapped control memory buffer");
    return true;
}

bool SharedExchangeFiles::mapFromApplication(const std::string& path) {
    SharedFileMapping mapping = mapFile(path);
    if (!mapping) return false;
    fromApplicationMapping_ = std::move(mapping);
    fromApplication_.store(fromApplicationMapping_.floats(), std::memory_order_release);
    NSLog("[SORVANE] Mapped shared memory buffer for input");
    return true;
}

bool SharedExchangeFiles::mapToApplication(const std::string& path) {
    SharedFileMapping mapping = mapFile(path);
    if (!mapping) return false;
    // Both rings are indexed alike: only a length that both files hold keeps
    // every index inside both mappings.
    const uint64_t fromLength = fromApplicationMapping_.floatCount();
    const uint64_t toLength = mapping.floatCount();
    if (fromLength != toLength) {
        // Example: _out holds 4096 floats and _in holds 4000, so the ring length becomes 4000.
        const uint64_t common = std::min(fromLength, toLength);
        ringLength_.store(common, std::memory_order_relaxed);
        NSLog("[SORVANE] Ring files differ in length (_out %lu, _in %lu samples); using %lu",
              static_cast<unsigned long>(fromLength), static_cast<unsigned long>(toLength),
              static_cast<unsigned long>(common));
    }
    toApplicationMapping_ = std::move(mapping);
    toApplication_.store(toApplicationMapping_.floats(), std::memory_order_release);
    NSLog("[SORVANE] Mapped shared memory buffer for output");
    return true;
}

void SharedExchangeFiles::unmapOne(std::atomic<float*>& address, SharedFileMapping& mapping, const char* line) {
    // Exchanging to null takes the address away before munmap runs. A null here means the file was
    // never mapped or is already unmapped, so nothing is unmapped or logged twice.
    if (!address.exchange(nullptr, std::memory_order_acq_rel)) return;
    mapping.reset();
    NSLog("%s", line);
}

void SharedExchangeFiles::unmap() {
    unmapOne(fromApplication_, fromApplicationMapping_, "[SORVANE] Unmapped shared memory in");
    unmapOne(toApplication_, toApplicationMapping_, "[SORVANE] Unmapped shared memory out");
    unmapOne(control_, controlMapping_, "[SORVANE] Unmapped control memory");
}
