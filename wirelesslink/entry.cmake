# The host's connection record, reader thread, entry points and their binding to the worker.
target_sources(wirelesslink PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/host/ostrahandle.h ${CMAKE_CURRENT_LIST_DIR}/host/ostrahandle.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host/linkbinding.h ${CMAKE_CURRENT_LIST_DIR}/host/linkbinding.cpp
)
