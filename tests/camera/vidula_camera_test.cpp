// Process tests of vidula's camera client against the camera stand-in:
// the request of each camera type, whole frames, every fault mode with its
// log line and manager record, and the reconnection back-off.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::Process;
using harness::QueueReader;
using harness::TempRoot;

// vidula with both queues, this test as its parent, and a camera stand-in.
class CameraRun : public ::testing::Test, public harness::VidulaRig {
  protected:
    void SetUp() override {
        harness::BlockManagerWakeups();
        root_.Write("rec/.keep", "");  // the recording root must exist
        logQueue_.reset(new QueueReader(root_.Write("logq", "")));
        managerQueue_.reset(new QueueReader(root_.Write("mgrq", "")));
    }
    void TearDown() override {
        vidula_.reset();
        camera_.reset();
    }

    // Starts the stand-in on a free port; 320x240 unless args say otherwise.
    void StartCamera(std::vector<std::string> args) {
        args.insert(args.begin(), {"--size", "320x240"});
        RunCamera(args);
        ASSERT_NE(0, port_) << camera_->Output();
    }

    void StartVidula(const std::map<std::string, std::string> &extra = {}) {
        std::map<std::string, std::string> keys = {
            {"ipcam_type", "IPCAM_ZORVAN_15"}, {"ipcam_video_width", "320"},
            {"ipcam_video_height", "240"},     {"nvr_record_folder", root_.At("rec") + "/"},
            {"nvr_log_mq", root_.At("logq")},  {"nvr_manager_mq", root_.At("mgrq")},
        };
        for (const auto &e : extra) keys[e.first] = e.second;
        RunVidula(keys, {"-v"});
    }

    // The console line "(VIDULA-pid) text".
    std::string Line(const std::string &text) {
        return "(VIDULA-" + std::to_string(vidula_->pid()) + ") " + text + "\n";
    }
    bool WaitLine(const std::string &text) { return vidula_->WaitForLine(Line(text)); }

    // Waits for a manager record with this code and text from vidula.
    bool NextManager(int code, const std::string &text) {
        int gotCode, pid;
        std::string got;
        while (managerQueue_->NextManager(&gotCode, &pid, &got)) {
            if (gotCode == code && got == text && pid == vidula_->pid()) return true;
        }
        return false;
    }
    // Waits for a log record of an error line.
    bool NextLogError(const std::string &text) {
        int code;
        std::string got;
        std::string expected = "VIDULA-" + std::to_string(vidula_->pid()) + "\t\tError: " + text;
        while (logQueue_->NextLog(&code, &got)) {
            if (got == expected && (code & 0x80)) return true;
        }
        return false;
    }
    // Manager records waiting now, as "code text" strings.
    std::vector<std::string> PendingManager() {
        std::vector<std::string> records;
        int code, pid;
        std::string text;
        while (managerQueue_->NextManager(&code, &pid, &text, std::chrono::milliseconds(0))) {
            records.push_back(std::to_string(code) + " " + text);
        }
        return records;
    }

    std::unique_ptr<QueueReader> logQueue_, managerQueue_;
};

// The AVI files that the recording session has closed and renamed.
std::vector<std::string> ClosedRecordings(const std::string &dir) {
    std::vector<std::string> files;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        if (e->d_type == DT_DIR) {
            for (const std::string &f : ClosedRecordings(path)) files.push_back(f);
        } else if (name.size() > 6 && name.compare(name.size() - 4, 4, ".avi") == 0 &&
                   name.compare(name.size() - 5, 5, "_.avi") != 0) {
            files.push_back(path);
        }
    }
    if (d) closedir(d);
    return files;
}

struct TypeCase {
    const char *configType, *standinType, *boundaryForm, *httpCommand, *requestLine;
};

void PrintTo(const TypeCase &c, std::ostream *os) { *os << c.configType; }

class CameraTypes : public CameraRun, public ::testing::WithParamInterface<TypeCase> {};

