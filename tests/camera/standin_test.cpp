// standin_test.cpp -- the camera stand-in, read by curl, ffmpeg and a plain socket client.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "harness.h"

namespace {

const char kZorvanRequest[] =
    "GET /mjpg/video.mjpg HTTP/1.0\r\nAuthorization: Basic Og==\r\n"
    "Accept: image/jpeg,*/*\r\nConnection: Keep-Alive\r\n\r\n";

// What a plain client read: the bytes, and how the stream ended (0: the
// camera closed, else the errno of the failed read).
struct Reply {
    std::string bytes;
    int endError = -1;
};

// One part of a multipart stream, cut by its Content-Length.
struct Part {
    std::string head;  // boundary line and part headers, up to the empty line
    std::string image;
};

class StandIn : public ::testing::Test {
  protected:
    void Start(std::vector<std::string> args) {
        args.insert(args.begin(), {harness::BinDir() + "/ipcam_standin", "--port", "0"});
        camera_.reset(new harness::Process(args));
        ASSERT_TRUE(camera_->WaitForLine("listening on 127.0.0.1:")) << camera_->Output();
        std::string out = camera_->Output();
        port_ = atoi(out.c_str() + out.find("127.0.0.1:") + 10);
        ASSERT_GT(port_, 0);
    }

    int Connect(int *error = nullptr) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
            if (error) *error = errno;
            close(fd);
            return -1;
        }
        return fd;
    }

    // Sends request and reads until the camera closes or limit bytes came.
    Reply Fetch(const std::string &request, size_t limit = 1 << 24) {
        Reply r;
        int fd = Connect();
        EXPECT_GE(fd, 0);
        if (fd < 0) return r;
        EXPECT_EQ(static_cast<ssize_t>(request.size()), write(fd, request.data(), request.size()));
        char buf[65536];
        while (r.bytes.size() < limit) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) break;  // a guard against a hang, not a measure
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0) {
                r.endError = n == 0 ? 0 : errno;
                break;
            }
            r.bytes.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        return r;
    }

    std::string Line(const std::string &bytes, size_t from = 0) {
        return bytes.substr(from, bytes.find("\r\n", from) - from);
    }

    // Cuts the parts after the response head (when there is one: curl keeps
    // only the body); stops at the first incomplete part.
    std::vector<Part> Parts(const std::string &bytes, bool withHead = true) {
        std::vector<Part> parts;
        size_t pos = withHead ? bytes.find("\r\n\r\n") : 0;
        if (pos == std::string::npos) return parts;
        for (pos += withHead ? 4 : 0;;) {
            size_t headEnd = bytes.find("\r\n\r\n", pos);
            if (headEnd == std::string::npos) break;
            Part p;
            p.head = bytes.substr(pos, headEnd - pos);
            size_t at = p.head.find("Content-Length: ");
            if (at == std::string::npos) break;
            size_t size = strtoul(p.head.c_str() + at + 16, nullptr, 10);
            if (headEnd + 4 + size + 2 > bytes.size()) break;
            p.image = bytes.substr(headEnd + 4, size);
            EXPECT_EQ("\r\n", bytes.substr(headEnd + 4 + size, 2));
            parts.push_back(p);
            pos = headEnd + 4 + size + 2;
        }
        return parts;
    }

    static bool IsJpeg(const std::string &image) {
        return image.size() > 4 && image.compare(0, 2, "\xFF\xD8") == 0 &&
               image.compare(image.size() - 2, 2, "\xFF\xD9") == 0;
    }

    harness::TempRoot root_;
    std::unique_ptr<harness::Process> camera_;
    int port_ = 0;
};

// curl reads a finite stream twice from one stand-in; every image is a JPEG
// of the chosen size that ffprobe reads.
TEST_F(StandIn, CurlReadsWholeStreamOnEveryConnection) {
    Start({"--size", "160x120", "--fps", "0", "--frames", "3"});
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/mjpg/video.mjpg";
    for (int run = 1; run <= 2; run++) {
        std::string out = root_.At("stream" + std::to_string(run));
        harness::RunResult r = harness::Run({"curl", "-s", "-u", ":", "-o", out, url});
        ASSERT_EQ(0, r.status) << r.output;
        std::vector<Part> parts = Parts(harness::ReadFile(out), false);
        ASSERT_EQ(3u, parts.size());
        for (const Part &p : parts) {
            EXPECT_EQ(0u, p.head.find("--ipcamframe\r\nContent-Type: image/jpeg\r\n")) << p.head;
            EXPECT_TRUE(IsJpeg(p.image));
        }
        std::string jpeg = root_.Write("frame.jpg", parts[2].image);
        r = harness::Run({"ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_name,width,height", "-of", "compact", jpeg});
        EXPECT_EQ("stream|codec_name=mjpeg|width=160|height=120\n", r.output);
        ASSERT_TRUE(camera_->WaitForCount("sent 3 frames", run)) << camera_->Output();
    }
    EXPECT_EQ(2, camera_->Count("request: GET /mjpg/video.mjpg HTTP/1.1"));
}

