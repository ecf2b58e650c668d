# The dictionary library alone: its messages come from the catalogue in orv-common.
target_link_libraries(fuzz-eds_parse PRIVATE orv-dict)
