# The board's JPEG engine: the compressed-image requests of "ZelmoraVideo"
# (118, 119, 120, 123, 124), added to the board library.
target_sources(zelboard_board PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/QuantTables.cpp
    ${CMAKE_CURRENT_LIST_DIR}/JpegCodec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScanWalker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BandedScan.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ProducedSizes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ShmSegments.cpp
    ${CMAKE_CURRENT_LIST_DIR}/JpegEngine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CompressedImageRequests.cpp)
# MakeQTables gives the default tables, so that the board and the clients
# share one definition of them.
target_link_libraries(zelboard_board PUBLIC PkgConfig::JPEG XZelComp)
