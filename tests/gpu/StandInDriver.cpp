// A CPU-backed stand-in for the CUDA driver (soname libcuda.so.1).
//
// It implements the driver calls that cudabridge makes, on host memory, so that
// the bridge can be exercised from a real Java VM on a machine without a GPU.
// Besides behaving like a driver it records every call by entry-point name,
// records launches with the bytes of every kernel parameter, can make any named
// call fail with a chosen result, and can hold events "not ready".
//
// Device memory lives at addresses the host cannot dereference; managed memory
// is ordinary host memory whose address is the device pointer.

#include "StandInDriver.h"

#include <cuda.h>

#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Gives each entry point C linkage and default visibility, so a loader resolving driver symbols by
// name finds them even when the build hides symbols by default.
#define DRIVER_API extern "C" __attribute__((visibility("default")))

// Each device has one primary context, kept in the Driver's array. retains counts retains minus
// releases, and the context is usable only while retains is above zero.
struct CUctx_st {
    int device = 0;
    int retains = 0;
};

// A kernel found in a loaded image. cuModuleGetFunction matches it by name, and cuLaunchKernel
// copies that many bytes for each parameter.
struct CUfunc_st {
    std::string name;
    std::vector<size_t> parameterSizes;
};

// Owns its functions; the Driver's functions set holds the same pointers for checking handles.
struct CUmod_st {
    std::vector<std::unique_ptr<CUfunc_st>> functions;
};

struct CUstream_st {
    unsigned int flags = 0;
};

// An event is Fresh until recorded. cuEventRecord makes it Complete, or Pending while events are
// held. A Pending event completes when its stream, the context or the event itself is
// synchronised.
struct CUevent_st {
    enum class State { Fresh, Pending, Complete };
    unsigned int flags = 0;
    State state = State::Fresh;
    // The stream the event was last recorded on; nullptr stands for the default stream.
    CUstream stream = nullptr;
};