// ffmpeg watches the endless stream; the running frame number makes every
// picture differ.
TEST_F(StandIn, FfmpegDecodesMovingPictures) {
    Start({"--size", "96x64", "--fps", "0"});
    std::string url = "http://:@127.0.0.1:" + std::to_string(port_) + "/mjpg/video.mjpg";
    harness::RunResult r =
        harness::Run({"ffmpeg", "-v", "error", "-i", url, "-frames:v", "4", "-f", "framemd5", "-"});
    ASSERT_EQ(0, r.status) << r.output;
    std::vector<std::string> sums;
    for (size_t at = r.output.find("\n0,"); at != std::string::npos;
         at = r.output.find("\n0,", at + 1)) {
        std::string line = r.output.substr(at + 1, r.output.find('\n', at + 1) - at - 1);
        EXPECT_NE(std::string::npos, line.find(" 9216,")) << line;  // 96 x 64, 4:2:0
        sums.push_back(line.substr(line.rfind(',') + 1));
    }
    ASSERT_EQ(4u, sums.size()) << r.output;
    for (size_t i = 1; i < sums.size(); i++) EXPECT_NE(sums[i - 1], sums[i]);
}

// The request line of each camera type and the Basic credentials.
struct RequestCase {
    const char *name;
    std::vector<std::string> args;
    std::string request;
    const char *statusLine;
};

void PrintTo(const RequestCase &c, std::ostream *os) { *os << c.name; }

class StandInRequest : public StandIn, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(StandInRequest, AnswersByTypeAndCredentials) {
    const RequestCase &c = GetParam();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--frames", "1", "--fps", "0", "--once"});
    Start(args);
    Reply r = Fetch(c.request);
    EXPECT_EQ(0, r.endError);
    EXPECT_EQ(c.statusLine, Line(r.bytes));
    ASSERT_EQ(0, camera_->WaitExit()) << camera_->Output();
    std::string status = std::string(c.statusLine).substr(9, 3);
    if (status == "200") {
        EXPECT_EQ(1u, Parts(r.bytes).size());
        EXPECT_EQ(1, camera_->Count("sent 1 frames"));
    } else {
        EXPECT_EQ(1, camera_->Count(status + " sent"));
        EXPECT_EQ(1, camera_->Count("sent 0 frames"));
    }
    if (status == "401") {
        EXPECT_NE(std::string::npos, r.bytes.find("\r\nWWW-Authenticate: Basic realm="));
    }
}

const char kAxisLine[] = "GET /axis-cgi/mjpg/video.cgi?fps=15&resolution=640x480 HTTP/1.0\r\n";
const char kAdminAuth[] = "Authorization: Basic YWRtaW46c2U6Y3JldA==\r\n\r\n";  // admin:se:cret

INSTANTIATE_TEST_SUITE_P(
    Table, StandInRequest,
    ::testing::Values(
        RequestCase{"zorvan", {"--type", "zorvan"}, kZorvanRequest, "HTTP/1.0 200 OK"},
        RequestCase{"zorvanHttp11",
                    {"--type", "zorvan"},
                    "GET /mjpg/video.mjpg HTTP/1.1\r\nAuthorization: Basic Og==\r\n\r\n",
                    "HTTP/1.0 404 Not Found"},
        RequestCase{"axis",
                    {"--type", "axis"},
                    std::string(kAxisLine) + "Authorization: Basic Og==\r\n\r\n",
                    "HTTP/1.0 200 OK"},
        RequestCase{"axisNoQuery",
                    {"--type", "axis"},
                    "GET /axis-cgi/mjpg/video.cgi HTTP/1.0\r\nAuthorization: Basic Og==\r\n\r\n",
                    "HTTP/1.0 404 Not Found"},
        RequestCase{"otherAnyGet",
                    {"--type", "other"},
                    "GET /video/feed?x=1 HTTP/1.0\r\nAuthorization: Basic Og==\r\n\r\n",
                    "HTTP/1.0 200 OK"},
        RequestCase{"credentials",
                    {"--user", "admin", "--password", "se:cret"},
                    std::string(kAxisLine) + kAdminAuth,
                    "HTTP/1.0 200 OK"},
        RequestCase{"wrongPassword",
                    {"--user", "admin", "--password", "secret"},
                    std::string(kAxisLine) + kAdminAuth,
                    "HTTP/1.0 401 Unauthorized"},
        RequestCase{"emptyCredentialsStillNeedHeader",
                    {},
                    "GET /mjpg/video.mjpg HTTP/1.0\r\n\r\n",
                    "HTTP/1.0 401 Unauthorized"},
        RequestCase{
            "noAuth", {"--no-auth"}, "GET /mjpg/video.mjpg HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"}),
    [](const ::testing::TestParamInfo<RequestCase> &c) { return c.param.name; });

