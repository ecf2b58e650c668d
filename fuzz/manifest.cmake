target_link_libraries(fuzz-manifest PRIVATE orv-maintain)
