# The board side of zelboard: its own connection to the X server, model,
# request handlers, status, assembly, and the JPEG engine
# (jpeg/jpeg.cmake).  Included from board/CMakeLists.txt; defines the
# library zelboard_board, which the program links together with the proxy.
set(ZELBOARD_BOARD_DIR ${CMAKE_CURRENT_LIST_DIR})

set(zelboard_board_sources
    xconn/XRequests.cpp
    xconn/Upstream.cpp
    xconn/BufferPool.cpp
    model/BoardDescription.cpp
    model/Sources.cpp
    model/FrameQueue.cpp
    model/MediaReader.cpp
    model/PictureConverter.cpp
    model/VideoFileSource.cpp
    model/LiveSource.cpp
    model/ImageFile.cpp
    model/ColourProcessing.cpp
    model/Scaler.cpp
    model/RowBands.cpp
    model/Nvram.cpp
    model/Inputs.cpp
    model/InputControl.cpp
    model/Painter.cpp
    model/Compositor.cpp
    model/WrittenFile.cpp
    model/OutputSinks.cpp
    model/Y4mSink.cpp
    model/VideoOutput.cpp
    model/Worker.cpp
    model/WorkBudget.cpp
    model/Board.cpp
    model/BoardStatus.cpp
    handlers/Errors.cpp
    handlers/RequestLog.cpp
    handlers/Dispatcher.cpp
    handlers/RequestFaults.cpp
    handlers/VideoRequests.cpp
    handlers/SelectionRequests.cpp
    handlers/QueryRequests.cpp
    handlers/ValueRequests.cpp
    handlers/StringRequests.cpp
    handlers/OutputRequests.cpp
    handlers/RecordedRequests.cpp
    handlers/ObservedDrawing.cpp
    handlers/ObservedLifetimes.cpp
    handlers/LentSegments.cpp
    handlers/VideoBoard.cpp
    status/ControlSocket.cpp
    status/ControlCommands.cpp
    status/BoardControl.cpp
    setup/BoardOptions.cpp)

list(TRANSFORM zelboard_board_sources PREPEND ${ZELBOARD_BOARD_DIR}/)
add_library(zelboard_board STATIC ${zelboard_board_sources})
target_include_directories(zelboard_board PUBLIC ${ZELBOARD_BOARD_DIR}
                           ${CMAKE_SOURCE_DIR}/lib/XZel)
# The per-pixel loops of the painting path are worth the compiler's
# vectoriser (see bench/painting).
set_source_files_properties(${ZELBOARD_BOARD_DIR}/model/Scaler.cpp
    ${ZELBOARD_BOARD_DIR}/model/ColourProcessing.cpp
    ${ZELBOARD_BOARD_DIR}/model/MediaReader.cpp
    ${ZELBOARD_BOARD_DIR}/model/PictureConverter.cpp PROPERTIES COMPILE_OPTIONS -O3)
# Capture devices (Video4Linux2, the lavfi virtual device) for live inputs.
pkg_check_modules(AVDEVICE REQUIRED IMPORTED_TARGET libavdevice)
target_link_libraries(zelboard_board PUBLIC PkgConfig::XCB PkgConfig::X11 PkgConfig::XEXT PkgConfig::JPEG
                      PkgConfig::AV PkgConfig::AVDEVICE Threads::Threads nlohmann_json::nlohmann_json)
# The vector loops (model/WidestVectors.h) pick their widest form as the
# program loads, unless multi-versioning is off.
if(NOT ZEL_MULTIVERSION)
    target_compile_definitions(zelboard_board PRIVATE ZEL_NO_MULTIVERSION)
endif()

# The compressed-image requests.
include(${ZELBOARD_BOARD_DIR}/jpeg/jpeg.cmake)