// Each camera type's request is accepted by the stand-in; its frames reach
// the recording whole, whatever the boundary form, read by ffmpeg.
TEST_P(CameraTypes, RequestIsAcceptedAndFramesArriveWhole) {
    const TypeCase &c = GetParam();
    StartCamera({"--type", c.standinType, "--boundary-form", c.boundaryForm, "--user", "admin",
                 "--password", "se:cret", "--fps", "0", "--frames", "6", "--once"});
    StartVidula({{"ipcam_type", c.configType},
                 {"ipcam_http_command", c.httpCommand},
                 {"ipcam_username", "admin"},
                 {"ipcam_password", "se:cret"},
                 {"ipcam_fps", "15"}});
    EXPECT_TRUE(camera_->WaitForLine(std::string("request: ") + c.requestLine + "\n"));
    EXPECT_TRUE(camera_->WaitForLine("header: Authorization: Basic YWRtaW46c2U6Y3JldA==\n"));
    ASSERT_TRUE(camera_->WaitForLine("sent 6 frames")) << camera_->Output();
    EXPECT_TRUE(WaitLine("IP camera is connected"));
    EXPECT_TRUE(WaitLine("multipart boundary=\"ipcamframe\""));
    ASSERT_TRUE(WaitLine("Error: IP camera is disconnected")) << vidula_->Output();
    // The parser took the frames alternately into buffers 0 and 1.
    std::string out = vidula_->Output();
    std::string prefix = "(VIDULA-" + std::to_string(vidula_->pid()) + ") Frame size [";
    for (int i = 0; i < 6; i++) {
        std::string frame = prefix + std::to_string(i % 2) + "]=(";
        size_t at = out.find(frame);
        ASSERT_NE(std::string::npos, at) << i << out;
        out = out.substr(at + frame.size());
    }
    std::vector<std::string> files;
    ASSERT_TRUE(harness::WaitUntil([&] {
        files = ClosedRecordings(root_.At("rec"));
        return !files.empty();
    }));
    int frames = 0;
    for (const std::string &file : files) {
        harness::RunResult probe = harness::Run(
            {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
             "stream=nb_read_frames", "-of", "default=nw=1:nk=1", file});
        EXPECT_EQ(0, probe.status) << probe.output;
        frames += atoi(probe.output.c_str());
        harness::RunResult decode =
            harness::Run({"ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"});
        EXPECT_EQ("", decode.output) << file;
    }
    EXPECT_EQ(6, frames);
}

INSTANTIATE_TEST_SUITE_P(
    Camera, CameraTypes,
    ::testing::Values(TypeCase{"IPCAM_ZORVAN_30", "zorvan", "plain", "/x",
                               "GET /mjpg/video.mjpg HTTP/1.0"},
                      TypeCase{"IPCAM_AXIS", "axis", "quoted", "/x",
                               "GET /axis-cgi/mjpg/video.cgi?fps=15&resolution=320x240 HTTP/1.0"},
                      TypeCase{"IPCAM_OTHER", "other", "dashed", "/cgi-bin/stream.cgi?ch=1",
                               "GET /cgi-bin/stream.cgi?ch=1 HTTP/1.0"}),
    [](const ::testing::TestParamInfo<TypeCase> &c) { return std::string(c.param.standinType); });

