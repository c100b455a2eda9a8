target_sources(wirelesslink PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/mrnlibrary.h
    ${CMAKE_CURRENT_LIST_DIR}/mrnlibrary.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mrnlibrarycontext.h
)
