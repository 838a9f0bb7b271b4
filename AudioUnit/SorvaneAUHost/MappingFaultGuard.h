// A recovery point for writes into a shared file mapping. Another process may
// cut the file shorter than the mapping, and a file with holes may find its
// file system full when a page is first written: the write then raises a bus
// error, which would end the whole host. Inside a guarded write, a bus error
// that hits the guarded range returns control to the recovery point on the
// same thread, so that only the request fails; any other bus error keeps its
// usual outcome.
//
//     MappingFaultGuard guard(ring, bytes);
//     if (sigsetjmp(guard.recoveryPoint(), 0) != 0) return theWriteFailed;
//     ... write into [ring, ring + bytes) ...
//
// sigsetjmp must be called in the function that owns the guard and writes,
// and nothing that needs destroying may be created between the two.
#pragma once

#include <csetjmp>
#include <cstddef>

class MappingFaultGuard {
public:
    MappingFaultGuard(const void* begin, size_t bytes);
    ~MappingFaultGuard();
    MappingFaultGuard(const MappingFaultGuard&) = delete;
    MappingFaultGuard& operator=(const MappingFaultGuard&) = delete;

    sigjmp_buf& recoveryPoint() { return recoveryPoint_; }

private:
    friend struct MappingFaultHandler;
    sigjmp_buf recoveryPoint_;
    const char* begin_;
    const char* end_;
    MappingFaultGuard* enclosing_;
};