struct FaultCase {
    const char *name;
    std::vector<std::string> standin;  // stand-in options
    const char *error;                 // the error line
    int code;                          // manager record; 0: none
    const char *notice;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class CameraFaults : public CameraRun, public ::testing::WithParamInterface<FaultCase> {};

// A fault that ends the connection: its error line on the console and the
// log queue, its manager record, and a new connection afterwards.
TEST_P(CameraFaults, ClosesWithItsMessageAndReconnects) {
    const FaultCase &c = GetParam();
    std::vector<std::string> args = {"--user", "admin", "--password", "secret"};
    args.insert(args.end(), c.standin.begin(), c.standin.end());  // later options win
    StartCamera(args);
    StartVidula({{"ipcam_username", "admin"}, {"ipcam_password", "secret"}});
    ASSERT_TRUE(WaitLine(std::string("Error: ") + c.error)) << vidula_->Output();
    EXPECT_TRUE(NextLogError(c.error));
    if (c.code != 0) {
        EXPECT_TRUE(NextManager(c.code, c.notice));
    }
    EXPECT_TRUE(camera_->WaitForCount("connection from", 2)) << "reconnected";
    EXPECT_TRUE(vidula_->Running());
}

INSTANTIATE_TEST_SUITE_P(
    Camera, CameraFaults,
    ::testing::Values(
        FaultCase{"status503",
                  {"--fault", "status=503"},
                  "HTTP return error code (503)",
                  201,
                  "HTTP return error code (503)"},
        FaultCase{"wrongPassword",
                  {"--password", "other"},
                  "HTTP return error code (401)",
                  202,
                  "username/password mismatch"},
        FaultCase{
            "noReason", {"--fault", "no-reason"}, "Unknown protocol", 201, "Unknown protocol"},
        FaultCase{"notHttp", {"--fault", "not-http"}, "Unknown protocol", 201, "Unknown protocol"},
        FaultCase{
            "longStatus", {"--fault", "long-status"}, "Unknown protocol", 201, "Unknown protocol"},
        FaultCase{
            "longHead", {"--fault", "long-head"}, "Unknown protocol", 201, "Unknown protocol"},
        FaultCase{"endlessHead",
                  {"--fault", "endless-head"},
                  "Unknown protocol",
                  201,
                  "Unknown protocol"},
        FaultCase{"garbage", {"--fault", "garbage"}, "Unknown protocol", 201, "Unknown protocol"},
        FaultCase{"closeMidFrame",
                  {"--fault", "close-mid-frame", "--frames", "2"},
                  "IP camera is disconnected",
                  0,
                  ""}),
    [](const ::testing::TestParamInfo<FaultCase> &c) { return std::string(c.param.name); });

struct SkipCase {
    const char *name;
    std::vector<std::string> standin;
    std::string line;   // a verbose line that shows the fault was met
    bool framesFollow;  // good frames are still taken afterwards
};

void PrintTo(const SkipCase &c, std::ostream *os) { *os << c.name; }

class CameraSkips : public CameraRun, public ::testing::WithParamInterface<SkipCase> {};

// Faults inside the stream cost frames, never the connection or the loop.
TEST_P(CameraSkips, SkipsAndStaysConnected) {
    const SkipCase &c = GetParam();
    StartCamera(c.standin);
    StartVidula();
    ASSERT_TRUE(vidula_->WaitForLine(c.line)) << vidula_->Output();
    if (c.framesFollow) {
        std::string out = vidula_->Output();
        int before = vidula_->Count(") Frame size [");
        EXPECT_TRUE(vidula_->WaitForCount(") Frame size [", before + 3)) << out;
    }
    EXPECT_EQ(1, camera_->Count("connection from")) << "the connection was kept";
    EXPECT_EQ(0, vidula_->Count(") Error: IP camera")) << vidula_->Output();
    EXPECT_EQ(0, vidula_->Count(") Error: Unknown protocol")) << vidula_->Output();
    vidula_->Signal(SIGTERM);
    EXPECT_EQ(1, vidula_->WaitExit());
}

INSTANTIATE_TEST_SUITE_P(
    Camera, CameraSkips,
    ::testing::Values(
        SkipCase{"oversize",
                 {"--fault", "oversize", "--fault-at", "1", "--fps", "50"},
                 ") Error: Frame size [1] (230401) is larger than size of frame buffer (230400). "
                 "Skip this frame...\n",
                 true},
        SkipCase{"noLength",
                 {"--fault", "no-length", "--fps", "0"},
                 ") Buffer full -- skip this frame\n",
                 false},
        SkipCase{"lengthNoBlank",
                 {"--fault", "length-no-blank", "--pad-to", "12345", "--fps", "50"},
                 ") Frame size [0]=(2345)\n",
                 false},
        SkipCase{
            "hugeLength", {"--fault", "huge-length", "--fps", "50"}, "Skip this frame...\n", false},
        SkipCase{"dribble",
                 {"--fault", "dribble", "--size", "64x48", "--dribble-us", "20"},
                 ") Frame size [1]=(",
                 true},
        SkipCase{"garbageBody",
                 {"--fault", "garbage-body", "--fps", "0"},
                 ") IP camera is connected\n",
                 false}),
    [](const ::testing::TestParamInfo<SkipCase> &c) { return std::string(c.param.name); });

// An error status is logged once per episode; the manager hears of every
// one; the 2nd attempt logs "IP camera is not connected" and the 3rd
// notifies 200.
TEST_F(CameraRun, ErrorStatusIsLoggedOncePerEpisodeAndAttemptsAreCounted) {
    StartCamera({"--fault", "status=404", "--no-auth"});
    StartVidula();
    ASSERT_TRUE(camera_->WaitForCount("404 sent", 3)) << vidula_->Output();
    std::vector<std::string> expected = {
        "201 HTTP return error code (404)",
        "201 HTTP return error code (404)",
        "200 fail to connect IP camera",
        "201 HTTP return error code (404)",
    };
    std::vector<std::string> records;
    ASSERT_TRUE(harness::WaitUntil([&] {
        for (const std::string &r : PendingManager()) records.push_back(r);
        return records.size() >= expected.size();
    }));
    records.resize(expected.size());
    EXPECT_EQ(expected, records);
    EXPECT_EQ(1, vidula_->Count(Line("Error: HTTP return error code (404)")));
    EXPECT_EQ(1, vidula_->Count(Line("Error: IP camera is not connected")));
}

// A port that refuses: the connect fails after it was started, the error
// event closes the socket, and the back-off counts the attempts.
TEST_F(CameraRun, RefusedPortIsRetriedWithBackOff) {
    StartCamera({"--fault", "refuse"});
    StartVidula();
    EXPECT_TRUE(vidula_->WaitForLine(Line("IP camera connection report POLLERR")));
    EXPECT_TRUE(WaitLine("Error: IP camera is not connected"));
    EXPECT_TRUE(NextLogError("IP camera is not connected"));
    EXPECT_TRUE(NextManager(200, "fail to connect IP camera"));
    EXPECT_TRUE(vidula_->WaitForCount(Line("Connecting to IP camera"), 3));
    EXPECT_EQ(1, vidula_->Count("IP camera is not connected"));
    EXPECT_TRUE(vidula_->Running());
}

// Every HTTP 200 answer resets the attempt count and every completed connect
// the delay, so a camera that keeps closing after a few frames is never
// reported as unreachable.
TEST_F(CameraRun, GoodAnswersResetTheCounters) {
    StartCamera({"--frames", "2", "--fps", "0"});
    StartVidula();
    ASSERT_TRUE(camera_->WaitForCount("sent 2 frames", 4)) << vidula_->Output();
    EXPECT_TRUE(vidula_->WaitForCount(Line("IP camera is connected"), 4));
    EXPECT_EQ(0, vidula_->Count("IP camera is not connected"));
    for (const std::string &r : PendingManager()) EXPECT_NE(0u, r.find("200 ")) << r;
}

// A reset reaches the loop as an error event: closed without a message to
// the manager, then reconnected.
TEST_F(CameraRun, ResetConnectionIsClosedQuietly) {
    StartCamera({"--fault", "reset", "--frames", "2", "--fps", "0", "--no-auth"});
    StartVidula();
    EXPECT_TRUE(vidula_->WaitForLine(Line("IP camera connection report POLLERR")));
    EXPECT_TRUE(camera_->WaitForCount("connection from", 2));
    for (const std::string &r : PendingManager()) EXPECT_NE(0u, r.find("300 ")) << r;
    EXPECT_EQ(0, vidula_->Count("IP camera connection error"));
}

// While the camera stalls, the main loop keeps serving signals.
TEST_F(CameraRun, StalledCameraDoesNotStallTheLoop) {
    StartCamera({"--fault", "stall", "--frames", "2", "--fps", "0"});
    StartVidula();
    ASSERT_TRUE(camera_->WaitForLine("stalling"));
    ASSERT_TRUE(vidula_->WaitForCount(") Frame size [", 2));
    vidula_->Signal(SIGTERM);
    EXPECT_EQ(1, vidula_->WaitExit());
    EXPECT_TRUE(vidula_->WaitForLine(Line("Program shut down")));
}

// An address that does not resolve ends vidula after telling the manager.
TEST_F(CameraRun, UnresolvableAddressShutsDown) {
    StartCamera({});
    StartVidula({{"ipcam_address", "camera..invalid"}});
    EXPECT_EQ(1, vidula_->WaitExit());
    EXPECT_NE(std::string::npos, vidula_->Output().find(Line("Error: invalid IP camera address")));
    EXPECT_TRUE(NextManager(200, "invalid IP camera address"));
    EXPECT_EQ(0, camera_->Count("connection from"));
}

}  // namespace
