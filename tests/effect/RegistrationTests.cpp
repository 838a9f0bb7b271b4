// Registration with the application over HTTP, the reply handling, and the
// extension's factory.
#include "EffectFixture.h"

#include <fstream>
#include <semaphore>

namespace effecttest {
namespace {

namespace fs = std::filesystem;

// Runs registration end to end through the EffectTest fixture, with a FakeApplication callback
// serving each HTTP request. A unit created by the harness posts its cache directory to /live,
// reads the reply and maps the named stream's files. The tests check the request bytes and the
// exact order of log lines. They also show that each bad reply, an absent application or an
// unusable cache directory leaves the unit unmapped: render cycles then return status 0, leave the
// output buffers untouched and log kNotInitialized once per cycle. The later tests cover lifetime:
// a pending reply keeps the unit alive, and the controller holds only its newest unit. This helper
// builds the expected body by putting a backslash before each slash, matching the request
// encoding.
std::string escapedSlashes(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

// The first effect log line names the directory of the running executable, found here through the
// /proc/self/exe link.
std::string programDirectory() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

TEST_F(EffectTest, RegistrationPostsTheCacheDirectoryAndMapsTheNamedStreamInOrder) {
    stream.createAll(1000, 0.0f, 0.0f);
    FakeApplication app([&](const HttpRequest&) { return streamReply(); });
    auto unit = createMappedUnit();

    const auto requests = app.requests();
    // Creating one unit sends exactly one request.
    ASSERT_EQ(requests.size(), 1u);
    const HttpRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/live");
    EXPECT_EQ(request.header("Host"), "127.0.0.1:7799");
    // Content-Type must appear once, not merely be present.
    EXPECT_EQ(request.headerCount("Content-Type"), 1u);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // Byte-exact: compact JSON with escaped slashes. The parse below confirms the escapes decode
    // back to the plain path.
    EXPECT_EQ(request.body, "{\"location\":\"" + escapedSlashes(cachesDirectory().string()) + "\"}");
    EXPECT_EQ(nlohmann::json::parse(request.body).at("location"), cachesDirectory().string());
    // The cache directory is created before it is offered.
    EXPECT_TRUE(fs::is_directory(cachesDirectory()));

    const std::string L = stream.location.string();
    const std::string body = streamReply().body;
    const std::vector<std::string> expected = {
        "[SORVANE] The application is running from the directory: " + programDirectory(),
        "[SORVANE] Application library location: " + dataHome().string(),
        "[SORVANE] Shared container Library/Caches URL: " + cachesDirectory().string(),
        "[SORVANE] HTTP Response status code: 200",
        "[SORVANE] HTTP Response body: " + body,
        "[SORVANE] Location from response: " + L,
        "[SORVANE] Stream from response: abc",
        "[SORVANE] Opening " + L + "/abc_ctl",
        "[SORVANE] bufferSize = 3",
        "[SORVANE] Mapped control memory buffer",
        "[SORVANE] Opening " + L + "/abc_out",
        "[SORVANE] bufferSize = 1000",
        "[SORVANE] Mapped shared memory buffer for input",
        "[SORVANE] Opening " + L + "/abc_in",
        "[SORVANE] bufferSize = 1000",
        "[SORVANE] Mapped shared memory buffer for output",
    };
    // Mapping order is control, then "_out", then "_in". The effect logs "_out" as its input and
    // "_in" as its output, and "bufferSize" reports 3 words for control and 1000 samples for each
    // ring made by createAll(1000, ...).
    EXPECT_EQ(log.effectMessages(), expected);
}

// A directory that already exists, with content, is sent unchanged. Preparing it must neither fail
// nor empty it, so the marker file survives.
TEST_F(EffectTest, AnExistingCacheDirectoryIsSentAsItIs) {
    fs::create_directories(cachesDirectory());
    const fs::path marker = cachesDirectory() / "kept";
    std::ofstream(marker) << "x";
    stream.createAll(16, 0.0f, 0.0f);
    FakeApplication app([&](const HttpRequest&) { return streamReply(); });
    auto unit = createMappedUnit();
    ASSERT_EQ(app.requests().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(app.requests()[0].body).at("location"), cachesDirectory().string());
    EXPECT_TRUE(fs::exists(marker));
}

// Replies that must not lead to a mapping, and the last line each one logs.
struct BadReply {
    const char* name;
    HttpReply reply;
    const char* lastLine;  // a prefix of the last effect line
};
void PrintTo(const BadReply& c, std::ostream* out) { *out << c.name; }

// Combines the fixture with a parameter interface so that every bad reply runs on a fresh
// EffectTest.
class BadReplyTest : public EffectTest, public ::testing::WithParamInterface<BadReply> {};

TEST_P(BadReplyTest, IsLoggedAndLeavesTheUnitUnmapped) {
    const BadReply& c = GetParam();
    stream.createAll(64, 1.0f, 0.5f);
    FakeApplication app([&](const HttpRequest&) { return c.reply; });
    auto unit = harness->createUnit();
    ASSERT_TRUE(unit);
    // Registration finishes asynchronously, so the test waits for the expected last line before it
    // reads the log.
    ASSERT_TRUE(log.waitForStartOf(c.lastLine));

    const auto messages = log.effectMessages();
    // rfind with position 0 is a starts-with test. It shows the refusal is the final effect line.
    EXPECT_EQ(messages.back().rfind(c.lastLine, 0), 0u) << messages.back();
    EXPECT_EQ(log.countStartingWith("[SORVANE] Opening"), 0u);
    // The status line appears only when an answer arrived, so the NoAnswer case has none.
    EXPECT_EQ(log.countStartingWith("[SORVANE] HTTP Response status code: "), c.reply.answer ? 1u : 0u);

    RenderThread render(unit);
    render.setInput(std::vector<float>(8, 0.25f), std::vector<float>(8, 0.75f));
    OutputBuffers output;
    output.fill(3.0f);
    // An unmapped unit still returns status 0, but leaves the 3.0 fill in place, logs one
    // kNotInitialized per cycle and never writes the "_in" ring.
    EXPECT_EQ(render.render(8, output).status, 0);
    EXPECT_EQ(log.count(kNotInitialized), 1u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(output.left()[i], 3.0f);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(output.right()[i], 3.0f);
    EXPECT_EQ(stream.readRing("_in"), std::vector<float>(64, -9.0f));
}

// Incomplete replies share one message that does not say which member failed. Decoding failures
// start with the same prefix and add the decoder's error after the colon.
INSTANTIATE_TEST_SUITE_P(
    Replies, BadReplyTest,
    ::testing::Values(
        BadReply{"NoLocation", HttpReply::json(R"({"stream":"abc"})"),
                 "[SORVANE] 'location' or 'stream' property not found in JSON response."},
        BadReply{"NoStream", HttpReply::json(R"({"location":"/tmp"})"),
                 "[SORVANE] 'location' or 'stream' property not found in JSON response."},
        BadReply{"LocationNotAString", HttpReply::json(R"({"location":5,"stream":"abc"})"),
                 "[SORVANE] 'location' or 'stream' property not found in JSON response."},
        BadReply{"ArrayReply", HttpReply::json(R"(["location","stream"])"),
                 "[SORVANE] 'location' or 'stream' property not found in JSON response."},
        BadReply{"NotJson", HttpReply::json("location=/tmp"), "[SORVANE] Failed to decode JSON response: "},
        BadReply{"TopLevelString", HttpReply::json(R"("abc")"), "[SORVANE] Failed to decode JSON response: "},
        BadReply{"TrailingText", HttpReply::json(R"({"location":"/tmp","stream":"abc"} x)"),
                 "[SORVANE] Failed to decode JSON response: "},
        BadReply{"InvalidUtf8", HttpReply::json("{\"location\":\"\xff\",\"stream\":\"abc\"}"),
                 "[SORVANE] Failed to decode JSON response: "},
        BadReply{"EmptyBody", HttpReply::json(""), "[SORVANE] Failed to decode JSON response: "},
        BadReply{"NoAnswer", HttpReply::none(), kRequestFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// The body is logged as UTF-8 text before it is decoded: "(null)" when it is
// not UTF-8, nothing after the colon when it is empty.
struct BodyLine {
    const char* name;
    const char* body;
    const char* logged;
};
void PrintTo(const BodyLine& c, std::ostream* out) { *out << c.name; }

class BodyLineTest : public EffectTest, public ::testing::WithParamInterface<BodyLine> {};

TEST_P(BodyLineTest, IsLoggedBeforeTheBodyFailsToDecode) {
    FakeApplication app([&](const HttpRequest&) { return HttpReply::json(GetParam().body); });
    auto unit = harness->createUnit();
    ASSERT_TRUE(log.waitForStartOf("[SORVANE] Failed to decode JSON response: "));
    const auto messages = log.effectMessages();
    // The last three lines are status, body and then the decoding failure, so the body line is the
    // second to last.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[messages.size() - 3], "[SORVANE] HTTP Response status code: 200");
    EXPECT_EQ(messages[messages.size() - 2], GetParam().logged);
}

INSTANTIATE_TEST_SUITE_P(Bodies, BodyLineTest,
                         ::testing::Values(BodyLine{"InvalidUtf8", "{\"x\":\"\xff\"}", "[SORVANE] HTTP Response body: (null)"},
                                           BodyLine{"Empty", "", "[SORVANE] HTTP Response body: "}),
                         [](const auto& info) { return std::string(info.param.name); });

// A 500 status is only logged: createMappedUnit still succeeds, so the reply body is used as
// usual.
TEST_F(EffectTest, StatusCodeIsLoggedButNotLookedAt) {
    stream.createAll(32, 0.0f, 0.0f);
    FakeApplication app([&](const HttpRequest&) { return streamReply(500); });
    auto unit = createMappedUnit();
    EXPECT_EQ(log.count("[SORVANE] HTTP Response status code: 500"), 1u);
}

// With nothing answering, the request fails once. Each of the two render cycles logs its own
// kNotInitialized but no further request failure.
TEST_F(EffectTest, ApplicationNotRunningLogsOneFailureAndNeverTouchesTheOutput) {
    auto unit = harness->createUnit();
    ASSERT_TRUE(unit);
    ASSERT_TRUE(log.waitForStartOf(kRequestFailed));

    RenderThread render(unit);
    render.setInput(std::vector<float>(16, 0.5f), std::vector<float>(16, 0.5f));
    OutputBuffers output;
    for (int cycle = 0; cycle < 2; ++cycle) {
        output.fill(-1.0f);
        EXPECT_EQ(render.render(16, output).status, 0);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(output.left()[i], -1.0f);
    }
    EXPECT_EQ(log.countStartingWith(kRequestFailed), 1u);
    EXPECT_EQ(log.countStartingWith("[SORVANE] HTTP Response"), 0u);
    EXPECT_EQ(log.count(kNotInitialized), 2u);
}

// Without a shared cache directory nothing can be offered: the failure is
// logged and no request goes out.
struct MissingCacheDirectory {
    const char* name;
    void (*prepare)(const fs::path& dataHome);
    const char* failure;
};
void PrintTo(const MissingCacheDirectory& c, std::ostream* out) { *out << c.name; }

class MissingCacheDirectoryTest : public EffectTest, public ::testing::WithParamInterface<MissingCacheDirectory> {};

// prepare spoils the data home before the unit exists, so the failure happens during registration.
TEST_P(MissingCacheDirectoryTest, SendsNoRequest) {
    GetParam().prepare(dataHome());
    FakeApplication app([&](const HttpRequest&) { return streamReply(); });
    auto unit = harness->createUnit();
    ASSERT_TRUE(unit);
    EXPECT_EQ(log.countStartingWith(GetParam().failure), 1u);
    const auto messages = log.effectMessages();
    // Both setups end on the same payload failure, whichever step broke first.
    EXPECT_EQ(messages.back(), "[SORVANE] Failed to create JSON payload: no shared cache directory for \"location\"");
    EXPECT_TRUE(app.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Locations, MissingCacheDirectoryTest,
    ::testing::Values(
        MissingCacheDirectory{"NoContainer",
                              [](const fs::path& dataHome) { std::ofstream(dataHome) << "not a directory"; },
                              "[SORVANE] Failed to access the shared container"},
        MissingCacheDirectory{"NoCaches",
                              [](const fs::path& dataHome) {
                                  // The container directory is built under the data home, so only
                                  // the Library step below it can fail.
                                  const fs::path container = dataHome / "Group Containers" / kGroupIdentifier;
                                  fs::create_directories(container);
                                  // A regular file named Library blocks creating Library/Caches,
                                  // which yields the "Failed to create directory" line.
                                  std::ofstream(container / "Library") << "a file where a directory belongs";
                              },
                              "[SORVANE] Failed to create directory: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EffectTest, EachUnitMapsTheStreamOfItsOwnReply) {
    const StreamFiles first{stream.location, "one"}, second{stream.location, "two"};
    first.createAll(100, 0.5f, 0.25f);
    second.createAll(200, 2.0f, 1.0f);
    int served = 0;
    // The first request is answered with stream "one" and every later request with "two".
    FakeApplication app([&](const HttpRequest&) { return streamReply(served++ == 0 ? first : second); });

    auto unitOne = createMappedUnit(0);
    auto unitTwo = createMappedUnit(1);
    ASSERT_EQ(app.requests().size(), 2u);
    // The two requests are identical, so which stream a unit maps comes only from its own reply.
    EXPECT_EQ(app.requests()[0].body, app.requests()[1].body);

    RenderThread renderOne(unitOne), renderTwo(unitTwo);
    renderOne.setInput(std::vector<float>(10, 1.0f), std::vector<float>(10, 1.0f));
    renderTwo.setInput(std::vector<float>(10, 3.0f), std::vector<float>(10, 3.0f));
    OutputBuffers outputOne, outputTwo;
    ASSERT_EQ(renderOne.render(10, outputOne).status, 0);
    // Different frame counts, 10 and 7, show each unit advances only its own control word.
    ASSERT_EQ(renderTwo.render(7, outputTwo).status, 0);

    EXPECT_EQ(outputOne.left()[0], mixed(0.5f, 1.0f, 0.25f));
    EXPECT_EQ(outputTwo.left()[0], mixed(2.0f, 3.0f, 1.0f));
    // Word 0 holds the ring position after the cycle, which after one cycle from index 0 equals
    // that cycle's frame count.
    EXPECT_EQ(first.controlWord(0), 10.0f);
    EXPECT_EQ(second.controlWord(0), 7.0f);
    // "_in" gets left plus right: 1.0 + 1.0 = 2.0 at index 9, with index 10 still at -9.0. For
    // unit two, 3.0 + 3.0 = 6.0 at index 6, with index 7 untouched.
    EXPECT_EQ(first.readRing("_in")[9], 2.0f);
    EXPECT_EQ(first.readRing("_in")[10], -9.0f);
    EXPECT_EQ(second.readRing("_in")[6], 6.0f);
    EXPECT_EQ(second.readRing("_in")[7], -9.0f);
}

TEST_F(EffectTest, AReplyArrivingAfterTheUnitWasReleasedIsStillHandled) {
    stream.createAll(50, 0.0f, 0.0f);
    // Holds the reply back until the controller has dropped its reference.
    std::binary_semaphore replyMayGo{0};
    FakeApplication app([&](const HttpRequest&) {
        replyMayGo.acquire();
        return streamReply();
    });
    std::weak_ptr<AUAudioUnit> released = harness->createUnit();
    harness->releaseController();
    EXPECT_FALSE(released.expired());  // the pending registration holds it

    replyMayGo.release();
    // After the late reply the mapping still completes, then is unmapped once the unit's last
    // holder lets go.
    ASSERT_TRUE(log.waitFor(kMappedOutput));
    ASSERT_TRUE(log.waitFor("[SORVANE] Unmapped control memory"));
    EXPECT_TRUE(waitUntil([&] { return released.expired(); }));
    // Each ring is unmapped exactly once.
    EXPECT_EQ(log.count("[SORVANE] Unmapped shared memory in"), 1u);
    EXPECT_EQ(log.count("[SORVANE] Unmapped shared memory out"), 1u);
}

// A workstation that inserts the effect gets no window system with it: the
// effect shows no view of its own, and GTK in a host's process could clash
// with the host's own toolkit.
TEST_F(EffectTest, TheWindowSystemIsNeverLoaded) {
    // The unit is mapped and rendered first, so any library loaded along the way would already
    // show up.
    stream.createAll(50, 0.0f, 0.0f);
    FakeApplication app([&](const HttpRequest&) { return streamReply(); });
    auto unit = createMappedUnit();
    // The view is asked for on purpose, the likeliest path to pull in a window system.
    harness->controller().loadViewIfNeeded();
    RenderThread render(unit);
    render.setInput(std::vector<float>(16, 0.5f), std::vector<float>(16, 0.5f));
    OutputBuffers output;
    ASSERT_EQ(render.render(16, output).status, 0);

    std::ifstream maps("/proc/self/maps");
    size_t windowSystemMappings = 0;
    // Every mapped file of the process is listed in /proc/self/maps, so a library that was loaded
    // at all appears there by path.
    for (std::string line; std::getline(maps, line);)
        if (line.find("libgtk-3") != std::string::npos || line.find("libSorvanePlatformUI") != std::string::npos)
            ++windowSystemMappings;
    EXPECT_EQ(windowSystemMappings, 0u);
}

TEST_F(EffectTest, TheControllerKeepsOnlyTheLastUnit) {
    stream.createAll(50, 0.0f, 0.0f);
    FakeApplication app([&](const HttpRequest&) { return streamReply(); });
    std::weak_ptr<AUAudioUnit> first = createMappedUnit(0);
    std::weak_ptr<AUAudioUnit> second = createMappedUnit(1);

    // Creating a second unit releases the controller's hold on the first. Release may be
    // asynchronous, hence waitUntil.
    EXPECT_TRUE(waitUntil([&] { return first.expired(); }));
    EXPECT_FALSE(second.expired());
    harness->releaseController();
    EXPECT_TRUE(waitUntil([&] { return second.expired(); }));
}

} // namespace
} // namespace effecttest
