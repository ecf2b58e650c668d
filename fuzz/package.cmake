target_link_libraries(fuzz-package PRIVATE maintain-readers)
