// Defined out of line so that the exception's type identity lives in the
// platform library, shared by the host and every component module that
// throws it.
#include <Platform/NSException.h>

NSException::NSException(std::string name, std::optional<std::string> reason)
    : name_(std::move(name)), reason_(std::move(reason)) {}

NSException::~NSException() = default;

const char* NSException::what() const noexcept { return reason_ ? reason_->c_str() : name_.c_str(); }
