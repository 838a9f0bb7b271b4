// URL session over libcurl: one background thread per session drives every
// transfer through a multi handle and runs the completions in turn.
#include <Platform/URLSession.h>

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace {

// Used both as the connect timeout and as the low-speed window: a transfer that moves under 1 byte
// a second for 60 seconds is aborted. The total duration has no limit.
constexpr long kDefaultTimeoutSeconds = 60;

// Header names are compared byte by byte without regard to case, so "content-type" and
// "Content-Type" name the same field.
bool sameFieldName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// sharedSession calls this before it builds the session, so libcurl is set up before the first
// handle is made.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Any result not listed, including the out-of-memory and failed-init results that start() reports,
// becomes NSURLErrorUnknown.
long urlErrorCode(CURLcode result) {
    switch (result) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return NSURLErrorUnsupportedURL;
    case CURLE_COULDNT_RESOLVE_HOST:
        return NSURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
        return NSURLErrorCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
        return NSURLErrorTimedOut;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        return NSURLErrorNetworkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
        return NSURLErrorBadServerResponse;
    default:
        return NSURLErrorUnknown;
    }
}

// Loopback never goes through a proxy, whatever the environment says.
std::string noProxyList() {
    // The loopback entries always come first. With both variables set, only the lowercase one is
    // appended, since it is checked first.
    std::string list = "localhost,127.0.0.1,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* value = std::getenv(name); value && *value) return list + "," + value;
    }
    return list;
}

// libcurl's write callback appends each chunk to the transfer's buffer. Returning a count other
// than size * count would make libcurl abort the transfer.
size_t appendReceived(char* data, size_t size, size_t count, void* userData) {
    static_cast<std::string*>(userData)->append(data, size * count);
    return size * count;
}

// One request in flight, which owns its easy handle and header list. errorText has to keep its
// address while libcurl may write into it, and it does because each Transfer stays on the heap
// behind a unique_ptr.
struct Transfer {
    NSMutableURLRequest request;
    NSURLSessionDataTaskCompletion completion;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string received;
    char errorText[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
    }
};

} // namespace

// A field whose name matches case-insensitively keeps its spelling and position and only takes the
// new value; otherwise the field is appended.
void NSMutableURLRequest::setValue(const std::string& value, const std::string& field) {
    auto existing = std::find_if(allHTTPHeaderFields.begin(), allHTTPHeaderFields.end(),
                                 [&](const auto& entry) { return sameFieldName(entry.first, field); });
    if (existing != allHTTPHeaderFields.end())
        existing->second = value;
    else
        allHTTPHeaderFields.emplace_back(field, value);
}

// pending crosses threads under mutex; after construction, multi and active are used by the worker
// thread, except in the destructor once that thread has joined.
struct NSURLSession::Worker {
    std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> pending;  // guarded by mutex
    bool stopping = false;                           // guarded by mutex
    CURLM* multi = nullptr;
    std::map<CURL*, std::unique_ptr<Transfer>> active;  // worker thread only
    std::thread thread;

