# The link library's trace definitions, XML tokenizer and trace formatter.
fernwheel_test(tst_linktraces ${CMAKE_CURRENT_LIST_DIR}/tst_linktraces.cpp)
target_link_libraries(tst_linktraces PRIVATE wirelesslink)
target_link_libraries(tst_linktraces PRIVATE tracexml)
