// Registration point of the compressed-image requests: put compressed
// image (118), get compressed image (119), put table (120), shared-memory
// put (123) and get (124).
//
// VideoBoard calls registerCompressedImageRequests() once, right after
// registering the video requests; it is the only call site.  The JPEG
// engine in board/jpeg/ defines it (board/jpeg/jpeg.cmake adds its sources
// to zelboard_board) and adds its handlers with Dispatcher::add(); it may
// also observe "MIT-SHM" requests and hook onClientGone().  Through the
// Board it reaches the upstream connection (Board::upstream(),
// Board::drawableInfo(), Board::putPixels(), Board::readPixels()), the
// scaler (model/Scaler.h) and the proxy's services.
#pragma once

namespace zelboard {

class Dispatcher;
class Board;

void registerCompressedImageRequests(Dispatcher &dispatcher, Board &board);

}  // namespace zelboard