    Worker() {
        multi = curl_multi_init();
        // The thread starts last because run() uses multi at once.
        thread = std::thread([this] { run(); });
    }
    // Sets stopping under the lock, then wakes the poll so the thread returns on its next turn.
    // Transfers still pending or active are destroyed without their completions being called.
    ~Worker() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        thread.join();
        // Handles leave the multi handle before their Transfers clean them up, and all of this
        // happens before curl_multi_cleanup.
        for (auto& [easy, transfer] : active) curl_multi_remove_handle(multi, easy);
        active.clear();
        curl_multi_cleanup(multi);
    }

    void submit(std::unique_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex);
            pending.push_back(std::move(transfer));
        }
        // Wakes curl_multi_poll so the new transfer starts without waiting out the one-second
        // poll.
        curl_multi_wakeup(multi);
    }

    void run() {
        pthread_setname_np(pthread_self(), "NSURLSession");
        for (;;) {
            // The swap keeps the lock short; the transfers are set up outside it.
            std::deque<std::unique_ptr<Transfer>> starting;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                starting.swap(pending);
            }
            for (auto& transfer : starting) start(std::move(transfer));
            int running = 0;
            // Completions run on this thread inside finishDone, so a slow completion holds up
            // every other transfer of the session.
            curl_multi_perform(multi, &running);
            finishDone();
            // Waits up to 1000 ms for socket activity or a wakeup from submit or the destructor.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }

    // On failure the completion is called at once with an error and the Transfer is freed on
    // return; on success, active takes ownership, keyed by the easy handle.
    void start(std::unique_ptr<Transfer> transfer) {
        CURL* easy = curl_easy_init();
        if (!easy) {
            complete(*transfer, CURLE_OUT_OF_MEMORY);
            return;
        }
        transfer->easy = easy;
        configure(*transfer);
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            complete(*transfer, CURLE_FAILED_INIT);
            return;
        }
        active.emplace(easy, std::move(transfer));
    }

    // NOSIGNAL keeps libcurl from using signals for its timeouts, as a multithreaded process
    // needs, and protocols other than http and https are refused.
    static void configure(Transfer& t) {
        const NSMutableURLRequest& r = t.request;
        curl_easy_setopt(t.easy, CURLOPT_URL, r.URL.c_str());
        curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(t.easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // Built on the first configure only, so later changes to the environment are not seen.
        static const std::string noProxy = noProxyList();
        curl_easy_setopt(t.easy, CURLOPT_NOPROXY, noProxy.c_str());
        curl_easy_setopt(t.easy, CURLOPT_CONNECTTIMEOUT, kDefaultTimeoutSeconds);
        curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_TIME, kDefaultTimeoutSeconds);
        curl_easy_setopt(t.easy, CURLOPT_ERRORBUFFER, t.errorText);
        curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, appendReceived);
        curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t.received);

        // GET is libcurl's default; any other method except POST is sent verbatim as a custom
        // request.
        if (r.HTTPMethod == "POST") {
            curl_easy_setopt(t.easy, CURLOPT_POST, 1L);
        } else if (r.HTTPMethod != "GET") {
            curl_easy_setopt(t.easy, CURLOPT_CUSTOMREQUEST, r.HTTPMethod.c_str());
        }
        // A POST without a body sends an empty one. libcurl reads the body through this pointer
        // without copying it, which is why it points into t.request, which lives as long as the
        // easy handle.
        if (r.HTTPBody || r.HTTPMethod == "POST") {
            const std::string& body = r.HTTPBody ? *r.HTTPBody : std::string();
            curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, r.HTTPBody ? r.HTTPBody->c_str() : "");
        }
        // Requests go out as given: no "Expect: 100-continue" round trip.
        t.headers = curl_slist_append(t.headers, "Expect:");
        for (const auto& [name, value] : r.allHTTPHeaderFields)
            t.headers = curl_slist_append(t.headers, (name + ": " + value).c_str());
        // The list stays in t.headers because libcurl uses it during the transfer; ~Transfer frees
        // it after cleaning up the easy handle.
        curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers);
    }

    void finishDone() {
        int queued = 0;
        // Messages other than DONE are skipped, and a handle not found in active is removed from
        // the multi handle and then ignored.
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            CURLcode result = message->data.result;
            curl_multi_remove_handle(multi, easy);
            auto node = active.extract(easy);
            if (node.empty()) continue;
            complete(*node.mapped(), result);
        }
    }

    // The completion is moved out first, so a second call runs nothing. Errors use libcurl's error
    // text when present, else the generic text for the code. Any HTTP status, 404 included, counts
    // as success and is passed on in the response.
    static void complete(Transfer& t, CURLcode result) {
        auto completion = std::move(t.completion);
        if (!completion) return;
        if (result != CURLE_OK) {
            std::string description = t.errorText[0] ? t.errorText : curl_easy_strerror(result);
            completion(std::nullopt, nullptr, makeError(NSURLErrorDomain, urlErrorCode(result), description));
            return;
        }
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        auto response = std::make_shared<const NSHTTPURLResponse>(NSHTTPURLResponse{t.request.URL, status});
        completion(std::move(t.received), std::move(response), nullptr);
    }
};

NSURLSessionDataTask::NSURLSessionDataTask(std::shared_ptr<NSURLSession> session, NSMutableURLRequest request,
                                           NSURLSessionDataTaskCompletion completion)
    : session_(std::move(session)), request_(std::move(request)), completion_(std::move(completion)) {}

// A second call does nothing: the request and completion have moved into the session, and the task
// keeps neither.
void NSURLSessionDataTask::resume() {
    if (resumed_) return;
    resumed_ = true;
    session_->enqueue(std::move(request_), std::move(completion_));
}

NSURLSession::NSURLSession() : worker_(std::make_unique<Worker>()) {}

NSURLSession::~NSURLSession() = default;

// The heap shared_ptr is never freed, so the session and its worker thread outlive static
// destruction.
std::shared_ptr<NSURLSession> NSURLSession::sharedSession() {
    // Never destroyed: completions may still be running while the process exits.
    static auto* shared = [] {
        initialiseCurlOnce();
        return new std::shared_ptr<NSURLSession>(new NSURLSession());
    }();
    return *shared;
}

NSURLSessionDataTaskPtr NSURLSession::dataTaskWithRequest(const NSMutableURLRequest& request,
                                                          NSURLSessionDataTaskCompletion completion) {
    // shared_from_this needs the session to be owned by a shared_ptr already; the task keeps the
    // session alive.
    return NSURLSessionDataTaskPtr(new NSURLSessionDataTask(shared_from_this(), request, std::move(completion)));
}

// The Transfer is built on the calling thread and only then handed to the worker.
void NSURLSession::enqueue(NSMutableURLRequest request, NSURLSessionDataTaskCompletion completion) {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->completion = std::move(completion);
    worker_->submit(std::move(transfer));
}
