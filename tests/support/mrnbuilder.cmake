# Builds .mrn chip firmware files in memory for the link library's tests.
add_library(mrnbuilder STATIC ${CMAKE_CURRENT_LIST_DIR}/mrnbuilder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mrnbuilder.h)
target_include_directories(mrnbuilder PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(mrnbuilder PUBLIC Qt5::Core)
fernwheel_warnings(mrnbuilder)
