// A bare client that connects, as the user it runs as, and attaches
// shared-memory segments through MIT-SHM:
//
//   shm_attach_client [--cookie HEX] DISPLAY [SHMID:ro|rw ...]
//
// It presents the MIT-MAGIC-COOKIE-1 HEX when given, and prints
// "connected" or "refused: REASON", then one line per attach: "ok" or
// "error CODE value BAD major MAJOR minor MINOR seq SEQ", where SEQ is the
// error's sequence number minus the attach's own ("seq 0" is the
// attach's).  Exits 0 when it got an answer to everything, 1 when the
// display cannot be reached.  Tests run it as another user to see what
// the server's checks of that user's credentials answer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "RawClient.h"

using proxytest::RawClient;
using proxytest::RequestBytes;

namespace {

constexpr uint8_t kGetInputFocus = 43;
constexpr uint8_t kShmAttach = 1;

}  // namespace

int main(int argc, char **argv) {
    int first = 1;
    std::string cookie;
    if (argc > 2 && std::strcmp(argv[1], "--cookie") == 0) {
        for (const char *hex = argv[2]; hex[0] && hex[1]; hex += 2)
            cookie.push_back(char(std::stoi(std::string(hex, 2), nullptr, 16)));
        first = 3;
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: %s [--cookie HEX] DISPLAY [SHMID:ro|rw ...]\n", argv[0]);
        return 1;
    }
    const char *display = argv[first];
    RawClient client;
    std::string refusal;
    if (!client.open(display, false, cookie.empty() ? "" : "MIT-MAGIC-COOKIE-1", cookie,
                     &refusal)) {
        if (refusal.empty()) {
            std::fprintf(stderr, "cannot open %s\n", display);
            return 1;
        }
        std::printf("refused: %s\n", refusal.c_str());
        return 0;
    }
    std::printf("connected\n");
    uint16_t sequence = 0;
    bool present = false;
    uint8_t major = client.queryExtension("MIT-SHM", ++sequence, &present);
    if (!present) {
        std::fprintf(stderr, "no MIT-SHM on %s\n", display);
        return 1;
    }
    for (int i = first + 1; i < argc; ++i) {
        const char *colon = std::strchr(argv[i], ':');
        bool readOnly = colon && std::strncmp(colon + 1, "ro", 2) == 0;
        // ":long": one word more than the request has.
        bool tooLong = colon && std::strstr(colon + 1, ":long") != nullptr;
        uint32_t shmid = uint32_t(std::strtoul(argv[i], nullptr, 10));
        const uint16_t attach = ++sequence;
        const uint16_t sync = ++sequence;
        RequestBytes request(false, major, kShmAttach);
        request.u32(client.newId()).u32(shmid).u8(readOnly ? 1 : 0).pad();
        if (tooLong) request.u32(0);
        client.send(request.finish());
        client.send(RequestBytes(false, kGetInputFocus).finish());
        std::string outcome = "ok";
        std::vector<uint8_t> packet;
        for (;;) {
            if (!client.read(packet)) {
                std::fprintf(stderr, "no answer to attach %d\n", i - first);
                return 1;
            }
            uint16_t seq = client.get16(packet, 2);
            if (packet[0] == 0)
                outcome = "error " + std::to_string(packet[1]) + " value " +
                          std::to_string(client.get32(packet, 4)) + " major " +
                          std::to_string(packet[10]) + " minor " +
                          std::to_string(client.get16(packet, 8)) + " seq " +
                          std::to_string(int(seq) - int(attach));
            if ((packet[0] == 0 || packet[0] == 1) && seq == sync)
                break;
        }
        std::printf("%s\n", outcome.c_str());
    }
    return 0;
}
