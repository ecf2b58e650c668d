# The reader's sources alone: the bench needs no other part of the studio.
target_sources(bench-eds PRIVATE
  ${PROJECT_SOURCE_DIR}/apps/orv-studio/src/eds/reader.cpp
  ${PROJECT_SOURCE_DIR}/apps/orv-studio/src/eds/model.cpp
  ${PROJECT_SOURCE_DIR}/apps/orv-studio/src/data/text.cpp
  ${PROJECT_SOURCE_DIR}/apps/orv-studio/src/data/types.cpp
  ${PROJECT_SOURCE_DIR}/apps/orv-studio/src/data/number.cpp
  ${PROJECT_SOURCE_DIR}/apps/orv-studio/src/data/od.cpp
  ${PROJECT_SOURCE_DIR}/apps/orv-studio/src/data/pdo.cpp)
target_include_directories(bench-eds PRIVATE ${PROJECT_SOURCE_DIR}/apps/orv-studio/src)
target_link_libraries(bench-eds PRIVATE orv-common fmt::fmt)
