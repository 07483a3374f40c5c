# libXZel: the "ZelmoraVideo" client library (units XZelVideo and
# XZelUtils), installed with its public headers and a pkg-config file.
set(XZEL_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/XZelVideo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/XZelVideoConfig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/XZelVideoValue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/XZelVideoString.cpp
    ${CMAKE_CURRENT_LIST_DIR}/XZelUtils.cpp)
add_library(XZel SHARED ${XZEL_SOURCES})
target_include_directories(XZel PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/XZel>)
target_link_libraries(XZel PUBLIC PkgConfig::X11)
set_target_properties(XZel PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
zel_export_only(XZel "XZel*" "_XZel*")
zel_static_twin(XZel)

# The earlier release of the same library, which overlaydemo links: its
# input selection sends the caller's hardware type and its configuration
# records keep each signal's instance word.  Built from the same sources,
# static and not installed.
add_library(XZelEarlier STATIC ${XZEL_SOURCES})
target_compile_definitions(XZelEarlier PUBLIC XZEL_EARLIER_RELEASE)
target_include_directories(XZelEarlier PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(XZelEarlier PUBLIC PkgConfig::X11)

set(XZEL_PUBLIC_HEADERS
    ${CMAKE_CURRENT_LIST_DIR}/XZel.h
    ${CMAKE_CURRENT_LIST_DIR}/XZelVideo.h
    ${CMAKE_CURRENT_LIST_DIR}/XZelproto.h)
install(TARGETS XZel LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${XZEL_PUBLIC_HEADERS}
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/XZel)
configure_file(${CMAKE_CURRENT_LIST_DIR}/xzel.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/xzel.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/xzel.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES ${PROJECT_SOURCE_DIR}/doc/XZel.3
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
