# libXZelComp: compressed images, quantisation tables, the "ZEL-SHM" client
# and compressed transfer through shared memory.
add_library(XZelComp SHARED
    ${CMAKE_CURRENT_LIST_DIR}/XZelCompress.cpp
    ${CMAKE_CURRENT_LIST_DIR}/XZelCompressReq.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MakeQ.cpp
    ${CMAKE_CURRENT_LIST_DIR}/XShm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/XZelShmComp.cpp)
target_include_directories(XZelComp PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/XZel>)
target_link_libraries(XZelComp PUBLIC XZel PkgConfig::XEXT PkgConfig::X11)
set_target_properties(XZelComp PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
zel_export_only(XZelComp "XZel*" "MakeQTables" "ZelShm*")
zel_static_twin(XZelComp)

set(XZELCOMP_PUBLIC_HEADERS
    ${CMAKE_CURRENT_LIST_DIR}/XZelCompress.h
    ${CMAKE_CURRENT_LIST_DIR}/MakeQ.h
    ${CMAKE_CURRENT_LIST_DIR}/XZelShm.h
    ${CMAKE_CURRENT_LIST_DIR}/XZelShmComp.h)
install(TARGETS XZelComp LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${XZELCOMP_PUBLIC_HEADERS}
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/XZel)
configure_file(${CMAKE_CURRENT_LIST_DIR}/xzelcomp.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/xzelcomp.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/xzelcomp.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
