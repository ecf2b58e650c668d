target_link_libraries(fuzz-package PRIVATE orv-maintain)
