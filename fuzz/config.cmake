target_link_libraries(fuzz-config PRIVATE orv-common)
