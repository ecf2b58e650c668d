# The dictionary library alone: the bench needs no other part of the studio.
target_link_libraries(bench-eds PRIVATE orv-dict)
