# Trace definition files and trace bytes for the link library's trace tests.
add_library(tracexml STATIC ${CMAKE_CURRENT_LIST_DIR}/tracexml.cpp ${CMAKE_CURRENT_LIST_DIR}/tracexml.h)
target_include_directories(tracexml PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tracexml PUBLIC Qt5::Core)
fernwheel_warnings(tracexml)
