target_sources(wirelesslink PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/appboardworker.cpp ${CMAKE_CURRENT_LIST_DIR}/appboardworker.h
    ${CMAKE_CURRENT_LIST_DIR}/bootloaderboardworker.cpp ${CMAKE_CURRENT_LIST_DIR}/bootloaderboardworker.h
    ${CMAKE_CURRENT_LIST_DIR}/lastcommandrecord.cpp ${CMAKE_CURRENT_LIST_DIR}/lastcommandrecord.h
)
