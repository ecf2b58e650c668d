# The reader and the model on their own: the studio library would pull in every other part. Their
# messages come from the catalogue in orv-common.
target_sources(fuzz-eds_parse PRIVATE
  ${PROJECT_SOURCE_DIR}/apps/orv-studio/src/eds/reader.cpp
  ${PROJECT_SOURCE_DIR}/apps/orv-studio/src/eds/model.cpp
  ${PROJECT_SOURCE_DIR}/apps/orv-studio/src/data/text.cpp)
target_include_directories(fuzz-eds_parse PRIVATE ${PROJECT_SOURCE_DIR}/apps/orv-studio/src)
target_link_libraries(fuzz-eds_parse PRIVATE orv-common fmt::fmt)
