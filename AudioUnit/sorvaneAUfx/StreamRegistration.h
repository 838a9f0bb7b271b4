// A unit's introduction to the running application: a POST to the HTTP
// server on the loopback interface (port 7799, path "/live") naming the
// shared cache directory of the application group, whose reply names the
// directory and stream of the unit's three shared files. Each step and each
// failure is logged; no failure is reported otherwise, and nothing is retried.
#pragma once

#include "RegistrationMessages.h"

#include <Platform/URLSession.h>

#include <functional>
#include <optional>
#include <string>

// Process-wide registration state, shared by every unit of the extension and
// exported from the module under these names. Touched by the threads that
// create units, never by render threads.
extern __attribute__((visibility("default"))) NSURLSessionPtr _session;
extern __attribute__((visibility("default"))) std::optional<std::string> _applicationLocation;

class StreamRegistration {
public:
    static constexpr const char* kApplicationGroupIdentifier = "Q8ZN3VXR7L.com.quenmoor.Sorvane";
    static constexpr const char* kURL = "http://127.0.0.1:7799/live";

    using Completion = std::function<void(const registration::StreamAddress& address)>;

    // Takes the shared URL session and finds (or makes) the shared cache
    // directory. On the creating thread.
    static void initializeHttpSession();
    // Sends the request and returns at once. `completion` runs later on the
    // URL session's thread, only when the reply names a stream; it (and what
    // it holds) is kept until the reply has been handled. Without a shared
    // cache directory no request goes out.
    static void registerStream(Completion completion);

private:
    static void handleReply(const std::optional<std::string>& data, const NSHTTPURLResponsePtr& response,
                            const NSErrorPtr& error, const Completion& completion);
};
