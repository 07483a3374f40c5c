// The board as the proxy sees it: every request of the extension goes
// through the dispatcher to its handler; a client that leaves takes its
// state with it.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "core/Extension.h"
#include "handlers/Dispatcher.h"
#include "handlers/LentSegments.h"
#include "handlers/RequestLog.h"
#include "model/Board.h"

namespace zelboard {

class BoardControl;
class ControlSocket;

class VideoBoard : public ExtensionHandler {
public:
    VideoBoard(std::unique_ptr<Board> board, std::unique_ptr<RequestLog> log);
    ~VideoBoard() override;

    Action handle(const Request &request) override { return dispatcher_.dispatch(request); }
    std::vector<std::string> observedExtensions() const override {
        return dispatcher_.observedExtensions();
    }
    std::optional<Action> observe(const Request &request) override;
    std::vector<uint8_t> observedCoreRequests() const override;
    Hold observeCore(const Request &request) override;
    bool lendsSegments() const override { return lent_ && lent_->lends(); }
    std::optional<LentSegment> lendSegment(size_t bytes) override {
        return lent_ ? lent_->lend(bytes) : std::nullopt;
    }
    void clientGone(uint32_t clientId) override;

    // Serves the board's status and takes control commands on a control
    // socket until destroyed.
    bool startControlSocket(const std::string &display, std::string *error);
    BoardControl &control() { return *boardControl_; }
    // The board's status with the fails and delays in force.
    nlohmann::json status() const;

    Board &board() { return *board_; }
    Dispatcher &dispatcher() { return dispatcher_; }

private:
    std::unique_ptr<Board> board_;
    std::unique_ptr<RequestLog> log_;
    Dispatcher dispatcher_;
    std::unique_ptr<BoardControl> boardControl_;
    std::unique_ptr<LentSegments> lent_;  // null without an upstream
    std::unique_ptr<ControlSocket> control_;
};

// Every request the board serves, compressed images included.
void registerAllRequests(Dispatcher &dispatcher, Board &board);

}  // namespace zelboard
