target_link_libraries(fuzz-manifest PRIVATE maintain-readers)