// The three ways of writing the boundary parameter; the part lines never change.
struct BoundaryCase {
    const char *form;
    const char *header;
};

void PrintTo(const BoundaryCase &c, std::ostream *os) { *os << c.form; }

class StandInBoundary : public StandIn, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(StandInBoundary, HeaderFormAndPartLines) {
    Start({"--boundary", "myboundary", "--boundary-form", GetParam().form, "--frames", "2", "--fps",
           "0", "--size", "32x32", "--once"});
    Reply r = Fetch(kZorvanRequest);
    ASSERT_EQ(0, r.endError);
    std::string head = r.bytes.substr(0, r.bytes.find("\r\n\r\n") + 2);
    EXPECT_EQ(0u, head.find("HTTP/1.0 200 OK\r\n"));
    EXPECT_NE(std::string::npos, head.find(std::string("\r\n") + GetParam().header + "\r\n"))
        << head;
    std::vector<Part> parts = Parts(r.bytes);
    ASSERT_EQ(2u, parts.size());
    for (const Part &p : parts) EXPECT_EQ("--myboundary", Line(p.head + "\r\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, StandInBoundary,
    ::testing::Values(
        BoundaryCase{"plain", "Content-Type: multipart/x-mixed-replace;boundary=myboundary"},
        BoundaryCase{"quoted", "Content-Type: multipart/x-mixed-replace;boundary=\"myboundary\""},
        BoundaryCase{"dashed", "Content-Type: multipart/x-mixed-replace;boundary=--myboundary"}),
    [](const ::testing::TestParamInfo<BoundaryCase> &c) { return c.param.form; });

// The fault modes, checked at the byte level.
TEST_F(StandIn, StatusAndHeadFaults) {
    struct {
        const char *fault;
        void (*check)(const std::string &bytes);
    } cases[] = {
        {"status=500",
         [](const std::string &b) {
             EXPECT_EQ(0u, b.find("HTTP/1.0 500 Internal Server Error\r\n"));
         }},
        {"no-reason",
         [](const std::string &b) { EXPECT_EQ(0u, b.find("HTTP/1.0 200\r\nServer:")); }},
        {"not-http", [](const std::string &b) { EXPECT_NE(0, b.compare(0, 5, "HTTP/")); }},
        {"long-status", [](const std::string &b) { EXPECT_GT(b.find("\r\n"), 64u); }},
        {"long-head",
         [](const std::string &b) {
             size_t at = b.find("\r\nContent-Type: multipart/x-mixed-replace;boundary=");
             EXPECT_NE(std::string::npos, at);
             EXPECT_GT(at, 1024u);
         }},
        {"endless-head",
         [](const std::string &b) {
             EXPECT_EQ(std::string::npos, b.find("\r\n\r\n"));
             EXPECT_EQ(0u, b.find("HTTP/1.0 200 OK\r\nX-Padding-"));
         }},
        {"garbage", [](const std::string &b) { EXPECT_NE(0, b.compare(0, 5, "HTTP/")); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        Start({"--fault", c.fault, "--fps", "0", "--frames", "1", "--size", "32x32"});
        Reply r = Fetch(kZorvanRequest, 1 << 16);  // endless-head would never end
        ASSERT_GT(r.bytes.size(), 16u);
        c.check(r.bytes);
    }
}

TEST_F(StandIn, PartHeaderFaults) {
    Start({"--fault", "no-length", "--fps", "0", "--frames", "2", "--size", "32x32", "--once"});
    Reply r = Fetch(kZorvanRequest);
    EXPECT_EQ(std::string::npos, r.bytes.find("Content-Length"));
    EXPECT_NE(std::string::npos,
              r.bytes.find("--ipcamframe\r\nContent-Type: image/jpeg\r\n\r\n\xFF\xD8"));

    Start({"--fault", "length-no-blank", "--pad-to", "12345", "--size", "160x120", "--fps", "0",
           "--frames", "1", "--once"});
    r = Fetch(kZorvanRequest);
    size_t at = r.bytes.find("\r\nContent-Length:12345\r\n\r\n");
    ASSERT_NE(std::string::npos, at);
    std::string image = r.bytes.substr(at + 26, 12345);
    EXPECT_TRUE(IsJpeg(image));
    EXPECT_EQ("\r\n", r.bytes.substr(at + 26 + 12345));

    Start({"--fault", "huge-length", "--fps", "0", "--frames", "4", "--size", "32x32", "--once"});
    r = Fetch(kZorvanRequest);
    for (const char *length : {"99999999999999999999", "4294967297", "2147483647", "-1"}) {
        EXPECT_NE(std::string::npos,
                  r.bytes.find(std::string("\r\nContent-Length: ") + length + "\r\n"))
            << length;
    }
}

// The second image is one byte larger than a 32 x 24 frame buffer; it still decodes.
TEST_F(StandIn, OversizeImage) {
    Start({"--fault", "oversize", "--fault-at", "1", "--size", "32x24", "--fps", "0", "--frames",
           "3", "--once"});
    std::vector<Part> parts = Parts(Fetch(kZorvanRequest).bytes);
    ASSERT_EQ(3u, parts.size());
    EXPECT_LT(parts[0].image.size(), 32u * 24 * 3);
    EXPECT_EQ(32u * 24 * 3 + 1, parts[1].image.size());
    EXPECT_LT(parts[2].image.size(), 32u * 24 * 3);
    std::string jpeg = root_.Write("big.jpg", parts[1].image);
    harness::RunResult r = harness::Run(
        {"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", jpeg});
    EXPECT_EQ("32,24\n", r.output);
}

// Dribbling changes the writes, not the bytes.
TEST_F(StandIn, DribbleSendsTheSameStream) {
    Start({"--fault", "dribble", "--dribble-us", "0", "--size", "16x16", "--fps", "0", "--frames",
           "2", "--once"});
    Reply r = Fetch(kZorvanRequest);
    EXPECT_EQ(0, r.endError);
    EXPECT_EQ(2u, Parts(r.bytes).size());
}

TEST_F(StandIn, CloseAndResetInTheMiddleOfAFrame) {
    Start(
        {"--fault", "close-mid-frame", "--frames", "2", "--size", "32x32", "--fps", "0", "--once"});
    Reply r = Fetch(kZorvanRequest);
    EXPECT_EQ(0, r.endError);  // an orderly close, not a reset
    std::vector<Part> parts = Parts(r.bytes);
    ASSERT_EQ(2u, parts.size());
    // A third part began after the second image and was cut off.
    size_t second = r.bytes.find(parts[1].image) + parts[1].image.size();
    EXPECT_NE(std::string::npos, r.bytes.find("--ipcamframe\r\nContent-Type", second));
    ASSERT_TRUE(camera_->WaitForLine("sent 2 frames"));

    Start({"--fault", "reset", "--frames", "1", "--size", "32x32", "--fps", "0", "--once"});
    r = Fetch(kZorvanRequest);
    EXPECT_EQ(ECONNRESET, r.endError);
}

// A stall keeps the connection open and silent until the client goes.
TEST_F(StandIn, StallUntilTheClientCloses) {
    Start({"--fault", "stall", "--frames", "1", "--size", "32x32", "--fps", "0", "--once"});
    int fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(strlen(kZorvanRequest)),
              write(fd, kZorvanRequest, strlen(kZorvanRequest)));
    ASSERT_TRUE(camera_->WaitForLine("stalling"));
    std::string bytes;
    char buf[65536];
    struct pollfd p = {fd, POLLIN, 0};
    while (Parts(bytes).empty() && poll(&p, 1, 20000) == 1) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    ASSERT_EQ(1u, Parts(bytes).size());
    // Everything was sent before "stalling": the connection is open and silent.
    EXPECT_EQ(-1, recv(fd, buf, sizeof(buf), MSG_DONTWAIT));
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_TRUE(camera_->Running());
    close(fd);
    EXPECT_EQ(0, camera_->WaitExit());
    EXPECT_EQ(1, camera_->Count("sent 1 frames"));
}

TEST_F(StandIn, RefusedPort) {
    Start({"--fault", "refuse"});
    int error = 0;
    EXPECT_EQ(-1, Connect(&error));
    EXPECT_EQ(ECONNREFUSED, error);
}

}  // namespace
