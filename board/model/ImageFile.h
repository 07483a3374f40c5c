// Still pictures for the image source: binary or plain PPM, and JPEG.
#pragma once

#include <string>

#include "model/Frame.h"

namespace zelboard {

bool loadImageFile(const std::string &path, RgbImage *image, std::string *error);

}  // namespace zelboard
