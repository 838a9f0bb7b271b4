// Loads a bridge DLL the way a Windows VM does and binds its native methods by
// name: LoadLibraryW (which fails if any import is missing or its initialisers
// fail), then GetProcAddress for every JNI name given on the command line. For
// the tokenizer bridge it then creates and deletes a processor, the two methods
// that need no VM, so the statically linked C++ runtime runs for real.
//
// LoadLibraryCheck <dll> <JNI name>...     prints one line per check and
// "N passed, M failed"; exits 0 only when everything passed.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

int passed = 0;
int failed = 0;

void check(bool ok, const std::string& what) {
    (ok ? passed : failed)++;
    std::printf("%s %s\n", ok ? "PASS" : "FAIL", what.c_str());
}

std::wstring widen(const char* text) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(length > 0 ? static_cast<size_t>(length) : 0, L'\0');
    if (length > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
        wide.resize(static_cast<size_t>(length) - 1);
    }
    return wide;
}

// The two processor methods take the VM's environment and class, and use neither.
using CreateProcessor = std::int64_t (*)(void* env, void* receiver);
using DeleteProcessor = void (*)(void* env, void* receiver, std::int64_t handle);

template <typename Function>
Function entryPoint(HMODULE library, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::printf("usage: LoadLibraryCheck <dll> <JNI name>...\n");
        return 2;
    }
    HMODULE library = LoadLibraryW(widen(argv[1]).c_str());
    check(library != nullptr, std::string("LoadLibraryW ") + argv[1] +
                                  (library == nullptr ? " (error " + std::to_string(GetLastError()) + ")" : ""));
    if (library == nullptr) {
        std::printf("%d passed, %d failed\n", passed, failed);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        check(GetProcAddress(library, argv[i]) != nullptr, std::string("GetProcAddress ") + argv[i]);
    }

    const auto create = entryPoint<CreateProcessor>(
        library, "Java_ai_pemrix_sentencepiece_jni_SentencePieceLibrary_createSentencePieceProcessor");
    const auto destroy = entryPoint<DeleteProcessor>(
        library, "Java_ai_pemrix_sentencepiece_jni_SentencePieceLibrary_deleteSentencePieceProcessor");
    if (create != nullptr && destroy != nullptr) {
        const std::int64_t handle = create(nullptr, nullptr);
        check(handle != 0, "createSentencePieceProcessor gives a processor");
        destroy(nullptr, nullptr, handle);
        destroy(nullptr, nullptr, 0);
        std::printf("deleteSentencePieceProcessor returned for the processor and for handle 0\n");
    }

    check(FreeLibrary(library) != 0, "FreeLibrary");
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
