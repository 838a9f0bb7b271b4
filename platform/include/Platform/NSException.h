// The platform's exception: what a unit raises when it refuses a request that
// has no error out-argument (setFullState). Hosts catch it at the call; it
// never travels further through their own code.
#pragma once

#include <exception>
#include <optional>
#include <string>

// Names of the usual kinds.
inline constexpr const char* NSInvalidArgumentException = "NSInvalidArgumentException";
inline constexpr const char* NSInternalInconsistencyException = "NSInternalInconsistencyException";

class NSException : public std::exception {
public:
    // The reason may be absent: a catcher then has only the name.
    NSException(std::string name, std::optional<std::string> reason);
    ~NSException() override;

    const std::string& name() const noexcept { return name_; }
    const std::optional<std::string>& reason() const noexcept { return reason_; }
    // The reason, or the name when there is none.
    const char* what() const noexcept override;

private:
    std::string name_;
    std::optional<std::string> reason_;
};
