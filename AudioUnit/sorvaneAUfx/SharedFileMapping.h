// One existing file mapped whole, shared, for reading and writing; unmapped
// when the object goes. Move-only. The descriptor is closed as soon as the
// mapping exists (the mapping keeps the file).
#pragma once

#include <cstddef>
#include <string>

class SharedFileMapping {
public:
    SharedFileMapping() = default;
    ~SharedFileMapping();
    SharedFileMapping(SharedFileMapping&& other) noexcept;
    SharedFileMapping& operator=(SharedFileMapping&& other) noexcept;
    SharedFileMapping(const SharedFileMapping&) = delete;
    SharedFileMapping& operator=(const SharedFileMapping&) = delete;

    // Opens and maps the file, logging each step and the cause of a failure
    // in the effect's words ("[SORVANE] Opening ...", "[SORVANE] Failed to
    // ..."); an empty mapping on failure.
    static SharedFileMapping map(const std::string& path);

    float* floats() const { return static_cast<float*>(address_); }
    size_t bytes() const { return bytes_; }
    // The file's length in whole floats.
    size_t floatCount() const { return bytes_ / sizeof(float); }
    explicit operator bool() const { return address_ != nullptr; }
    // Unmaps now; the mapping is empty afterwards.
    void reset();

private:
    SharedFileMapping(void* address, size_t bytes) : address_(address), bytes_(bytes) {}

    void* address_ = nullptr;
    size_t bytes_ = 0;
};
