// Stand-in until the JPEG engine exists: the five compressed-image
// requests are refused as an unknown request would be.
#include "handlers/CompressedImageRequests.h"

#include "handlers/Dispatcher.h"
#include "XZelproto.h"

namespace zelboard {

void registerCompressedImageRequests(Dispatcher &dispatcher, Board &) {
    const std::pair<uint8_t, const char *> requests[] = {
        {X_ZelPutCImage, "PutCImage"},     {X_ZelGetCImage, "GetCImage"},
        {X_ZelPutTable, "PutTable"},       {X_ZelShmPutCImage, "ShmPutCImage"},
        {X_ZelShmGetCImage, "ShmGetCImage"},
    };
    for (auto [minor, name] : requests)
        dispatcher.add(minor, name, 4, [](const Request &, LogFields &) {
            return Decoded::error(kBadRequest, 0);
        });
}

}  // namespace zelboard
