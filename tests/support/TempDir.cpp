/*
 * Creates a unique directory with mkdtemp and removes its whole tree on destruction. Removal
 * errors are swallowed, so the destructor never throws.
 */
#include "TempDir.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

namespace testsupport {

TempDir::TempDir() {
    char pattern[] = "/tmp/sorvane-XXXXXX";
    // mkdtemp replaces the XXXXXX in `pattern` in place, so on success `pattern` holds the new
    // directory's path.
    if (::mkdtemp(pattern) == nullptr)
        throw std::filesystem::filesystem_error("cannot make a temporary directory", pattern,
                                                std::error_code(errno, std::generic_category()));
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace testsupport
