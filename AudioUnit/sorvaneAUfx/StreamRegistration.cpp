/*
 * Defines the process-wide session and cache location, and runs one registration round trip per
 * call. initializeHttpSession stores the shared session and, when the group container is found,
 * records its Library/Caches directory, creating it if absent. registerStream snapshots both under
 * the lock, posts the JSON body, and hands the reply to handleReply on the session's thread.
 * handleReply calls the completion only when the reply names both a location and a stream.
 */
#include "StreamRegistration.h"

#include <Platform/AppGroupContainer.h>
#include <Platform/Foundation.h>

#include <filesystem>
#include <mutex>
#include <system_error>

NSURLSessionPtr _session;
std::optional<std::string> _applicationLocation;

namespace {

// Units may be created on several threads at once; the process-wide state is
// only touched under this lock.
std::mutex& registrationStateMutex() {
    // A function-local static is constructed on first use, so the lock exists before any unit
    // touches the globals, whatever the static initialisation order.
    static std::mutex mutex;
    return mutex;
}

} // namespace

void StreamRegistration::initializeHttpSession() {
    std::lock_guard lock(registrationStateMutex());
    // The session is stored even when the container lookup below fails; _applicationLocation then
    // keeps whatever it held before.
    _session = NSURLSession::sharedSession();
    NSLog("[SORVANE] The application is running from the directory: %s", mainBundlePath().c_str());
    const auto library = userLibraryDirectoryPath();
    NSLog("[SORVANE] Application library location: %s", library ? library->c_str() : "(null)");

    const auto container = containerPathForSecurityApplicationGroupIdentifier(kApplicationGroupIdentifier);
    if (!container) {
        NSLog("[SORVANE] Failed to access the shared container");
        return;
    }
    const std::string caches = (std::filesystem::path(*container) / "Library/Caches").string();
    NSLog("[SORVANE] Shared container Library/Caches URL: %s", caches.c_str());

    std::error_code error;
    // The error_code overloads do not throw. A failed existence check is treated like absence, and
    // create_directories then reports its own error.
    if (std::filesystem::exists(caches, error)) {
        _applicationLocation = caches;
        return;
    }
    std::filesystem::create_directories(caches, error);
    if (error) {
        NSLog("[SORVANE] Failed to create directory: %s", error.message().c_str());
        return;
    }
    _applicationLocation = caches;
}

void StreamRegistration::registerStream(Completion completion) {
    NSURLSessionPtr session;
    std::optional<std::string> location;
    {
        std::lock_guard lock(registrationStateMutex());
        // Copies are taken so the lock is not held while the request is built and sent.
        session = _session;
        location = _applicationLocation;
    }
    // Without a shared cache directory there is no location to offer.
    if (!location) {
        NSLog("[SORVANE] Failed to create JSON payload: %s", "no shared cache directory for \"location\"");
        return;
    }
    std::string failure;
    std::optional<std::string> body = registration::requestBody(*location, &failure);
    if (!body) {
        NSLog("[SORVANE] Failed to create JSON payload: %s", failure.c_str());
        return;
    }

    auto request = NSMutableURLRequest::requestWithURL(kURL);
    request.HTTPMethod = "POST";
    request.setValue("application/json", "Content-Type");
    request.HTTPBody = std::move(*body);
    auto task = session->dataTaskWithRequest(
        request, [completion = std::move(completion)](std::optional<std::string> data, NSHTTPURLResponsePtr response,
                                                      NSErrorPtr error) {
            handleReply(data, response, error, completion);
        });
    task->resume();
}

void StreamRegistration::handleReply(const std::optional<std::string>& data, const NSHTTPURLResponsePtr& response,
                                     const NSErrorPtr& error, const Completion& completion) {
    // A transport error ends the round trip here: no status or body is logged, and the completion
    // is never called.
    if (error) {
        NSLog("[SORVANE] HTTP request failed: %s", error->localizedDescription.c_str());
        return;
    }
    // A missing response logs status 0. The status does not change what follows, and a body is
    // decoded whatever its code.
    NSLog("[SORVANE] HTTP Response status code: %ld", response ? response->statusCode : 0L);
    // An empty body is still data: it is logged and fails to decode.
    if (!data) return;
    const std::string_view shown = registration::bodyForLog(*data);
    NSLog("[SORVANE] HTTP Response body: %.*s", int(shown.size()), shown.data());

    const registration::Reply reply = registration::readReply(*data);
    switch (reply.kind) {
    case registration::Reply::Kind::undecodable:
        NSLog("[SORVANE] Failed to decode JSON response: %s", reply.error.c_str());
        return;
    case registration::Reply::Kind::incomplete:
        NSLog("[SORVANE] 'location' or 'stream' property not found in JSON response.");
        return;
    case registration::Reply::Kind::address:
        break;
    }
    NSLog("[SORVANE] Location from response: %s", reply.address.location.c_str());
    NSLog("[SORVANE] Stream from response: %s", reply.address.stream.c_str());
    completion(reply.address);
}
