// What the host refuses at the protocol's edges, through the real binary:
// request lines longer than the limit, more connections than the limit,
// ids and paths holding NUL, and control characters that would forge log
// lines.
#include "HostProcess.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

using namespace hosttest;
using json = nlohmann::json;

namespace {

constexpr size_t kLongestLine = size_t(64) << 20;
constexpr size_t kMostConnections = 32;

class ProtocolLimits : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = HostProcess::startListening(dir_.file("host.sock"), {{"DISPLAY", std::nullopt}});
        ASSERT_TRUE(host_);
    }
    std::unique_ptr<HostClient> connect() { return HostClient::connect(dir_.file("host.sock")); }
    // The connection is served: a request gets its reply.
    static bool served(HostClient& client) {
        return client.request({{"cmd", "unload"}, {"id", "probe"}}) == okReply();
    }

    TempDir dir_;
    std::unique_ptr<HostProcess> host_;
};

const json kLineTooLong = errorReply("Request line too long: at most 67108864 bytes");

// A line of exactly the limit is read and answered; one byte more is refused
// with an error and the connection closed without waiting for its line feed
// (the host stops collecting it instead of growing without end).
TEST_F(ProtocolLimits, RequestLinesAreBounded) {
    auto atLimit = connect();
    ASSERT_TRUE(atLimit);
    ASSERT_TRUE(atLimit->send(std::string(kLongestLine, 'x') + "\n"));
    EXPECT_EQ(atLimit->readReply(), errorReply("Invalid JSON"));
    EXPECT_TRUE(served(*atLimit));

    // Refused as soon as it is longer, before its line feed arrives.
    auto tooLong = connect();
    ASSERT_TRUE(tooLong);
    ASSERT_TRUE(tooLong->send(std::string(kLongestLine + 1, 'x')));
    EXPECT_EQ(tooLong->readReply(), kLineTooLong);
    EXPECT_TRUE(tooLong->waitForClose());
    // The log arrives on a pipe of its own, possibly after the reply.
    EXPECT_TRUE(host_->waitForLog("[ControlSocket] Request line longer than 67108864 bytes"));
    EXPECT_EQ(host_->countLog("[ControlSocket] Request line longer than 67108864 bytes"), 1u);
    EXPECT_TRUE(served(*atLimit));
}

// The connection after the most that are served is refused with a reply;
// once one of them ends, a new one is served again.
TEST_F(ProtocolLimits, ConnectionsAreBounded) {
    std::vector<std::unique_ptr<HostClient>> clients;
    for (size_t i = 0; i < kMostConnections; ++i) {
        clients.push_back(connect());
        ASSERT_TRUE(clients.back());
        ASSERT_TRUE(served(*clients.back())) << "connection " << i;
    }
    auto refused = connect();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->readReply(), errorReply("Too many connections: at most 32 are served at a time"));
    EXPECT_TRUE(refused->waitForClose());
    EXPECT_TRUE(host_->waitForLog("[ControlSocket] Refused connection"));

    clients.front()->close();
    ASSERT_TRUE(host_->waitForLog("[ControlSocket] Client disconnected"));
    auto another = connect();
    ASSERT_TRUE(another);
    EXPECT_TRUE(served(*another));
    for (size_t i = 1; i < clients.size(); ++i) EXPECT_TRUE(served(*clients[i]));
}

// A NUL inside an id or a path would cut it where the system reads it: the
// file written would not be the one the reply names, and the id logged
// would not be the one filed.
TEST_F(ProtocolLimits, IdsAndPathsWithNulAreRefused) {
    const std::string nul("x\0y", 3);
    const std::string output = dir_.file("out.wav");
    const std::string ring = dir_.file("ring");
    struct Case {
        json request;
        std::string member;
    };
    const std::vector<Case> cases{
        {{{"cmd", "load"}, {"plugin", "aumu/dls /appl"}, {"id", nul}}, "id"},
        {{{"cmd", "load"}, {"plugin", "aumu/dls /appl" + nul}, {"id", "a"}}, "plugin"},
        {{{"cmd", "render"}, {"id", "a"}, {"note", 60}, {"velocity", 1}, {"duration_ms", 0}, {"output", output + nul}},
         "output"},
        {{{"cmd", "render"}, {"id", nul}, {"note", 60}, {"velocity", 1}, {"duration_ms", 0}, {"output", output}}, "id"},
        {{{"cmd", "midi"}, {"id", nul}, {"type", "note_on"}, {"note", 60}}, "id"},
        {{{"cmd", "start_stream"}, {"id", "a"}, {"ring_path", ring + nul}, {"frames", 10}}, "ring_path"},
        {{{"cmd", "schedule_midi"}, {"id", nul}, {"events", json::array()}}, "id"},
        {{{"cmd", "render_stream"}, {"id", nul}, {"frames", 10}}, "id"},
        {{{"cmd", "stop_stream"}, {"id", nul}}, "id"},
        {{{"cmd", "unload"}, {"id", nul}}, "id"},
        {{{"cmd", "get_parameters"}, {"id", nul}}, "id"},
        {{{"cmd", "apply_preset"}, {"id", nul}, {"preset_data_b64", "AAAA"}}, "id"},
    };
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->request({{"cmd", "load"}, {"plugin", "aumu/dls /appl"}, {"id", "a"}}),
              json({{"status", "ok"}, {"id", "a"}}));
    for (const auto& c : cases)
        EXPECT_EQ(client->request(c.request), errorReply("'" + c.member + "' must not contain NUL characters"))
            << c.request.dump();
    for (const std::string& path : {output, ring, dir_.file("outx"), dir_.file("ringx")})
        EXPECT_NE(::access(path.c_str(), F_OK), 0) << path << " was written";
    EXPECT_TRUE(served(*client));
    // The log arrives on a pipe of its own, possibly after the replies.
    EXPECT_TRUE(host_->waitForLog("Loaded plugin"));
    EXPECT_EQ(host_->countLog("Loaded plugin"), 1u);
}

// A line feed or another control character in a client's text is written
// escaped: it never starts a log line of its own.
TEST_F(ProtocolLimits, ControlCharactersInLogLinesAreEscaped) {
    auto client = connect();
    ASSERT_TRUE(client);
    const std::string forged = "x\n[SorvaneAUHost] Unloaded plugin forged\r\t\x1b[2J\x7f";
    ASSERT_EQ(client->request({{"cmd", "load"}, {"plugin", "aumu/dls /appl"}, {"id", forged}}),
              json({{"status", "ok"}, {"id", forged}}));
    ASSERT_EQ(client->request({{"cmd", "unload"}, {"id", forged}}), okReply());
    ASSERT_TRUE(host_->waitForLog("[SorvaneAUHost] Unloaded plugin x"));

    const auto lines = host_->logLines();
    const std::string escaped = "x\\n[SorvaneAUHost] Unloaded plugin forged\\r\\t\\x1B[2J\\x7F";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[SorvaneAUHost] Loaded plugin aumu/dls /appl as " + escaped), 1)
        << host_->logText();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[SorvaneAUHost] Unloaded plugin " + escaped), 1);
    for (const auto& line : lines) {
        EXPECT_NE(line.rfind("[SorvaneAUHost] Unloaded plugin forged", 0), 0u) << "a forged line";
        EXPECT_EQ(std::count_if(line.begin(), line.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; }),
                  0)
            << line;
    }
}

}  // namespace
