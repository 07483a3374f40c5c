/*
 * Joins one Board to the proxy's callbacks. Construction fills the dispatcher with handlers that
 * keep a reference to the board, so the board must outlive them. Requests of other extensions are
 * matched by major number to an extension the dispatcher observes, while core requests go straight
 * to the lifetime and drawing observers. The status merges the board's figures with the
 * dispatcher's faults and the count of lent segments, and is also what the control socket serves.
 */
#include "handlers/VideoBoard.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "handlers/CompressedImageRequests.h"
#include "handlers/ObservedDrawing.h"
#include "handlers/ObservedLifetimes.h"
#include "handlers/RequestArgs.h"
#include "model/Compositor.h"
#include "status/BoardControl.h"
#include "status/ControlSocket.h"

namespace zelboard {

void registerAllRequests(Dispatcher &dispatcher, Board &board) {
    registerVideoRequests(dispatcher, board);
    registerSelectionRequests(dispatcher, board);
    registerQueryRequests(dispatcher, board);
    registerValueRequests(dispatcher, board);
    registerStringRequests(dispatcher, board);
    registerOutputRequests(dispatcher, board);
    registerRecordedRequests(dispatcher, board);
    // The one call site of the compressed-image requests (board/jpeg/).
    registerCompressedImageRequests(dispatcher, board);
}

// The initialisers read board_, log_ and dispatcher_, so the header must go on declaring them in
// this order, ahead of boardControl_.
VideoBoard::VideoBoard(std::unique_ptr<Board> board, std::unique_ptr<RequestLog> log)
    : board_(std::move(board)), log_(std::move(log)), dispatcher_(*board_, log_.get()),
      boardControl_(std::make_unique<BoardControl>(*board_, dispatcher_.faults(), log_.get())) {
    registerAllRequests(dispatcher_, *board_);
    // Without both an upstream and a pool lent_ stays null: lendsSegments() is then false and
    // sharedPuts is 0.
    if (board_->upstream() && board_->bufferPool())
        lent_ = std::make_unique<LentSegments>(*board_->upstream(), board_->bufferPool());
}

VideoBoard::~VideoBoard() {
    // Work still waiting on the server ends while the handlers that
    // started it are still there.
    board_->closeUpstream();
}

std::optional<Action> VideoBoard::observe(const Request &request) {
    std::string extension = dispatcher_.extensionOfMajor(request.major);
    if (extension.empty()) {
        // The loop runs on after a match, so one unknown major records the majors of all observed
        // extensions.
        for (const std::string &name : dispatcher_.observedExtensions()) {
            uint8_t major = board_->services().upstreamMajor(name);
            dispatcher_.setObservedMajor(name, major);
            if (major == request.major) extension = name;
        }
    }
    if (extension.empty()) return std::nullopt;
    return dispatcher_.observeRequest(extension, request);
}

std::vector<uint8_t> VideoBoard::observedCoreRequests() const {
    std::vector<uint8_t> majors = observedLifetimeRequests();
    if (board_->compositor()) {
        // A major that both lists hold is reported once.
        for (uint8_t major : observedDrawingRequests())
            if (std::find(majors.begin(), majors.end(), major) == majors.end())
                majors.push_back(major);
    }
    return majors;
}

ExtensionHandler::Hold VideoBoard::observeCore(const Request &request) {
    observeLifetime(*board_, request);
    Compositor *compositor = board_->compositor();
    return compositor ? observeDrawing(*compositor, request) : Hold{};
}

void VideoBoard::clientGone(uint32_t clientId) {
    board_->clientGone(clientId);
    dispatcher_.clientGone(clientId);
}

bool VideoBoard::startControlSocket(const std::string &display, std::string *error) {
    // The callbacks use this and a raw pointer to boardControl_. control_ is declared last and so
    // destroyed first, while both are still there.
    BoardControl *control = boardControl_.get();
    control_ = ControlSocket::listen(
        board_->services(), controlSocketPath(display), [this] { return status(); },
        [control](std::vector<std::string> words, ControlSocket::Answer answer) {
            control->run(words, std::move(answer));
        },
        error);
    return control_ != nullptr;
}

nlohmann::json VideoBoard::status() const {
    nlohmann::json s = board_->status();
    nlohmann::json faults = dispatcher_.faults().status();
    s["fails"] = faults["fails"];
    s["delays"] = faults["delays"];
    s["sharedPuts"] = lent_ ? lent_->lentCount() : 0;
    return s;
}

}  // namespace zelboard
