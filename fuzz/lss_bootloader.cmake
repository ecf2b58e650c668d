# The LSS procedures are the studio's (its logic library); the bootloader protocol is the
# maintenance library's.
target_link_libraries(fuzz-lss_bootloader PRIVATE orv-studio-core orv-maintain)