namespace {

// Returned unchanged by cuDriverGetVersion.
constexpr int kDriverVersion = 13000;
constexpr unsigned char kUninitialisedByte = 0xA5;  // fresh device memory is never zero by luck
// Plain allocations are handed out upward from this base, and hostBytes maps them back to their
// storage.
constexpr CUdeviceptr kDeviceAddressBase = 0x0000900000000000ULL;  // outside the host's address space

struct DeviceModel {
    const char* name;
    size_t totalMemory;
    int multiprocessors;
};

// Devices 0 and 1. A device ordinal indexes this table for its name, total memory and
// multiprocessor count.
constexpr DeviceModel kDevices[] = {
    {"Quenmoor Stand-in GPU 0", size_t{8} << 30, 46},
    {"Quenmoor Stand-in GPU 1", size_t{4} << 30, 20},
};
// Derived from the table, so each added model adds a device and a primary context.
constexpr int kDeviceCount = static_cast<int>(sizeof kDevices / sizeof kDevices[0]);

struct ErrorText {
    CUresult result;
    const char* name;
    const char* description;
};

// Only these results have a name and description; cuGetErrorName and cuGetErrorString refuse any
// other code.
constexpr ErrorText kErrorTexts[] = {
    {CUDA_SUCCESS, "CUDA_SUCCESS", "no error"},
    {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {CUDA_ERROR_NOT_INITIALIZED, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {CUDA_ERROR_NO_DEVICE, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {CUDA_ERROR_INVALID_DEVICE, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {CUDA_ERROR_INVALID_IMAGE, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
    {CUDA_ERROR_INVALID_CONTEXT, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {CUDA_ERROR_INVALID_PTX, "CUDA_ERROR_INVALID_PTX", "a PTX JIT compilation failed"},
    {CUDA_ERROR_INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {CUDA_ERROR_NOT_FOUND, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {CUDA_ERROR_NOT_READY, "CUDA_ERROR_NOT_READY", "device not ready"},
    {CUDA_ERROR_LAUNCH_FAILED, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    {CUDA_ERROR_NOT_SUPPORTED, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {CUDA_ERROR_UNKNOWN, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

// Linear search; returns null for a result not in the table.
const ErrorText* errorText(CUresult result) {
    for (const ErrorText& text : kErrorTexts) {
        if (text.result == result) {
            return &text;
        }
    }
    return nullptr;
}

// The map entry owns the storage. For managed memory the storage address is also the map key, and
// moving the unique_ptr into the map keeps that address unchanged.
struct Allocation {
    std::unique_ptr<unsigned char[]> storage;
    size_t size = 0;
    // Stays -1 for cuMemAlloc memory, so standInFlagsOf returns the same -1 for it as for an
    // unknown handle.
    int64_t attachFlags = -1;  // managed memory only
};

// The most recent launch. standInLastLaunch returns its summary, and standInLastLaunchParameter
// returns a copy of each parameter's bytes.
struct Launch {
    StandInLaunch summary{};
    std::vector<std::vector<unsigned char>> parameters;
};

// All driver state sits behind one mutex, which every entry point and test control takes, so calls
// from several threads run one at a time. Only the current context is kept per thread.
struct Driver {
    std::mutex mutex;
    bool initialised = false;
    // Primary contexts live for the whole process; their addresses serve as the CUcontext handles.
    CUctx_st contexts[kDeviceCount];

    // Ordered by base address, so hostBytes can find the allocation holding any inner address with
    // upper_bound.
    std::map<CUdeviceptr, Allocation> allocations;
    CUdeviceptr nextDeviceAddress = kDeviceAddressBase;
    // Keyed by each object's own address, so one lookup both checks a handle and finds its owner;
    // erasing the entry frees the object.
    std::map<CUmod_st*, std::unique_ptr<CUmod_st>> modules;
    // Every function of every loaded module, used to validate CUfunction handles; cuModuleUnload
    // removes a module's functions.
    std::set<CUfunc_st*> functions;
    std::map<CUstream_st*, std::unique_ptr<CUstream_st>> streams;
    std::map<CUevent_st*, std::unique_ptr<CUevent_st>> events;

    bool recording = true;
    // The names are string literals passed through ENTER, so the stored pointers stay valid.
    std::vector<const char*> calls;
    // Failure rules set by standInFailCall; each rule lasts until standInReset.
    std::unordered_map<std::string, CUresult> failures;
    bool holdEvents = false;
    uint64_t launchCount = 0;
    std::optional<Launch> lastLaunch;
    // Stays -1 until an image is loaded. It then holds the PTX text length, or for a CUBIN the end
    // of its section header table.
    int64_t lastImageLength = -1;

    // Tags each context with its device. Retains start at zero, so no context can be made current
    // before a retain.
    Driver() {
        for (int device = 0; device < kDeviceCount; ++device) {
            contexts[device].device = device;
        }
    }

    // Every entry point starts here: the call is recorded, then an injected failure wins.
    CUresult enter(const char* name) {
        if (recording) {
            calls.push_back(name);
        }
        // Skips the lookup when no rule is set, since finding a const char* key first builds a
        // std::string.
        if (!failures.empty()) {
            auto rule = failures.find(name);
            if (rule != failures.end()) {
                return rule->second;
            }
        }
        return CUDA_SUCCESS;
    }
};

// A function-local static, built on first use by any entry point or test control.
Driver& driver() {
    static Driver instance;
    return instance;
}

// Per thread, like a driver's current context. It is not cleared when the context is released, so
// requireContext checks retains as well.
thread_local CUctx_st* currentContext = nullptr;

// Declares d, holds the driver lock for the rest of the calling function, and returns any injected
// failure before argument checks. A call that fails this way is still recorded.
#define ENTER(name)                                                   \
    Driver& d = driver();                                             \
    std::lock_guard<std::mutex> lock(d.mutex);                        \
    if (CUresult injected = d.enter(name); injected != CUDA_SUCCESS) { \
        return injected;                                              \
    }

// Used by cuDeviceGetCount only; other calls check a device or the current context instead.
CUresult requireInitialised(const Driver& d) {
    return d.initialised ? CUDA_SUCCESS : CUDA_ERROR_NOT_INITIALIZED;
}

// Initialisation is checked before the ordinal, so an out-of-range device before cuInit reports
// NOT_INITIALIZED.
CUresult requireDevice(const Driver& d, CUdevice device) {
    if (!d.initialised) {
        return CUDA_ERROR_NOT_INITIALIZED;
    }
    return device >= 0 && device < kDeviceCount ? CUDA_SUCCESS : CUDA_ERROR_INVALID_DEVICE;
}

// A context released down to zero retains fails here even while it is still current on this
// thread.
CUresult requireContext() {
    return currentContext != nullptr && currentContext->retains > 0 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_CONTEXT;
}

// The host bytes behind [pointer, pointer + bytes), or null when no allocation holds them all.
unsigned char* hostBytes(Driver& d, CUdeviceptr pointer, size_t bytes) {
    // upper_bound finds the first allocation that starts after pointer, so the entry before it is
    // the only one that can contain pointer. For example, pointer base + 0x10 in a 256-byte
    // allocation passes for 16 bytes but is refused for 250.
    auto after = d.allocations.upper_bound(pointer);
    if (after == d.allocations.begin()) {
        return nullptr;
    }
    auto& [base, allocation] = *std::prev(after);
    const CUdeviceptr offset = pointer - base;
    // Written as bytes > size - offset so nothing can overflow. An offset equal to the size is
    // allowed with zero bytes.
    if (offset > allocation.size || bytes > allocation.size - offset) {
        return nullptr;
    }
    return allocation.storage.get() + offset;
}

// Null is the default stream and always counts as known.
bool knownStream(const Driver& d, CUstream stream) {
    return stream == nullptr || d.streams.count(stream) != 0;
}

// ---- Module images -------------------------------------------------------------------------

size_t ptxTypeSize(std::string_view type) {
    // The byte size of each scalar PTX type; any other token, such as .ptr or .align, gives 0.
    static const std::pair<const char*, size_t> kSizes[] = {
        {".u8", 1},  {".s8", 1},  {".b8", 1},  {".u16", 2}, {".s16", 2}, {".b16", 2}, {".f16", 2},
        {".u32", 4}, {".s32", 4}, {".b32", 4}, {".f32", 4}, {".u64", 8}, {".s64", 8}, {".b64", 8},
        {".f64", 8},
    };
    for (const auto& [name, size] : kSizes) {
        if (type == name) {
            return size;
        }
    }
    return 0;
}

// One ".param" declaration of an entry, e.g. ".param .u64 .ptr .align 1 k_param_0" or
// ".param .align 8 .b8 k_param_2[24]".
size_t ptxParameterSize(std::string_view declaration) {
    // Multiplies the first type's size by any [count] on the name. For example, .align 8 .b8
    // k_param_2[24] gives 1 * 24 = 24, and .u64 .ptr .align 1 k_param_0 gives 8 * 1 = 8. Bare
    // numbers such as the 8 after .align have no size and no bracket, so they are skipped.
    size_t size = 0;
    size_t count = 1;
    size_t position = 0;
    while (position < declaration.size()) {
        const size_t start = declaration.find_first_not_of(" \t\r\n", position);
        if (start == std::string_view::npos) {
            break;
        }
        const size_t end = std::min(declaration.find_first_of(" \t\r\n", start), declaration.size());
        const std::string_view token = declaration.substr(start, end - start);
        // Only the first sized token counts, so a later type token never replaces it.
        if (size == 0 && ptxTypeSize(token) != 0) {
            size = ptxTypeSize(token);
        } else if (const size_t bracket = token.find('['); bracket != std::string_view::npos && token[0] != '.') {
            count = std::strtoull(std::string(token.substr(bracket + 1)).c_str(), nullptr, 10);
        }
        position = end;
    }
    // A declaration with no recognised type yields 0.
    return size * count;
}

bool isIdentifierCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Kernels of a PTX text: every ".entry name ( .param ..., ... )".
std::vector<std::unique_ptr<CUfunc_st>> ptxEntries(std::string_view text) {
    std::vector<std::unique_ptr<CUfunc_st>> entries;
    size_t position = 0;
    // Each .entry directive gives one kernel, and the scan resumes after its parameter list.
    while ((position = text.find(".entry", position)) != std::string_view::npos) {
        position += 6;
        size_t start = text.find_first_not_of(" \t\r\n", position);
        if (start == std::string_view::npos) {
            break;
        }
        size_t end = start;
        // The name runs up to the first non-identifier character, such as whitespace or the
        // opening parenthesis.
        while (end < text.size() && isIdentifierCharacter(text[end])) {
            ++end;
        }
        auto function = std::make_unique<CUfunc_st>();
        function->name = std::string(text.substr(start, end - start));
        const size_t open = text.find_first_not_of(" \t\r\n", end);
        if (open != std::string_view::npos && text[open] == '(') {
            const size_t close = text.find(')', open);
            // The list is split at commas, and pieces without .param are skipped, so the sizes
            // stay in parameter order.
            std::string_view list = text.substr(open + 1, close - open - 1);
            size_t from = 0;
            while (from < list.size()) {
                const size_t comma = std::min(list.find(',', from), list.size());
                const std::string_view declaration = list.substr(from, comma - from);
                if (declaration.find(".param") != std::string_view::npos) {
                    function->parameterSizes.push_back(
                        ptxParameterSize(declaration.substr(declaration.find(".param") + 6)));
                }
                from = comma + 1;
            }
            position = close;
        }
        // An .entry with no identifier after it adds no kernel.
        if (!function->name.empty()) {
            entries.push_back(std::move(function));
        }
    }
    return entries;
}

// Parameter sizes of a CUBIN kernel from the KPARAM_INFO records of its .nv.info section.
std::vector<size_t> cubinParameterSizes(const unsigned char* info, size_t length) {
    // Each record starts with a 4-byte header: format, attribute and a 16-bit payload size. Only
    // the sized-value format carries a payload; any other format is skipped as the header alone.
    constexpr unsigned char kSizedValueFormat = 0x04;
    constexpr unsigned char kParameterInfo = 0x17;
    std::map<uint16_t, size_t> byOrdinal;
    size_t position = 0;
    while (position + 4 <= length) {
        const unsigned char format = info[position];
        const unsigned char attribute = info[position + 1];
        uint16_t payloadSize = 0;
        std::memcpy(&payloadSize, info + position + 2, 2);
        if (format != kSizedValueFormat) {
            position += 4;
            continue;
        }
        const unsigned char* payload = info + position + 4;
        // A parameter record is read only when its 12-byte payload lies inside the section. The
        // ordinal is at payload offset 4, and the size is bits 18 to 31 of the word at offset 8.
        // For example, packed 0x00200000 gives (0x200000 >> 18) & 0x3fff = 8.
        if (attribute == kParameterInfo && payloadSize >= 12 && position + 4 + 12 <= length) {
            uint16_t ordinal = 0;
            uint32_t packed = 0;
            std::memcpy(&ordinal, payload + 4, 2);
            std::memcpy(&packed, payload + 8, 4);
            byOrdinal[ordinal] = (packed >> 18) & 0x3fff;
        }
        position += 4 + payloadSize;
    }
    std::vector<size_t> sizes;
    // The map orders sizes by ordinal whatever order the records come in, and a repeated ordinal
    // keeps its last size.
    for (const auto& entry : byOrdinal) {
        sizes.push_back(entry.second);
    }
    return sizes;
}

// Kernels of a CUBIN (64-bit ELF): its global function symbols.
std::vector<std::unique_ptr<CUfunc_st>> cubinEntries(const unsigned char* image, int64_t& length) {
    std::vector<std::unique_ptr<CUfunc_st>> entries;
    Elf64_Ehdr header;
    std::memcpy(&header, image, sizeof header);
    // An image that is not 64-bit ELF, or whose section header size or name index does not fit,
    // yields no kernels, which cuModuleLoadData turns into INVALID_IMAGE.
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
        header.e_shstrndx >= header.e_shnum) {
        return entries;
    }
    // The image comes with no length, so the length is taken as the end of the section header
    // table; it is set only when the header checks pass.
    length = static_cast<int64_t>(header.e_shoff + header.e_shnum * sizeof(Elf64_Shdr));
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), image + header.e_shoff, header.e_shnum * sizeof(Elf64_Shdr));
    const char* sectionNames = reinterpret_cast<const char*>(image + sections[header.e_shstrndx].sh_offset);
    for (const Elf64_Shdr& section : sections) {
        // Only symbol tables whose linked string table index is in range are read.
        if (section.sh_type != SHT_SYMTAB || section.sh_link >= sections.size()) {
            continue;
        }
        const char* names = reinterpret_cast<const char*>(image + sections[section.sh_link].sh_offset);
        const size_t count = section.sh_size / sizeof(Elf64_Sym);
        for (size_t i = 0; i < count; ++i) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, image + section.sh_offset + i * sizeof symbol, sizeof symbol);
            // Global functions are taken as kernels; local and non-function symbols are skipped.
            if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || ELF64_ST_BIND(symbol.st_info) != STB_GLOBAL) {
                continue;
            }
            auto function = std::make_unique<CUfunc_st>();
            function->name = names + symbol.st_name;
            // A kernel with no matching info section keeps an empty size list, so its launches
            // copy no parameters.
            const std::string infoName = ".nv.info." + function->name;
            for (const Elf64_Shdr& candidate : sections) {
                if (infoName == sectionNames + candidate.sh_name) {
                    function->parameterSizes = cubinParameterSizes(image + candidate.sh_offset, candidate.sh_size);
                }
            }
            entries.push_back(std::move(function));
        }
    }
    return entries;
}

// Completes Pending events on one stream, or on every stream when onlyStream is empty; Fresh and
// Complete events are left as they are.
void completePendingEvents(Driver& d, std::optional<CUstream> onlyStream) {
    for (auto& [handle, event] : d.events) {
        if (event->state == CUevent_st::State::Pending && (!onlyStream || event->stream == *onlyStream)) {
            event->state = CUevent_st::State::Complete;
        }
    }
}

}  // namespace

// ---- Errors, driver and devices -----------------------------------------------------------

DRIVER_API CUresult cuGetErrorName(CUresult error, const char** name) {
    ENTER("cuGetErrorName");
    // An unknown code and a null out pointer both give INVALID_VALUE; on success the returned text
    // is a static string.
    const ErrorText* text = errorText(error);
    if (text == nullptr || name == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    *name = text->name;
    return CUDA_SUCCESS;
}

DRIVER_API CUresult cuGetErrorString(CUresult error, const char** description) {
    ENTER("cuGetErrorString");
    const ErrorText* text = errorText(error);
    if (text == nullptr || description == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    *description = text->description;
    return CUDA_SUCCESS;
}

DRIVER_API CUresult cuInit(unsigned int flags) {
    ENTER("cuInit");
    // Only flags 0 is accepted; calling again just keeps the driver initialised.
    if (flags != 0) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    d.initialised = true;
    return CUDA_SUCCESS;
}

DRIVER_API CUresult cuDriverGetVersion(int* version) {
    // Needs no cuInit.
    ENTER("cuDriverGetVersion");
    if (version == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    *version = kDriverVersion;
    return CUDA_SUCCESS;
}

DRIVER_API CUresult cuDeviceGetCount(int* count) {
    ENTER("cuDeviceGetCount");
    if (CUresult r = requireInitialised(d); r != CUDA_SUCCESS) {
        return r;
    }
    *count = kDeviceCount;
    return CUDA_SUCCESS;
}

DRIVER_API CUresult cuDeviceGet(CUdevice* device, int ordinal) {
    ENTER("cuDeviceGet");
    if (CUresult r = requireDevice(d, ordinal); r != CUDA_SUCCESS) {
        return r;
    }
    *device = ordinal;
    return CUDA_SUCCESS;
}

DRIVER_API CUresult cuDeviceGetName(char* name, int length, CUdevice device) {
    ENTER("cuDeviceGetName");
    if (CUresult r = requireDevice(d, device); r != CUDA_SUCCESS) {
        return r;
    }
    if (name == nullptr || length <= 0) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    // snprintf truncates to length - 1 characters and always terminates; for example, length 8
    // yields the first 7 characters of the name.
    std::snprintf(name, static_cast<size_t>(length), "%s", kDevices[device].name);
    return CUDA_SUCCESS;
}

DRIVER_API CUresult cuDeviceGetAttribute(int* value, CUdevice_attribute attribute, CUdevice device) {
    ENTER("cuDeviceGetAttribute");
    if (CUresult r = requireDevice(d, device); r != CUDA_SUCCESS) {
        return r;
    }
    // Only the listed attributes are answered, and any other gives INVALID_VALUE. Both devices
    // report the same values except the multiprocessor count.
    switch (attribute) {
        case CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK:
        case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X:
        case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y:
            *value = 1024;
            return CUDA_SUCCESS;
        case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z:
            *value = 64;
            return CUDA_SUCCESS;
        case CU_DEVICE_ATTRIBUTE_WARP_SIZE:
            *value = 32;
            return CUDA_SUCCESS;
        case CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT:
            *value = kDevices[device].multiprocessors;
            return CUDA_SUCCESS;
        case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR:
            *value = 8;
            return CUDA_SUCCESS;
        case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR:
            *value = 6;
            return CUDA_SUCCESS;
        case CU_DEVICE_ATTRIBUTE_MANAGED_MEMORY:
        case CU_DEVICE_ATTRIBUTE_CONCURRENT_MANAGED_ACCESS:
            *value = 1;
            return CUDA_SUCCESS;
        default:
            return CUDA_ERROR_INVALID_VALUE;
    }
}

DRIVER_API CUresult cuDeviceTotalMem_v2(size_t* bytes, CUdevice device) {
    ENTER("cuDeviceTotalMem_v2");
    if (CUresult r = requireDevice(d, device); r != CUDA_SUCCESS) {
        return r;
    }
    *bytes = kDevices[device].totalMemory;
    return CUDA_SUCCESS;
}

// NVRTC loads whatever libcuda.so.1 the process finds and asks it for the driver's private
// export tables; it carries on without the driver when the answer is an error (and crashes
// when the entry point is missing altogether).
DRIVER_API CUresult cuGetExportTable(const void** table, const CUuuid* id) {
    ENTER("cuGetExportTable");
    (void)id;
    // Clears the out pointer, so a caller that reads it despite the error sees null.
    if (table != nullptr) {
        *table = nullptr;
    }
    return CUDA_ERROR_NOT_SUPPORTED;
}

// ---- Contexts -------------------------------------------------------------------------------

DRIVER_API CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice device) {
    ENTER("cuDevicePrimaryCtxRetain");
    if (CUresult r = requireDevice(d, device); r != CUDA_SUCCESS) {
        return r;
    }
    // Each retain adds one, and the same context address is returned every time for a device.
    ++d.contexts[device].retains;
    *context = &d.contexts[device];
    return CUDA_SUCCESS;
}

DRIVER_API CUresult cuDevicePrimaryCtxRelease_v2(CUdevice device) {
    ENTER("cuDevicePrimaryCtxRelease_v2");
    if (CUresult r = requireDevice(d, device); r != CUDA_SUCCESS) {
        return r;
    }
    // A release with no retain left is refused, so the count never goes below zero.
    if (d.contexts[device].retains == 0) {
        return CUDA_ERROR_INVALID_CONTEXT;
    }
    --d.contexts[device].retains;
    return CUDA_SUCCESS;
}

DRIVER_API CUresult cuCtxSetCurrent(CUcontext context) {
    ENTER("cuCtxSetCurrent");
    // Null unbinds this thread's context and always succeeds.
    if (context == nullptr) {
        currentContext = nullptr;
        return CUDA_SUCCESS;
    }
    // Only a primary context, and only while it is retained, can be made current.
    for (CUctx_st& known : d.contexts) {
        if (&known == context && known.retains > 0) {
            currentContext = context;
            return CUDA_SUCCESS;
        }
    }
    return CUDA_ERROR_INVALID_CONTEXT;
}

DRIVER_API CUresult cuCtxSynchronize() {
    ENTER("cuCtxSynchronize");
    if (CUresult r = requireContext(); r != CUDA_SUCCESS) {
        return r;
    }
    // Copies and launches finish inside their calls, so synchronising only has to complete held
    // events, on every stream.
    completePendingEvents(d, std::nullopt);
    return CUDA_SUCCESS;
}

// ---- Memory ---------------------------------------------------------------------------------

namespace {

// Shared by plain and managed allocation. It checks the current context, refuses a null out
// pointer and a zero size, and fills new memory with kUninitialisedByte.
CUresult allocate(Driver& d, CUdeviceptr* pointer, size_t bytes, bool managed, unsigned int attachFlags = 0) {
    if (CUresult r = requireContext(); r != CUDA_SUCCESS) {
        return r;
    }
    if (pointer == nullptr || bytes == 0) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    Allocation allocation;
    // A nothrow new turns a huge request into OUT_OF_MEMORY instead of letting an exception escape
    // a C entry point.
    allocation.storage.reset(new (std::nothrow) unsigned char[bytes]);
    if (!allocation.storage) {
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    allocation.size = bytes;
    if (managed) {
        allocation.attachFlags = attachFlags;
    }
    std::memset(allocation.storage.get(), kUninitialisedByte, bytes);
    CUdeviceptr address = 0;
    if (managed) {
        // Managed memory's device pointer is its host address, so hostBytes finds it through the
        // same lookup.
        address = reinterpret_cast<CUdeviceptr>(allocation.storage.get());
    } else {
        address = d.nextDeviceAddress;
        // Rounds the size up to a multiple of 256 and adds 256 more, so addresses stay
        // 256-aligned. For example, 256 bytes advances 512 and 257 advances 768, so an access just
        // past one allocation does not land in the next.
        d.nextDeviceAddress += (bytes + 511) / 256 * 256;  // aligned, with a gap after each
    }
    // nextDeviceAddress only grows, so a freed device address is never handed out again.
    d.allocations.emplace(address, std::move(allocation));
    *pointer = address;
    return CUDA_SUCCESS;
}

}  // namespace

DRIVER_API CUresult cuMemAlloc_v2(CUdeviceptr* pointer, size_t bytes) {
    ENTER("cuMemAlloc_v2");
    return allocate(d, pointer, bytes, false);
}

DRIVER_API CUresult cuMemAllocManaged(CUdeviceptr* pointer, size_t bytes, unsigned int flags) {
    ENTER("cuMemAllocManaged");
    // Only the global and host attach modes are accepted; the mode is kept for standInFlagsOf.
    if (flags != CU_MEM_ATTACH_GLOBAL && flags != CU_MEM_ATTACH_HOST) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    return allocate(d, pointer, bytes, true, flags);
}

DRIVER_API CUresult cuMemFree_v2(CUdeviceptr pointer) {
    ENTER("cuMemFree_v2");
    if (CUresult r = requireContext(); r != CUDA_SUCCESS) {
        return r;
    }
    // Only an allocation's base address frees it; an inner pointer or a second free gives
    // INVALID_VALUE.
    return d.allocations.erase(pointer) == 1 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

DRIVER_API CUresult cuMemsetD8_v2(CUdeviceptr pointer, unsigned char value, size_t count) {
    ENTER("cuMemsetD8_v2");
    if (CUresult r = requireContext(); r != CUDA_SUCCESS) {
        return r;
    }
    // The whole range must lie inside one allocation.
    unsigned char* bytes = hostBytes(d, pointer, count);
    if (bytes == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    std::memset(bytes, value, count);
    return CUDA_SUCCESS;
}

DRIVER_API CUresult cuMemcpyHtoD_v2(CUdeviceptr destination, const void* source, size_t bytes) {
    ENTER("cuMemcpyHtoD_v2");
    if (CUresult r = requireContext(); r != CUDA_SUCCESS) {
        return r;
    }
    // Even a zero-byte copy needs a destination inside, or at the end of, some allocation.
    unsigned char* target = hostBytes(d, destination, bytes);
    if (target == nullptr || source == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    std::memcpy(target, source, bytes);
    return CUDA_SUCCESS;
}

DRIVER_API CUresult cuMemcpyDtoH_v2(void* destination, CUdeviceptr source, size_t bytes) {
    ENTER("cuMemcpyDtoH_v2");
    if (CUresult r = requireContext(); r != CUDA_SUCCESS) {
        return r;
    }
    const unsigned char* origin = hostBytes(d, source, bytes);
    if (origin == nullptr || destination == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    std::memcpy(destination, origin, bytes);
    return CUDA_SUCCESS;
}

namespace {

CUresult copyOnDevice(Driver& d, CUdeviceptr destination, CUdeviceptr source, size_t bytes) {
    if (CUresult r = requireContext(); r != CUDA_SUCCESS) {
        return r;
    }
    unsigned char* target = hostBytes(d, destination, bytes);
    const unsigned char* origin = hostBytes(d, source, bytes);
    if (target == nullptr || origin == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    // memmove, because source and destination may overlap within one allocation.
    std::memmove(target, origin, bytes);
    return CUDA_SUCCESS;
}

}  // namespace

DRIVER_API CUresult cuMemcpyDtoD_v2(CUdeviceptr destination, CUdeviceptr source, size_t bytes) {
    ENTER("cuMemcpyDtoD_v2");
    return copyOnDevice(d, destination, source, bytes);
}

DRIVER_API CUresult cuMemcpyDtoDAsync_v2(CUdeviceptr destination, CUdeviceptr source, size_t bytes,
                                         CUstream stream) {
    ENTER("cuMemcpyDtoDAsync_v2");
    // The stream is checked before the context, and the copy runs at once, whatever the stream.
    if (!knownStream(d, stream)) {
        return CUDA_ERROR_INVALID_HANDLE;
    }
    return copyOnDevice(d, destination, source, bytes);
}

// ---- Modules and launches -------------------------------------------------------------------

DRIVER_API CUresult cuModuleLoadData(CUmodule* module, const void* image) {
    ENTER("cuModuleLoadData");
    if (CUresult r = requireContext(); r != CUDA_SUCCESS) {
        return r;
    }
    if (module == nullptr || image == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    const auto* bytes = static_cast<const unsigned char*>(image);
    auto loaded = std::make_unique<CUmod_st>();
    // An ELF header marks a CUBIN. Anything else is read as PTX text, whose length is found by its
    // NUL terminator.
    if (std::memcmp(bytes, ELFMAG, SELFMAG) == 0) {
        // cubinEntries sets lastImageLength only when the ELF header passes its checks.
        loaded->functions = cubinEntries(bytes, d.lastImageLength);
    } else {
        const std::string_view text(static_cast<const char*>(image));
        d.lastImageLength = static_cast<int64_t>(text.size());
        loaded->functions = ptxEntries(text);
    }
    // An image with no kernels is refused, and the unique_ptr frees the module.
    if (loaded->functions.empty()) {
        return CUDA_ERROR_INVALID_IMAGE;
    }
    for (const auto& function : loaded->functions) {
        d.functions.insert(function.get());
    }
    *module = loaded.get();
    d.modules.emplace(loaded.get(), std::move(loaded));
    return CUDA_SUCCESS;
}

DRIVER_API CUresult cuModuleUnload(CUmodule module) {
    ENTER("cuModuleUnload");
    if (CUresult r = requireContext(); r != CUDA_SUCCESS) {
        return r;
    }
    auto found = d.modules.find(module);
    if (found == d.modules.end()) {
        return CUDA_ERROR_INVALID_HANDLE;
    }
    // Functions leave the handle set along with their module, so using one of their handles later
    // gives INVALID_HANDLE.
    for (const auto& function : found->second->functions) {
        d.functions.erase(function.get());
    }
    d.modules.erase(found);
    return CUDA_SUCCESS;
}

DRIVER_API CUresult cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name) {
    ENTER("cuModuleGetFunction");
    if (CUresult r = requireContext(); r != CUDA_SUCCESS) {
        return r;
    }
    auto found = d.modules.find(module);
    if (found == d.modules.end()) {
        return CUDA_ERROR_INVALID_HANDLE;
    }
    if (function == nullptr || name == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    // Matches the name exactly, and the first match wins.
    for (const auto& candidate : found->second->functions) {
        if (candidate->name == name) {
            *function = candidate.get();
            return CUDA_SUCCESS;
        }
    }
    return CUDA_ERROR_NOT_FOUND;
}

DRIVER_API CUresult cuFuncGetAttribute(int* value, CUfunction_attribute attribute, CUfunction function) {
    ENTER("cuFuncGetAttribute");
    if (CUresult r = requireContext(); r != CUDA_SUCCESS) {
        return r;
    }
    if (d.functions.count(function) == 0) {
        return CUDA_ERROR_INVALID_HANDLE;
    }
    // An attribute outside the enum's range is refused before the switch; a known attribute that
    // is not listed reports 0.
    if (value == nullptr || attribute < 0 || attribute >= CU_FUNC_ATTRIBUTE_MAX) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    switch (attribute) {
        case CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK:
            *value = 1024;
            break;
        case CU_FUNC_ATTRIBUTE_NUM_REGS:
            *value = 32;
            break;
        case CU_FUNC_ATTRIBUTE_PTX_VERSION:
        case CU_FUNC_ATTRIBUTE_BINARY_VERSION:
            *value = 86;
            break;
        default:
            *value = 0;
            break;
    }
    return CUDA_SUCCESS;
}

DRIVER_API CUresult cuLaunchKernel(CUfunction function, unsigned int gridX, unsigned int gridY, unsigned int gridZ,
                                   unsigned int blockX, unsigned int blockY, unsigned int blockZ,
                                   unsigned int sharedMemoryBytes, CUstream stream, void** parameters, void** extra) {
    ENTER("cuLaunchKernel");
    if (CUresult r = requireContext(); r != CUDA_SUCCESS) {
        return r;
    }
    // An unknown function or stream is checked before the launch dimensions.
    if (d.functions.count(function) == 0 || !knownStream(d, stream)) {
        return CUDA_ERROR_INVALID_HANDLE;
    }
    // Each dimension must be at least 1, and a block at most 1024 threads. The product is taken in
    // 64 bits, so for example 65536 * 65536 * 1 cannot wrap to 0.
    if (gridX == 0 || gridY == 0 || gridZ == 0 || blockX == 0 || blockY == 0 || blockZ == 0 ||
        static_cast<uint64_t>(blockX) * blockY * blockZ > 1024) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    // The extra form of passing parameters is refused, and a kernel with parameters needs the
    // parameters array.
    if (extra != nullptr || (parameters == nullptr && !function->parameterSizes.empty())) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    // The record of the last launch is filled again in place, as a driver copies a
    // launch's parameters into storage it keeps: once it has grown, a launch allocates
    // nothing, and its cost is the driver's work alone.
    Launch& launch = d.lastLaunch ? *d.lastLaunch : d.lastLaunch.emplace();
    launch.summary = {reinterpret_cast<uint64_t>(function),
                      {gridX, gridY, gridZ},
                      {blockX, blockY, blockZ},
                      sharedMemoryBytes,
                      reinterpret_cast<uint64_t>(stream),
                      function->parameterSizes.size()};
    // Each parameters[i] points at the caller's argument value, which is copied for the byte size
    // the image gives; no kernel code runs.
    launch.parameters.resize(function->parameterSizes.size());
    for (size_t i = 0; i < function->parameterSizes.size(); ++i) {
        const auto* bytes = static_cast<const unsigned char*>(parameters[i]);
        launch.parameters[i].assign(bytes, bytes + function->parameterSizes[i]);
    }
    // Counts only successful launches, since every failure returns earlier.
    ++d.launchCount;
    return CUDA_SUCCESS;
}

// ---- Streams and events ---------------------------------------------------------------------

DRIVER_API CUresult cuStreamCreate(CUstream* stream, unsigned int flags) {
    ENTER("cuStreamCreate");
    if (CUresult r = requireContext(); r != CUDA_SUCCESS) {
        return r;
    }
    // Only CU_STREAM_NON_BLOCKING may be set; the flags are stored for standInFlagsOf.
    if (stream == nullptr || (flags & ~static_cast<unsigned int>(CU_STREAM_NON_BLOCKING)) != 0) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    auto created = std::make_unique<CUstream_st>();
    created->flags = flags;
    *stream = created.get();
    d.streams.emplace(created.get(), std::move(created));
    return CUDA_SUCCESS;
}

DRIVER_API CUresult cuStreamDestroy_v2(CUstream stream) {
    ENTER("cuStreamDestroy_v2");
    if (CUresult r = requireContext(); r != CUDA_SUCCESS) {
        return r;
    }
    // The default stream is not in the map, so destroying null gives INVALID_HANDLE.
    return d.streams.erase(stream) == 1 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

DRIVER_API CUresult cuStreamSynchronize(CUstream stream) {
    ENTER("cuStreamSynchronize");
    if (CUresult r = requireContext(); r != CUDA_SUCCESS) {
        return r;
    }
    if (!knownStream(d, stream)) {
        return CUDA_ERROR_INVALID_HANDLE;
    }
    completePendingEvents(d, stream);
    return CUDA_SUCCESS;
}

DRIVER_API CUresult cuStreamWaitEvent(CUstream stream, CUevent event, unsigned int flags) {
    ENTER("cuStreamWaitEvent");
    if (CUresult r = requireContext(); r != CUDA_SUCCESS) {
        return r;
    }
    if (!knownStream(d, stream) || d.events.count(event) == 0) {
        return CUDA_ERROR_INVALID_HANDLE;
    }
    // The wait does nothing further once the handles check out; only flags 0 is accepted.
    return flags == 0 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

DRIVER_API CUresult cuEventCreate(CUevent* event, unsigned int flags) {
    ENTER("cuEventCreate");
    if (CUresult r = requireContext(); r != CUDA_SUCCESS) {
        return r;
    }
    if (event == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    auto created = std::make_unique<CUevent_st>();
    // Flags are stored unchecked, for standInFlagsOf.
    created->flags = flags;
    *event = created.get();
    d.events.emplace(created.get(), std::move(created));
    return CUDA_SUCCESS;
}

DRIVER_API CUresult cuEventRecord(CUevent event, CUstream stream) {
    ENTER("cuEventRecord");
    if (CUresult r = requireContext(); r != CUDA_SUCCESS) {
        return r;
    }
    if (d.events.count(event) == 0 || !knownStream(d, stream)) {
        return CUDA_ERROR_INVALID_HANDLE;
    }
    event->stream = stream;
    // With events held, the event stays Pending until its stream, the context or the event itself
    // is synchronised; otherwise it completes at once.
    event->state = d.holdEvents ? CUevent_st::State::Pending : CUevent_st::State::Complete;
    return CUDA_SUCCESS;
}

DRIVER_API CUresult cuEventQuery(CUevent event) {
    ENTER("cuEventQuery");
    if (CUresult r = requireContext(); r != CUDA_SUCCESS) {
        return r;
    }
    if (d.events.count(event) == 0) {
        return CUDA_ERROR_INVALID_HANDLE;
    }
    // A Fresh event, never recorded, reports success like a completed one.
    return event->state == CUevent_st::State::Pending ? CUDA_ERROR_NOT_READY : CUDA_SUCCESS;
}

DRIVER_API CUresult cuEventSynchronize(CUevent event) {
    ENTER("cuEventSynchronize");
    if (CUresult r = requireContext(); r != CUDA_SUCCESS) {
        return r;
    }
    if (d.events.count(event) == 0) {
        return CUDA_ERROR_INVALID_HANDLE;
    }
    // Completes only this event; other events on the same stream stay Pending.
    if (event->state == CUevent_st::State::Pending) {
        event->state = CUevent_st::State::Complete;
    }
    return CUDA_SUCCESS;
}

DRIVER_API CUresult cuEventDestroy_v2(CUevent event) {
    ENTER("cuEventDestroy_v2");
    if (CUresult r = requireContext(); r != CUDA_SUCCESS) {
        return r;
    }
    return d.events.erase(event) == 1 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

// ---- Test controls --------------------------------------------------------------------------

STANDIN_API void standInReset() {
    // Clears the records and test controls but keeps allocations, modules, streams, events,
    // contexts and initialisation, so a reset does not undo setup made earlier.
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.calls.clear();
    d.failures.clear();
    d.holdEvents = false;
    d.recording = true;
    d.lastLaunch.reset();
    d.launchCount = 0;
    d.lastImageLength = -1;
}

// A later rule for the same name replaces the earlier one. That entry point returns the result
// before any check, and the call is still recorded.
STANDIN_API void standInFailCall(const char* name, int result) {
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.failures[name] = static_cast<CUresult>(result);
}

// Turning recording off leaves earlier records in place.
STANDIN_API void standInRecordCalls(int on) {
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.recording = on != 0;
}

STANDIN_API size_t standInCallCount() {
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.calls.size();
}

STANDIN_API const char* standInCallName(size_t index) {
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    // The name is a string literal, still valid after the lock is released; an index past the end
    // gives null.
    return index < d.calls.size() ? d.calls[index] : nullptr;
}

STANDIN_API void standInHoldEvents(int hold) {
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.holdEvents = hold != 0;
}

STANDIN_API uint64_t standInLaunchCount() {
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.launchCount;
}

// Returns 0 when no launch has happened since the last reset; otherwise it copies the summary and
// returns 1.
STANDIN_API int standInLastLaunch(StandInLaunch* launch) {
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.lastLaunch) {
        return 0;
    }
    *launch = d.lastLaunch->summary;
    return 1;
}

// Copies at most capacity bytes but returns the full size, so a caller can detect truncation.
// Returns -1 when there is no launch or the index is past the parameter count.
STANDIN_API int64_t standInLastLaunchParameter(size_t index, void* out, size_t capacity) {
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.lastLaunch || index >= d.lastLaunch->parameters.size()) {
        return -1;
    }
    const std::vector<unsigned char>& bytes = d.lastLaunch->parameters[index];
    std::memcpy(out, bytes.data(), std::min(capacity, bytes.size()));
    return static_cast<int64_t>(bytes.size());
}

// Counts plain and managed allocations not yet freed.
STANDIN_API size_t standInLiveAllocations() {
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.allocations.size();
}

STANDIN_API int64_t standInLastImageLength() {
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.lastImageLength;
}

// The handle is tried as a stream, then an event, then an allocation base. It returns -1 when none
// match, the same value plain device memory reports.
STANDIN_API int64_t standInFlagsOf(uint64_t handle) {
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (auto stream = d.streams.find(reinterpret_cast<CUstream_st*>(handle)); stream != d.streams.end()) {
        return stream->second->flags;
    }
    if (auto event = d.events.find(reinterpret_cast<CUevent_st*>(handle)); event != d.events.end()) {
        return event->second->flags;
    }
    if (auto allocation = d.allocations.find(static_cast<CUdeviceptr>(handle)); allocation != d.allocations.end()) {
        return allocation->second.attachFlags;
    }
    return -1;
}
